// SPDX-License-Identifier: MIT
// End to end: the zupackage command, run in the private namespace on files
// written by each test, and held against the library itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e.h"
#include "file_states.h"
#include "sandbox.h"

namespace {

using namespace e2e;
using namespace std::string_literals;

// Drives the built zupackage command as a user would and compares its exit status, standard output
// and error text byte for byte with what is expected. A test writes files under kPackages, or in
// an image tree below it, runs the command through command(), and mostly compares outcome()'s
// single string: "status N", then the output, then "stderr: " and the errors if there are any. The
// package directory is the state the tests share, so it is reset before each one. The random-file
// test also runs the probe application, so that the library's own answers judge the command's.
class Tool : public testing::Test {
protected:
    // Runs before each test, so no test sees another's packages. A test that loops over cases has
    // no such help between them: it must overwrite its files or reset the packages itself.
    void SetUp() override { sandbox::reset_packages(); }

    // Runs the command with ARGS, and LAUNCH's other settings.
    static sandbox::Result command(const std::vector<std::string> &args, sandbox::Launch launch = {})
    {
        // The parameter is this function's own copy, so moving from it leaves the caller's Launch
        // whole. Tests rely on that when they pass one Launch to several runs.
        return zupackage(args, std::move(launch));
    }

    // Shorthand for the file-state cases, whose drop_caps flag decides whether the command runs
    // without its capabilities. With them, root could read a file whatever its mode says.
    static sandbox::Result command(const std::vector<std::string> &args, bool drop_caps)
    {
        sandbox::Launch launch;
        launch.drop_caps = drop_caps;
        return command(args, launch);
    }

    // Runs the linked test application as ARGV0, looking up KEYS.
    static sandbox::Result probe(const std::string &argv0, const std::vector<std::string> &keys)
    {
        // The program to run and the name it runs under are given apart: the binary stays the
        // probe, while argv[0] is the application name whose settings the test wants to compare.
        return run_as(programs().probe, argv0, keys);
    }
};

// Each case's expectation is used twice: whole, as the exact output of list, and then line by
// line, as the source of the keys to ask get for and of the values it must print.
TEST_F(Tool, ListAndGetShowEachCaseFileAsItsExpectationSays)
{
    // The line rules, one case file each: list shows its settings as the
    // case expects, and get gives each value raw.
    for (const CaseFile &c : case_files()) {
        SCOPED_TRACE(c.name);
        sandbox::write_file(conf_path("app"), c.conf);
        EXPECT_EQ(outcome(command({"list", "app"})), "status 0\n" + c.expect);
        std::istringstream lines(c.expect);
        for (std::string line; std::getline(lines, line);) {
            // The first '=' parts key from value, since a key ends at the first '=' of its line in
            // the file. In "A=b=c" the key is A and the value is "b=c".
            const size_t eq = line.find('=');
            // list escapes what it prints while get takes and gives raw bytes, so both halves are
            // turned back first. A listed value "x\x20" has to come out of get as "x" and a real
            // blank.
            const std::string key = unescaped(line.substr(0, eq)), value = unescaped(line.substr(eq + 1));
            // get puts one line feed after the value, which is why even an empty value is expected
            // to print "\n".
            EXPECT_EQ(outcome(command({"get", "--", "app", key})), "status 0\n" + value + "\n") << line;
        }
    }
}

TEST_F(Tool, ListGivesRawRecordsForScripts)
{
    // Out of order on purpose, with a carriage return that belongs to b's value and a line that
    // sets the empty key. The records must come sorted by key, with the quotes around 1 gone and
    // the carriage return kept.
    sandbox::write_file(conf_path("app"), "b=2\r\na=\"1\"\n=\n");
    // The s suffix keeps the whole literal, NULs included; a plain C string would end at the first
    // "\0" and compare just the first record.
    EXPECT_EQ(outcome(command({"list", "-z", "app"})), "status 0\n=\0a=1\0b=2\r\0"s);
    EXPECT_EQ(outcome(command({"list", "--null", "--file", conf_path("app")})), "status 0\n=\0a=1\0b=2\r\0"s);
    // An application whose file is empty is no error: the listing is empty and the status still 0.
    sandbox::write_file(conf_path("app"), "");
    EXPECT_EQ(outcome(command({"list", "app"})), "status 0\n");
}

TEST_F(Tool, CheckReportsWhatMakesAFileMeanSomethingElse)
{
    const std::string path = kPackages + "/c.conf";
    const struct {
        const char *what;
        std::string file;
        std::string expect; /* "@" stands for the file's path */
    } cases[] = {
        {"a clean file", "A=1\nB=\"two words\"\nC='x'\nD=\"\"\n# a comment\n\nE=it's\n",
         "status 0\n@: 5 settings, 0 warnings\n"},
        {"an empty file", "", "status 0\n@: 0 settings, 0 warnings\n"},
        {"one warning", "A=1\nK= \"v\"\n",
         "status 1\n@:2: warning: blank between '=' and the opening quote: the quote stays part of the "
         "value\n"
         "@: 2 settings, 1 warning\n"},
        {"every problem at once",
         "\xef\xbb\xbf K = \"v' \r\nno equals\n=\"x\nK\0=1\n\xef\xbb\xbf K =2 # two\n"s,
         "status 1\n@:1: warning: a UTF-8 byte-order mark starts the file: it becomes part of the first key\n"
         "@:1: warning: the line ends with a carriage return (a Windows line end): it stays part of the "
         "line\n"
         "@:1: warning: blank at an end of the key \"\\uFEFF K \": it is part of the key\n"
         "@:1: warning: blank between '=' and the opening quote: the quote stays part of the value\n"
         "@:2: warning: no '=': the line gives no setting\n"
         "@:3: warning: empty key: the line sets the key \"\"\n"
         "@:3: warning: unbalanced quotes (1 at the start, 0 at the end): all are removed\n"
         "@:4: warning: NUL byte in column 2: the rest of the line is ignored\n"
         "@:4: warning: no '=': the line gives no setting\n"
         "@:5: warning: blank at an end of the key \"\\uFEFF K \": it is part of the key\n"
         "@:5: warning: '#' after a blank starts no comment: it and what follows are part of the value\n"
         "@:5: warning: the key \"\\uFEFF K \" is set again (it was set on line 1): the last one "
         "wins\n"
         "@: 2 settings, 12 warnings\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sandbox::write_file(path, c.file);
        std::string expect = c.expect;
        // Each pass looks from the start of the string again, so this ends because the path put in
        // holds no '@' of its own.
        for (size_t at; (at = expect.find('@')) != std::string::npos;)
            expect.replace(at, 1, path);
        EXPECT_EQ(outcome(command({"check", path})), expect);
        // Quiet must keep the exit status and drop all output, so what is expected is the first
        // line of the full expectation, "status N" and its line feed.
        EXPECT_EQ(outcome(command({"check", "--quiet", path})), expect.substr(0, expect.find('\n') + 1));
    }
}

// The statuses are those of diff: 0 for the same settings, 1 for different ones, 2 for trouble.
// What is compared is what the files mean, so another way of quoting or another order of lines is
// no difference.
TEST_F(Tool, DiffShowsTheSettingsReadDifferentlyAndExitsAsDiffDoes)
{
    const std::string old_path = kPackages + "/old.conf", new_path = kPackages + "/new.conf";
    // Differences come sorted by key, and a changed key gives its old value before its new one.
    // Escaping matters here: "B=x" against "B=x " would look the same on screen if the trailing
    // blank were not shown as \x20.
    const struct {
        const char *what;
        std::string old_file, new_file;
        std::string expect;
    } cases[] = {
        {"quoting, comments, order and lines that give nothing", "A=1\nB=\"two words\"\nC=x\nC=y\n",
         "# now quoted\nC=y\nB='two words'\nno equals\nA=\"1\"\n", "status 0\n"},
        {"changed, added and removed, escaped as list escapes", "A=1\nB=x\nE=gone\n",
         "A=1\nB=x \nC=\x1b[31m\nD=\xff\n"s, "status 1\n-B=x\n+B=x\\x20\n+C=\\e[31m\n+D=\\xff\n-E=gone\n"},
        {"an empty value is a setting", "A=\n", "", "status 1\n-A=\n"},
        {"the last of a key's lines is what counts", "A=1\nA=2\n", "A=2\n", "status 0\n"},
    };
    // Both files are rewritten for each case, so nothing is left over from the case before.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sandbox::write_file(old_path, c.old_file);
        sandbox::write_file(new_path, c.new_file);
        EXPECT_EQ(outcome(command({"diff", old_path, new_path})), c.expect);
        // Either from standard input.
        sandbox::Launch from_stdin;
        // The second operand becomes "-", with the same bytes fed through standard input. The
        // expectation is shared, so the source of the text must not change the result.
        from_stdin.input = c.new_file;
        EXPECT_EQ(outcome(command({"diff", old_path, "-"}, from_stdin)), c.expect);
    }
    // Both from an image, by their paths there; a link in it is the image's.
    const std::string image = kPackages + "/image";
    sandbox::write_file(image + "/etc/a.conf", "A=1\n");
    sandbox::write_file(image + "/etc/b.conf", "A=2\n");
    // The target is absolute. Followed by the kernel it would mean the machine's /etc/b.conf;
    // taken from the image's root it is the file with A=2, and that is the value expected below.
    ASSERT_EQ(symlink("/etc/b.conf", (image + "/etc/link.conf").c_str()), 0);
    EXPECT_EQ(outcome(command({"diff", "--root", image, "/etc/a.conf", "/etc/link.conf"})),
              "status 1\n-A=1\n+A=2\n");
    // Trouble is 2, with nothing on standard output.
    sandbox::write_file(old_path, "A=1\n");
    sandbox::make_dirs(kPackages + "/dir");
    // In turn: a missing file, a directory, standard input for both sides, one operand too few,
    // one too many, and a path under --root that does not start with '/'.
    const std::vector<std::string> troubles[] = {
        {"diff", old_path, kPackages + "/missing.conf"},
        {"diff", kPackages + "/dir", old_path},
        {"diff", "-", "-"},
        {"diff", old_path},
        {"diff", old_path, old_path, old_path},
        {"diff", "--root", image, "etc/a.conf", "/etc/b.conf"},
    };
    for (const auto &args : troubles) {
        // The wording of the error is left open here. What counts is that a script can tell
        // trouble (2) from a difference (1), and that no half-made diff reaches standard output.
        const sandbox::Result r = command(args);
        EXPECT_EQ(r.exit_code, 2) << args.back() << ": " << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err, "");
    }
}

TEST_F(Tool, RefusesWhatTheLibraryWouldNotRead)
{
    const std::string p = conf_path("app");
    // Each case's make() puts the file at p into one state, and the case says whether the library
    // reads it or which error text it ends with. Every way of reaching the file, by name, by path
    // and below a root, must then agree.
    for (const FileStateCase &c : file_state_cases()) {
        SCOPED_TRACE(c.what);
        // Cases leave behind links, directories and odd modes that the next make() could trip
        // over, so each one starts from clean packages.
        sandbox::reset_packages();
        c.make(p);
        // A state that can be read must yield the setting who=app by the application's name, by
        // its path and below a root. The refusals further down do not apply to it, hence the
        // continue.
        if (c.state == State::Read) {
            EXPECT_EQ(outcome(command({"get", "app", "who"}, c.drop_caps)), "status 0\napp\n");
            EXPECT_EQ(outcome(command({"check", "-q", p}, c.drop_caps)), "status 0\n");
            EXPECT_EQ(outcome(command({"get", "--root", "/proc/self/root", "app", "who"}, c.drop_caps)),
                      "status 0\napp\n");
            continue;
        }
        // The path and the system's error text make up the whole message, so a changed wording or
        // a second line on standard error fails the test.
        const std::string refused = "status 2\nstderr: zupackage: " + p + ": " + c.errno_text + "\n";
        // An application whose directory holds no package.conf has no
        // settings, as the library answers: not set, and quiet.
        const bool not_set = c.what == std::string("no file");
        // Only a command that names the application may take a missing file for "not set". The
        // runs with --file or a path asked for that very file, so for them its absence is an error
        // like the others. The case is found by its description, so renaming it means changing the
        // comparison above too.
        EXPECT_EQ(outcome(command({"get", "app", "A"}, c.drop_caps)), not_set ? "status 1\n" : refused);
        EXPECT_EQ(outcome(command({"list", "app"}, c.drop_caps)), not_set ? "status 0\n" : refused);
        EXPECT_EQ(outcome(command({"list", "--file", p}, c.drop_caps)), refused);
        EXPECT_EQ(outcome(command({"check", p}, c.drop_caps)), refused);
        // With -q even the error text is dropped, and status 2 is all that tells a refused file
        // from one with warnings.
        EXPECT_EQ(outcome(command({"check", "-q", p}, c.drop_caps)), "status 2\n");
        // The same, resolved below a root rather than by the kernel: the
        // machine's, by a name that an emulator (qemu-user, which takes
        // "/" for its sysroot) leaves alone.
        const std::string below_root =
            "status 2\nstderr: zupackage: /proc/self/root" + p + ": " + c.errno_text + "\n";
        EXPECT_EQ(outcome(command({"get", "--root", "/proc/self/root", "app", "A"}, c.drop_caps)),
                  not_set ? "status 1\n" : below_root);
        EXPECT_EQ(outcome(command({"list", "-r/proc/self/root", "app"}, c.drop_caps)),
                  not_set ? "status 0\n" : below_root);
    }

    // Each of these, joined to the package directory, would lead to something other than a
    // directory directly in it: ".." goes up a level, "a/b" goes down two, and an empty name or
    // "." stays where it is. They must be turned down by name, before any lookup.
    for (const char *name : {"", ".", "..", "a/b", "/"}) {
        SCOPED_TRACE(std::string("application \"") + name + "\"");
        const sandbox::Result r = command({"get", name, "A"});
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("is not an application name"), std::string::npos) << r.err;
        EXPECT_EQ(command({"list", name}).exit_code, 2);
    }
}

TEST_F(Tool, AFileThatBlocksOnReadIsReadAtOnceAsTheEmptyFileItSaysItIs)
{
    // tracefs's trace_pipe calls itself a regular file of no bytes, and
    // would block a read until the kernel traced something: as the
    // library, the command reads no more than that.
    const std::string pipe = blocking_regular_file();
    // An empty path means that no such file could be had, and then there is nothing to test.
    if (pipe.empty())
        GTEST_SKIP() << "no tracefs to mount here (it needs root outside a user namespace)";
    // The file counts as empty, so the key is simply not set (1). This is not the answer for a
    // file that cannot be read, which would be 2.
    EXPECT_EQ(outcome(command({"get", "--file", pipe, "A"})), "status 1\n");
    EXPECT_EQ(outcome(command({"check", pipe})), "status 0\n" + pipe + ": 0 settings, 0 warnings\n");
}

TEST_F(Tool, NothingButARegularFileIsEverOpened)
{
    const std::string p = conf_path("app");
    // Just the directory is made here, since p itself is what the helper below replaces while the
    // commands run.
    sandbox::make_dirs(kPackages + "/app");
    // Every way to arrive at the file: by application name, by path, by walking all applications
    // (apps, and check without names), through a root, and by a write. A new command that opens
    // package files belongs in this list.
    const std::vector<std::vector<std::string>> runs = {
        {"get", "app", "A"},
        {"list", "--file", p},
        {"check", p},
        {"apps"},
        {"set", "app", "A", "1"},
        {"get", "--root", "/", "app", "A"},
        {"check", "--root", "/"},
    };
    // A FIFO, and a link to a device: opening either would act on it.
    if (!fifo_and_device_never_opened(p, [&] {
            // The results are thrown away because each run is expected to fail in its own way.
            // What is judged is whether anything was opened, and the helper that calls this sees
            // to that.
            for (const auto &args : runs) {
                SCOPED_TRACE(testing::PrintToString(args));
                command(args);
            }
        }))
        GTEST_SKIP() << "no devpts of its own here";
}

TEST_F(Tool, FilesWithoutEndEndInBoundedTime)
{
    // A sparse file of 4 EiB that holds one setting, and then a line of NUL
    // bytes to its end, is read to its end.
    const std::string path = conf_path("app");
    sandbox::write_file(path, "TITLE=x\n");
    // Extending a file this way leaves a hole that reads as NUL bytes and takes no disk space. The
    // braces make the 1 an off_t, because an int shifted by 62 would overflow; 2 to the 62nd is 4
    // EiB.
    ASSERT_EQ(truncate(path.c_str(), off_t{1} << 62), 0);
    sandbox::Launch launch;
    // Going through 4 EiB of zeros would take far longer than ten seconds, so a command that reads
    // the hole byte by byte fails here and does not hang the run.
    launch.timeout_s = 10;
    EXPECT_EQ(outcome(command({"get", "app", "TITLE"}, launch)), "status 0\nx\n");
    // One warning, not two: before its NUL the second line is empty, and an empty line needs no
    // '='. Compare "K\0=1" in the check test, which is told both.
    EXPECT_EQ(outcome(command({"check", path}, launch)),
              "status 1\n" + path + ":2: warning: NUL byte in column 1: the rest of the line is ignored\n"
                  + path + ": 1 setting, 1 warning\n");
    EXPECT_EQ(outcome(command({"apps"}, launch)), "status 0\napp\tread\t1\n");

    // A file whose reads never end is read as far as the limit.
    const std::string mount_point = kPackages + "/app/.fuse";
    sandbox::make_dirs(mount_point);
    std::string why;
    const pid_t server = sandbox::mount_fuse(mount_point, sandbox::FuseMode::Endless, &why);
    if (server < 0)
        GTEST_SKIP() << why;
    // The sparse file has to go first, as symlink() fails with EEXIST where a name is already
    // taken. The package file then becomes a link to the endless one on the mounted file system.
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(symlink((mount_point + "/file").c_str(), path.c_str()), 0);
    // More time than before, because here the command really reads up to the limit of 64 MiB,
    // through a FUSE server.
    launch.timeout_s = 30;
    const std::string too_large =
        "status 2\nstderr: zupackage: " + path + ": larger than the library reads (64 MiB)\n";
    EXPECT_EQ(outcome(command({"get", "app", "k"}, launch)), too_large);
    EXPECT_EQ(outcome(command({"list", "app"}, launch)), too_large);
    EXPECT_EQ(outcome(command({"check", "-q", path}, launch)), "status 2\n");
    // A write first needs a lock file beside it, which this file system
    // cannot make; either way it ends, refused.
    EXPECT_EQ(command({"set", "app", "k", "w"}, launch).exit_code, 2);
    // A file that is too large is a state to report, like a missing one, so apps still ends with 0
    // and shows "-" in place of a count.
    EXPECT_EQ(outcome(command({"apps"}, launch)), "status 0\napp\ttoo-large\t-\n");
    sandbox::unmount_fuse(mount_point, server);
}

TEST_F(Tool, UsageErrorsEndWithStatusTwo)
{
    // Among them: no command at all, an unknown one, too few and too many operands, --file
    // together with an application or with --root, and an unknown option. None needs /x to exist,
    // for the usage must be refused before any file matters.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"get", "app"},
        {"get", "app", "A", "B"},
        {"get", "--file", "/x", "app", "A"},
        {"list", "--file", "/x", "--root", "/", "app"},
        {"list", "--bogus", "app"},
        {"help", "get", "list"},
    };
    for (const auto &args : cases) {
        const sandbox::Result r = command(args);
        EXPECT_EQ(r.exit_code, 2) << testing::PrintToString(args);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
    }
    // The bare command names the commands, as its help does.
    const sandbox::Result help = command({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    const std::string commands = help.out.substr(help.out.find("Commands:"));
    // The list ends at the blank line after it. The + 1 keeps the first of the two line feeds, so
    // that the text ends in a whole line and "Try ..." can follow it directly.
    const std::string listed = commands.substr(0, commands.find("\n\n") + 1);
    // The two blanks on either side pin the layout as well: the synopsis is indented by two, and
    // its description follows on the same line.
    EXPECT_NE(listed.find("  check [FILE]...  "), std::string::npos) << help.out;
    EXPECT_EQ(outcome(command({})),
              "status 2\nstderr: zupackage: no command given\n" + listed + "Try \"zupackage --help\".\n");
}

TEST_F(Tool, EveryHelpFitsEightyColumns)
{
    // The commands are taken from the general help itself, so a new command is covered without a
    // change here.
    std::vector<std::vector<std::string>> helps = {{"--help"}};
    std::istringstream listed(command({"--help"}).out);
    // True from the line "Commands:" to the next blank line. Each line between starts with two
    // blanks and the name: for "  check [FILE]...  " the next blank is at index 7, so five
    // characters from index 2 give "check".
    bool in_commands = false;
    for (std::string line; std::getline(listed, line);) {
        if (line == "Commands:")
            in_commands = true;
        else if (line.empty())
            in_commands = false;
        else if (in_commands)
            helps.push_back({"help", line.substr(2, line.find(' ', 2) - 2)});
    }
    // Guards the parsing above. If the layout changed and no command were found, the loop would
    // look at the general help alone and pass.
    EXPECT_GE(helps.size(), 10U);
    for (const auto &args : helps) {
        const sandbox::Result r = command(args);
        EXPECT_EQ(r.exit_code, 0) << testing::PrintToString(args);
        std::istringstream lines(r.out);
        // Characters are counted, not bytes, so a multi-byte character in a help text takes up one
        // column here and not two or three.
        for (std::string line; std::getline(lines, line);)
            EXPECT_LE(g_utf8_strlen(line.c_str(), -1), 80) << testing::PrintToString(args) << ": " << line;
    }
}

TEST_F(Tool, CheckWithoutAFileChecksEveryApplicationOfTheDevice)
{
    sandbox::write_file(conf_path("camera"), "A=1\n");
    sandbox::write_file(conf_path("radio"), "B= 2\n");
    // A package directory without a file is passed over in silence when everything is checked; it
    // adds neither a line nor an error below.
    sandbox::make_dirs(kPackages + "/empty");
    const std::string camera = conf_path("camera"), radio = conf_path("radio");
    EXPECT_EQ(outcome(command({"check"})), "status 1\n" + camera + ": 1 setting, 0 warnings\n" + radio
                                               + ":1: warning: blank after '=': it is part of the value\n"
                                               + radio + ": 1 setting, 1 warning\n");
    EXPECT_EQ(outcome(command({"check", "--quiet"})), "status 1\n");
    // An application's name given as a file: what to type instead.
    sandbox::Launch elsewhere;
    // "camera" is a relative path first. Run from "/", it should name no file, so the command gets
    // as far as noticing that an application has that name and adds the hint.
    elsewhere.cwd = "/";
    EXPECT_EQ(
        outcome(command({"check", "camera"}, elsewhere)),
        "status 2\nstderr: zupackage: camera: No such file or directory\n"
        "zupackage: camera names an application: \"zupackage check --root / camera\" checks its file\n");
}

TEST_F(Tool, HelpIsTheHelpOfACommand)
{
    EXPECT_EQ(outcome(command({"help"})), outcome(command({"--help"})));
    EXPECT_EQ(outcome(command({"help", "get"})), outcome(command({"get", "--help"})));
    EXPECT_NE(command({"help", "list"}).out.find("--null"), std::string::npos);
    // An unknown name after help is an error like an unknown command, with nothing on standard
    // output that a pager or a script could take for help.
    const sandbox::Result unknown = command({"help", "frobnicate"});
    EXPECT_EQ(unknown.exit_code, 2);
    EXPECT_EQ(unknown.out, "");
    EXPECT_NE(unknown.err.find("unknown command \"frobnicate\""), std::string::npos) << unknown.err;
}

TEST_F(Tool, OutputThatCannotBeWrittenEndsWithStatusTwo)
{
    sandbox::write_file(conf_path("app"), "A=1\n");
    sandbox::Launch full;
    // Every write to /dev/full fails with ENOSPC. Outputs this short could sit in a buffer until
    // the program ends, so a command passes only if it also notices a failure of the last flush.
    full.output_to = "/dev/full";
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"get", "app", "A"},
             {"list", "app"},
             {"list", "-z", "app"},
             {"check", conf_path("app")},
             {"--help"},
             {"--version"},
             {"help", "get"},
             {"get", "--help"},
         }) {
        const sandbox::Result r = command(args, full);
        EXPECT_EQ(r.exit_code, 2) << testing::PrintToString(args);
        // The whole text is compared, so the failure is reported once and not for each line that
        // could not be written.
        EXPECT_EQ(r.err, "zupackage: cannot write the output: No space left on device\n")
            << testing::PrintToString(args);
    }
}

TEST_F(Tool, OptionsEndAtTheFirstOperand)
{
    // Keys that look like options, next to a plain K. If "-K" were parsed as an option, or its
    // dash dropped, the answer would be an error or "plain", not "dash".
    sandbox::write_file(conf_path("app"), "-K=dash\nK=plain\n--root=x\n");
    sandbox::write_file(conf_path("-app"), "K=dashed app\n");
    // After the first operand, everything is an operand, whatever it
    // looks like.
    EXPECT_EQ(outcome(command({"get", "app", "-K"})), "status 0\ndash\n");
    EXPECT_EQ(outcome(command({"get", "app", "--root"})), "status 0\nx\n");
    EXPECT_EQ(outcome(command({"get", "--file", conf_path("app"), "--", "-K"})), "status 0\ndash\n");
    // After "app" there are three more operands, "K", "--root" and "/nowhere", where get takes one
    // key. The error must be about their number and not about a root that does not exist.
    const sandbox::Result late = command({"get", "app", "K", "--root", "/nowhere"});
    EXPECT_EQ(late.exit_code, 2);
    EXPECT_NE(late.err.find("too many arguments"), std::string::npos) << late.err;
    // "--" ends the options where the first operand begins with '-'.
    EXPECT_EQ(outcome(command({"get", "--", "-app", "K"})), "status 0\ndashed app\n");
    EXPECT_EQ(outcome(command({"list", "--", "-app"})), "status 0\nK=dashed app\n");
    EXPECT_EQ(outcome(command({"check", "--quiet", "--", conf_path("-app")})), "status 0\n");
    EXPECT_EQ(command({"get", "-app", "K"}).exit_code, 2) << "before an operand, '-app' is an option";
}

TEST_F(Tool, CheckReadsStandardInput)
{
    sandbox::Launch launch;
    // Two lines and one key: the count is 1 setting, and the warning names the line that set it
    // first. Messages say <stdin> where a path would stand.
    launch.input = "A=1\nA=2\n";
    EXPECT_EQ(
        outcome(command({"check", "-"}, launch)),
        "status 1\n<stdin>:2: warning: the key \"A\" is set again (it was set on line 1): the last one wins\n"
        "<stdin>: 1 setting, 1 warning\n");
    launch.input = "";
    EXPECT_EQ(outcome(command({"check", "-"}, launch)), "status 0\n<stdin>: 0 settings, 0 warnings\n");
}

TEST_F(Tool, GetAndListReadStandardInput)
{
    sandbox::Launch launch;
    // The quotes are there to show that input read this way goes through the same parsing as a
    // file: both outputs below give a bare 1.
    launch.input = "A=\"1\"\nB=2\n";
    EXPECT_EQ(outcome(command({"get", "--file", "-", "A"}, launch)), "status 0\n1\n");
    EXPECT_EQ(outcome(command({"list", "--file", "-"}, launch)), "status 0\nA=1\nB=2\n");
}

TEST_F(Tool, CheckWithARootChecksTheImagesApplications)
{
    const std::string image = kPackages + "/image";
    const std::string apps = image + "/usr/local/packages";
    sandbox::write_file(apps + "/a/package.conf", "A=1\n");
    sandbox::write_file(apps + "/b/package.conf", "B =1\n");
    sandbox::make_dirs(apps + "/c");               // no package.conf: nothing to check
    sandbox::make_dirs(apps + "/d/package.conf");  // not a regular file: reported
    sandbox::write_file(apps + "/e", "not a package directory");
    sandbox::write_file(image + "/etc/f.conf", "F=1\n");  // linked to as the device would see it
    sandbox::make_dirs(apps + "/f");
    // The target is written as the device would see it. It is found at image/etc/f.conf only if
    // the lookup starts from the image's root and not the machine's.
    ASSERT_EQ(symlink("/etc/f.conf", (apps + "/f/package.conf").c_str()), 0);
    const std::string a = apps + "/a/package.conf", b = apps + "/b/package.conf",
                      d = apps + "/d/package.conf", f = apps + "/f/package.conf";
    // The worst result decides the status: d's error (2) outweighs b's warning (1), and f is still
    // checked after d has failed. d comes last in the expectation because outcome() puts standard
    // error after all of the output, not because it was reached last.
    EXPECT_EQ(outcome(command({"check", "--root", image})),
              "status 2\n" + a + ": 1 setting, 0 warnings\n" + b
                  + ":1: warning: blank at an end of the key \"B \": it is part of the key\n" + b
                  + ": 1 setting, 1 warning\n" + f + ": 1 setting, 0 warnings\nstderr: zupackage: " + d
                  + ": not a regular file\n");
    // Named applications are checked alone, so b's warning and d's error no longer touch the
    // status.
    EXPECT_EQ(outcome(command({"check", "--root", image, "a", "f"})),
              "status 0\n" + a + ": 1 setting, 0 warnings\n" + f + ": 1 setting, 0 warnings\n");
    EXPECT_EQ(outcome(command({"check", "--root", image, "--quiet", "b"})), "status 1\n");
    // c was passed over above, when everything was checked. Asked for by name, its missing file is
    // an error.
    EXPECT_EQ(outcome(command({"check", "--root", image, "c"})),
              "status 2\nstderr: zupackage: " + apps + "/c/package.conf: No such file or directory\n");
}

// Whether BYTES can go to a terminal as they are: UTF-8 without a control
// character but the line feed, and without the format characters that
// reorder or hide text.
bool terminal_safe(const std::string &bytes)
{
    // This must come first, because the g_utf8_ calls below need valid UTF-8 to step through. With
    // a length given, it also turns down a string that holds a NUL byte.
    if (!g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr))
        return false;
    for (const char *p = bytes.data(); p < bytes.data() + bytes.size(); p = g_utf8_next_char(p)) {
        const gunichar u = g_utf8_get_char(p);
        if (u == '\n')
            continue;
        // The control class takes in ESC, DEL and the C1 codes such as U+009B; the format class
        // takes in the direction marks, the soft hyphen and the tag characters. The line and
        // paragraph separators are classes of their own.
        switch (g_unichar_type(u)) {
        case G_UNICODE_CONTROL:
        case G_UNICODE_FORMAT:
        case G_UNICODE_LINE_SEPARATOR:
        case G_UNICODE_PARAGRAPH_SEPARATOR:
            return false;
        default:
            break;
        }
    }
    return true;
}

TEST_F(Tool, NothingFromOutsideReachesTheTerminalAsItIs)
{
    // What a package, an image or a file name could hold to rewrite the
    // terminal of whoever looks at it.
    const std::vector<std::string> hostile = {
        "\x1b[31mred",
        "\x1b]0;title\x07",
        "bell\x07",
        "carriage\rreturn",
        "line\nfeed",
        "rtl\xe2\x80\xae"
        "txt",
        "bad\xff",
        "c1\xc2\x9b"
        "31m",
        "\x7f",
        "soft\xc2\xadhyphen",
        "line\xe2\x80\xa8separator",
        "arabic\xd8\x9cmark",
        "tag\xf3\xa0\x81\x81",
    };
    for (const std::string &h : hostile) {
        SCOPED_TRACE(testing::PrintToString(h));
        // The application's name holds the hostile text, so without this the directories of
        // earlier rounds would still be lying there.
        sandbox::reset_packages();
        const std::string app = "app" + h, file = kPackages + "/" + h + ".conf";
        // Two settings: one with the text in both key and value, and one whose key starts with a
        // blank before the text.
        sandbox::write_file(conf_path(app), "K" + h + "=" + h + "\n " + h + "=1\n");
        // The blank before '=' is deliberate: it earns a warning that quotes the key, and so
        // brings the hostile text into check's output.
        sandbox::write_file(file, h + " =x\n");
        sandbox::Launch in;
        in.input = h + " =x\n";
        // Each run carries the text into a message by another road: key, value, file name,
        // application name, root, option or command. A new message that quotes outside text needs
        // a run here.
        const struct {
            std::vector<std::string> args;
            sandbox::Launch launch;
        } runs[] = {
            {{"list", app}, {}},                          // a key and a value
            {{"list", "--file", file}, {}},               // the same through --file
            {{"check", file}, {}},                        // a file name, and a key in a warning
            {{"check", "-"}, in},                         // a key read from standard input
            {{"check", kPackages + "/missing" + h}, {}},  // a file that is not there
            {{"get", "--file", kPackages + "/missing" + h, "K"}, {}},
            {{"get", "other" + h, "K"}, {}},  // an application without a package.conf
            {{"get", "--root", kPackages + "/no root" + h, "app", "K"}, {}},  // --root
            {{"check", "--root", kPackages + "/no root" + h}, {}},
            {{"get", "--x" + h}, {}},  // GLib's message on an unknown option
            {{"frob" + h}, {}},        // an unknown command
            {{"help", "frob" + h}, {}},
        };
        for (const auto &run : runs) {
            const sandbox::Result r = command(run.args, run.launch);
            // An empty output would pass the two checks below without showing anything, so each
            // run must have printed something.
            EXPECT_NE(r.out + r.err, "") << testing::PrintToString(run.args);
            EXPECT_TRUE(terminal_safe(r.out))
                << testing::PrintToString(run.args) << ": " << testing::PrintToString(r.out);
            EXPECT_TRUE(terminal_safe(r.err))
                << testing::PrintToString(run.args) << ": " << testing::PrintToString(r.err);
            // One record a line: every line names the file or starts as the command's own.
            for (size_t at = 0, end; at < r.err.size(); at = end + 1) {
                end = r.err.find('\n', at);
                const std::string line = r.err.substr(at, end - at);
                // rfind with position 0 asks whether the line starts with the text. A line feed
                // that came through raw would break a message in two: "line\nfeed" would leave a
                // line that starts with "feed" and fails here.
                EXPECT_TRUE(line.rfind("zupackage", 0) == 0 || line.rfind("Try ", 0) == 0) << line;
            }
        }
        // The raw outputs stay raw: the value for value=$(zupackage get ...),
        // and the records of list -z.  (A line feed ends a line of the file.)
        if (h.find('\n') != std::string::npos)
            continue;
        // get must not escape, since a script that captures the value needs the very bytes of the
        // file.
        EXPECT_EQ(outcome(command({"get", app, "K" + h})), "status 0\n" + h + "\n");
        // The file's second line comes first, because its key starts with a blank (0x20), which
        // sorts before 'K' (0x4b). The NULs are built as strings, as one inside a literal would
        // end it.
        EXPECT_EQ(command({"list", "-z", app}).out,
                  " " + h + "=1" + std::string(1, '\0') + "K" + h + "=" + h + std::string(1, '\0'));
    }
}

TEST_F(Tool, WhatATerminalTakesForAControlDependsOnItsCharacterSet)
{
    // Format characters and separators: the Arabic letter mark, the soft
    // hyphen, the line and paragraph separators, an interlinear annotation
    // and a tag; and printable UTF-8, and a byte that an 8-bit terminal
    // takes for CSI.
    const std::string hidden = "\xd8\x9c\xc2\xad\xe2\x80\xa8\xe2\x80\xa9\xef\xbf\xb9\xf3\xa0\x80\x81";
    const std::string shown_utf8 = "\\u061C\\u00AD\\u2028\\u2029\\uFFF9\\U000E0001";
    // In the C locale there are no characters beyond ASCII, so the same text is escaped byte by
    // byte.
    const std::string shown_c =
        "\\xd8\\x9c\\xc2\\xad\\xe2\\x80\\xa8\\xe2\\x80\\xa9\\xef\\xbf\\xb9\\xf3\\xa0\\x80\\x81";
    const std::string app = "caf\xc3\xa9" + hidden;
    // The value starts with U+00DB, a printable letter in UTF-8 whose second byte is 0x9b. A
    // terminal that reads single bytes could take 0x9b and "2J" for an order to clear the screen,
    // so the letter may stay in the first case and must be escaped in the second.
    sandbox::write_file(conf_path(app), "K" + hidden
                                            + "=\xc3\x9b"
                                              "2J\n");
    const struct {
        const char *locale;
        std::string apps, list;
    } cases[] = {
        {"LC_ALL=C.UTF-8", "caf\xc3\xa9" + shown_utf8 + "\tread\t1\n",
         "K" + shown_utf8
             + "=\xc3\x9b"
               "2J\n"},
        {"LC_ALL=C", "caf\\xc3\\xa9" + shown_c + "\tread\t1\n", "K" + shown_c + "=\\xc3\\x9b2J\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.locale);
        sandbox::Launch launch;
        // LC_ALL overrides LANG and the other LC_ variables, so the locale of whoever runs the
        // tests does not matter.
        launch.env = {c.locale};
        EXPECT_EQ(outcome(command({"apps"}, launch)), "status 0\n" + c.apps);
        EXPECT_EQ(outcome(command({"list", app}, launch)), "status 0\n" + c.list);
    }
}

TEST_F(Tool, ARootIsTakenAndShownAsGiven)
{
    // An empty root, as an unset shell variable would give, must not quietly mean the machine's
    // own "/".
    EXPECT_EQ(outcome(command({"get", "--root=", "cam", "K"})),
              "status 2\nstderr: zupackage: --root: the root is empty (give a directory)\n");
    // The root "/" and the path below it are joined without a second slash in the message.
    EXPECT_EQ(
        outcome(command({"check", "--root", "/", "nosuch"})),
        "status 2\nstderr: zupackage: /usr/local/packages/nosuch/package.conf: No such file or directory\n");
    const std::string image = kPackages + "/image";
    sandbox::write_file(image + "/usr/local/packages/cam/package.conf", "K=v\n");
    // A short option may have its value attached, and the value is then everything after the
    // letter.
    EXPECT_EQ(outcome(command({"get", "-r" + image, "cam", "K"})), "status 0\nv\n");
    EXPECT_EQ(outcome(command({"get", "-f" + image + "/usr/local/packages/cam/package.conf", "K"})),
              "status 0\nv\n");
}

TEST_F(Tool, ADeepTreeIsReadWithAFewDescriptors)
{
    // 1,500 directories deep in an image, read under a limit of 256
    // descriptors: the walk holds a few, whatever the depth.
    const std::string image = kPackages + "/image";
    sandbox::make_dirs(image + "/usr/local/packages/cam");
    // 1,500 times "/d" is 3,000 bytes, and 3,009 with "/cam.conf", so it still fits in a link's
    // target, which must stay below PATH_MAX (4,096).
    std::string deep;
    for (int i = 0; i < 1500; i++)
        deep += "/d";
    {
        int dir = open(image.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dir, 0);
        for (int i = 0; i < 1500; i++) {
            ASSERT_EQ(mkdirat(dir, "d", 0755), 0);
            // Each directory is opened relative to the one before, which may be closed only
            // afterwards. The result is checked after the close, so at most two descriptors are
            // open at any time.
            const int next = openat(dir, "d", O_PATH | O_DIRECTORY | O_CLOEXEC);
            close(dir);
            ASSERT_GE(next, 0);
            dir = next;
        }
        const int file = openat(dir, "cam.conf", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(file, 0);
        ASSERT_EQ(write(file, "K=deep\n", 7), 7);
        close(file);
        close(dir);
    }
    // The link is absolute, so the command has to walk all 1,500 levels from the image's root to
    // reach the file.
    ASSERT_EQ(symlink((deep + "/cam.conf").c_str(), (image + "/usr/local/packages/cam/package.conf").c_str()),
              0);
    sandbox::Launch launch;
    // Far fewer than the levels to walk: a walk that kept one descriptor open for each would run
    // out about a sixth of the way down.
    launch.max_fds = 256;
    EXPECT_EQ(outcome(command({"get", "--root", image, "cam", "K"}, launch)), "status 0\ndeep\n");
    // A write has to find the same file under the same limit, and the get after it shows that the
    // new value is where reads look.
    EXPECT_EQ(outcome(command({"set", "--root", image, "cam", "K", "deeper"}, launch)), "status 0\n");
    EXPECT_EQ(outcome(command({"get", "--root", image, "cam", "K"}, launch)), "status 0\ndeeper\n");
}

TEST_F(Tool, RootReadsAnImagesTree)
{
    const std::string image = kPackages + "/image";
    // The same application exists in both trees with different titles, so each answer tells which
    // tree was read.
    sandbox::write_file(image + "/usr/local/packages/cam/package.conf", "TITLE=\"Front door\"\n");
    sandbox::write_file(conf_path("cam"), "TITLE=machine's own\n");
    EXPECT_EQ(outcome(command({"get", "--root", image, "cam", "TITLE"})), "status 0\nFront door\n");
    EXPECT_EQ(outcome(command({"list", "-r", image, "cam"})), "status 0\nTITLE=Front door\n");
    EXPECT_EQ(outcome(command({"get", "cam", "TITLE"})), "status 0\nmachine's own\n");
}

TEST_F(Tool, RootResolvesLinksInsideTheImage)
{
    // An image's links are written for the device: absolute ones mean the
    // image's own files, and ".." never leaves it.  The machine's files of
    // the same names must never be read.
    const std::string image = kPackages + "/image";
    const std::string conf = image + "/usr/local/packages/cam/package.conf";
    sandbox::write_file(image + "/etc/cam.conf", "WHO=image\n");
    sandbox::write_file(image + "/data/cam.conf", "WHO=image data\n");
    sandbox::write_file("/usr/local/packages/etc/cam.conf", "WHO=machine\n");  // what a climb would find
    // The links are resolved from image/usr/local/packages/cam. Four ".." lead to the image's top,
    // so the relative link finds its etc. A fifth would, for the kernel, lead on to kPackages,
    // where etc/cam.conf says "machine"; held at the image's root, it gives "image" again. The
    // last two targets exist at most on the machine, so they must count as missing, and the error
    // names the link as it was asked for and not its target.
    const struct {
        const char *what;
        std::string target; /* of the package.conf link */
        std::string expect;
    } cases[] = {
        {"an absolute link", "/etc/cam.conf", "status 0\nimage\n"},
        {"a relative link", "../../../../etc/cam.conf", "status 0\nimage\n"},
        {"a link that climbs above the image", "../../../../../etc/cam.conf", "status 0\nimage\n"},
        {"a chain of links", "/data/next", "status 0\nimage data\n"},
        {"an absolute link to the machine's path of the file", "/usr/local/packages/etc/cam.conf",
         "status 2\nstderr: zupackage: " + image
             + "/usr/local/packages/cam/package.conf: No such file or directory\n"},
        {"a link to the machine's os-release", "/etc/os-release",
         "status 2\nstderr: zupackage: " + image
             + "/usr/local/packages/cam/package.conf: No such file or directory\n"},
    };
    unlink((image + "/data/next").c_str());
    // Makes the chain: package.conf leads to /data/next, and that leads by a relative link to
    // data/cam.conf, still inside the image.
    ASSERT_EQ(symlink("../data/cam.conf", (image + "/data/next").c_str()), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sandbox::make_dirs(image + "/usr/local/packages/cam");
        // From the second case on the previous link is there, and symlink() would fail on it. On
        // the first pass there is nothing to remove, which does no harm.
        unlink(conf.c_str());
        ASSERT_EQ(symlink(c.target.c_str(), conf.c_str()), 0);
        EXPECT_EQ(outcome(command({"get", "--root", image, "cam", "WHO"})), c.expect);
    }
}

TEST_F(Tool, AppsListsThePackageDirectoriesAndTheirFiles)
{
    // One set of directories, built both for the machine and inside an image, so that the two
    // listings can be held to the same lines.
    const auto make = [](const std::string &packages) {
        sandbox::write_file(packages + "/a/package.conf", "A=1\nB=2\n");
        sandbox::make_dirs(packages + "/b");               // no package.conf
        sandbox::make_dirs(packages + "/c/package.conf");  // not a regular file
        // The last argument is the file's mode. Mode 0 keeps out a reader without capabilities,
        // but not root with them.
        sandbox::write_file(packages + "/d/package.conf", "A=1\n", 0);
        sandbox::write_file(packages + "/one/package.conf", "A=1\n");
        sandbox::write_file(packages + "/f", "not a directory");  // not listed
        sandbox::make_dirs(packages + "/x\x1b[31my");             // a name shown escaped
        ASSERT_EQ(symlink("a", (packages + "/e").c_str()), 0);    // a link to a directory
    };
    make(kPackages);
    sandbox::Launch unprivileged;
    // Needed for d's line: run with its capabilities, the command could read the file and would
    // show "read" where "unreadable" is expected.
    unprivileged.drop_caps = true;
    // A line is the name, the state and the number of settings, parted by tabs, with "-" where
    // there is nothing to count. The lines are sorted by name, and the plain file f is left out.
    // None of these states is a failure, so the status is 0.
    const std::string listing = "status 0\n"
                                "a\tread\t2\n"
                                "b\tmissing\t-\n"
                                "c\tnot-regular\t-\n"
                                "d\tunreadable\t-\n"
                                "e\tread\t2\n"
                                "one\tread\t1\n"
                                "x\\e[31my\tmissing\t-\n";
    EXPECT_EQ(outcome(command({"apps"}, unprivileged)), listing);
    // With -z the records are the bare names, raw and each ended by a NUL, so a script gets x's
    // escape character as it is.
    EXPECT_EQ(outcome(command({"apps", "-z"})), "status 0\na\0b\0c\0d\0e\0one\0x\x1b[31my\0"s);
    // In an image, its own: a link there is the image's.
    const std::string image = kPackages + "/image";
    make(image + "/usr/local/packages");
    sandbox::make_dirs(image + "/usr/local/packages/g");
    // g has a link that is good only inside the image, so its line "read 1" shows that apps
    // follows links from the image's root as get does.
    ASSERT_EQ(symlink("/etc/g.conf", (image + "/usr/local/packages/g/package.conf").c_str()), 0);
    sandbox::write_file(image + "/etc/g.conf", "G=1\n");
    EXPECT_EQ(outcome(command({"apps", "--root", image}, unprivileged)), "status 0\n"
                                                                         "a\tread\t2\n"
                                                                         "b\tmissing\t-\n"
                                                                         "c\tnot-regular\t-\n"
                                                                         "d\tunreadable\t-\n"
                                                                         "e\tread\t2\n"
                                                                         "g\tread\t1\n"
                                                                         "one\tread\t1\n"
                                                                         "x\\e[31my\tmissing\t-\n");
    // Those named alone, as systemctl takes units; one that is not there is said.
    EXPECT_EQ(outcome(command({"apps", "one", "a"})), "status 0\none\tread\t1\na\tread\t2\n");
    EXPECT_EQ(
        outcome(command({"apps", "one", "extra"})),
        "status 2\none\tread\t1\nstderr: zupackage: /usr/local/packages/extra: No such file or directory\n");
}

TEST_F(Tool, ListAgreesWithTheLibraryOnRandomFiles)
{
    // The characters with a meaning in the format, plus two letters for keys and values. The line
    // feed is there twice, 2 chances in 16, so a line is about eight bytes long on average. The s
    // suffix keeps the NUL at the end.
    const std::string alphabet = "ab=\"' \t\r\n\n#\xef\xbb\xbf\xff\0"s;
    // A fixed seed, so a failure comes back on the next run. The trace below prints the file
    // itself.
    std::mt19937 random(20261222);
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    // The files grow from 20 bytes in the first round to 212 in the last (20 + 24 * 8).
    for (int round = 0; round < 25; round++) {
        std::string file;
        for (int i = 0, n = 20 + round * 8; i < n; i++)
            file += alphabet[pick(random)];
        SCOPED_TRACE(testing::PrintToString(file));
        sandbox::write_file(conf_path("app"), file);

        // Every key the library could hold: what precedes the first '=' of
        // each line, up to the line's first NUL; and one it cannot.
        std::set<std::string> keys = {"absent"};
        // The condition is <= so that an empty file, or the nothing after a last line feed, still
        // counts as a line. It ends all the same: the last line's end is the file's size, and
        // start then goes one beyond it.
        for (size_t start = 0; start <= file.size();) {
            const size_t end = std::min(file.find('\n', start), file.size());
            // Going through c_str() drops everything from the first NUL on: "ab\0=1" becomes "ab",
            // which has no '=' and so gives no key.
            const std::string line = file.substr(start, end - start).c_str();
            if (line.find('=') != std::string::npos)
                keys.insert(line.substr(0, line.find('=')));
            start = end + 1;
        }

        const sandbox::Result listed = command({"list", "-z", "app"});
        ASSERT_EQ(listed.exit_code, 0) << listed.err;
        std::map<std::string, std::string> settings;
        for (size_t start = 0; start < listed.out.size();) {
            const size_t end = listed.out.find('\0', start);
            const std::string record = listed.out.substr(start, end - start);
            // A record splits at its first '=', since a key holds none; a later '=' belongs to the
            // value. Neither half can hold a NUL, so the NUL ends each record without doubt.
            settings[record.substr(0, record.find('='))] = record.substr(record.find('=') + 1);
            start = end + 1;
        }

        std::string expect;
        // Builds what the probe should print if the library agrees with list: one line for each
        // key, with its value or "absent". The set's order is also the order in which the keys are
        // handed to the probe.
        for (const std::string &key : keys) {
            const auto it = settings.find(key);
            expect += probe_escaped(key)
                      + (it != settings.end() ? "=" + probe_escaped(it->second) : " absent") + "\n";
        }
        // The other direction: the probe is asked just for the keys collected above, so a setting
        // that list made up would otherwise go unnoticed.
        for (const auto &[key, value] : settings)
            EXPECT_EQ(keys.count(key), 1U) << "listed, but no line sets it: " << testing::PrintToString(key);
        EXPECT_EQ(clean_output(probe("app", {keys.begin(), keys.end()})), expect);
    }
}

}  // namespace

namespace {

using namespace e2e;

TEST_F(Tool, ReadsGiveUpOnAFileSystemThatNeverAnswers)
{
    // A package directory on a FUSE file system whose server reads no
    // request: whatever touches it waits for as long as it is mounted.
    const std::string dir = kPackages + "/cam";
    sandbox::make_dirs(dir);
    // An application on a file system that works, to show that one silent directory does not keep
    // the command from the others.
    sandbox::write_file(conf_path("door"), "A=1\n");
    std::string why;
    // Mounted over the package directory itself, so even looking up package.conf in it has to wait
    // for the server.
    const pid_t server = sandbox::mount_fuse(dir, sandbox::FuseMode::Silent, &why);
    if (server < 0)
        GTEST_SKIP() << why;
    const std::string shown = conf_path("cam");
    const std::string said = shown + ": its file system did not answer within a second\n";
    // Reads that name cam end with 2 and say why. Those that cover door as well still give its
    // result, and apps reports cam as a state, "unanswered", yet ends with 2, unlike for a file
    // that is missing or too large. In the --root case, substr(1) drops the slash that the text
    // before it already supplies.
    const struct {
        std::vector<std::string> args;
        std::string expected;
    } cases[] = {
        {{"get", "cam", "A"}, "status 2\nstderr: zupackage: " + said},
        {{"list", "cam"}, "status 2\nstderr: zupackage: " + said},
        {{"list", "--file", shown}, "status 2\nstderr: zupackage: " + said},
        {{"check", shown}, "status 2\nstderr: zupackage: " + said},
        {{"check", "--root", "/", "cam", "door"},
         "status 2\n/usr/local/packages/door/package.conf: 1 setting, 0 warnings\nstderr: zupackage: /"
             + said.substr(1)},
        {{"apps"}, "status 2\ncam\tunanswered\t-\ndoor\tread\t1\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        sandbox::Launch launch;
        // Longer than the five seconds allowed below, so a command that is merely slow still
        // finishes and is measured rather than cut off.
        launch.timeout_s = 15;
        const gint64 start = g_get_monotonic_time();
        const sandbox::Result r = command(c.args, launch);
        // The clock counts microseconds. The message speaks of one second; five leave room for a
        // busy machine, while a command that waited for the server would go past them.
        EXPECT_LT(g_get_monotonic_time() - start, 5 * G_USEC_PER_SEC);
        EXPECT_EQ(outcome(r), c.expected);
    }
    sandbox::unmount_fuse(dir, server);
}

TEST_F(Tool, CheckTakesNoLongerOnKeysMadeToCollideInAPublicHash)
{
    // 65,536 keys of the blocks "Ez" and "FY", which g_str_hash gives the
    // same value: each key one hash, whatever the order of its blocks.
    std::string file;
    // Each number from 0 to 65535 becomes one key, its 16 bits written from the highest down as
    // blocks: 5 gives 13 times "Ez", then "FY", "Ez", "FY". The keys all differ, so no warning
    // about a repeated key may appear. They collide because g_str_hash multiplies by 33 and adds:
    // 69 * 33 + 122 and 70 * 33 + 89 are both 2399.
    for (unsigned i = 0; i < 65536; i++) {
        for (int bit = 15; bit >= 0; bit--)
            file += (i >> bit & 1) != 0 ? "FY" : "Ez";
        file += "=1\n";
    }
    sandbox::write_file(conf_path("app"), file);
    sandbox::Launch launch;
    launch.timeout_s = 20; /* ordinary keys take milliseconds; the public hash took minutes */
    // In a table with one chain for all keys, adding them takes about 65536 * 65536 / 2, or two
    // billion, comparisons. The time limit tells that apart from a table that spreads them.
    EXPECT_EQ(outcome(command({"check", conf_path("app")}, launch)),
              "status 0\n" + conf_path("app") + ": 65536 settings, 0 warnings\n");
}

}  // namespace
