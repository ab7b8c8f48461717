// SPDX-License-Identifier: MIT
// End to end: the command as a fleet tool drives it, here Ansible, with
// the module that ships beside the command, run for real by
// ansible-playbook against the private packages directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include <string>
#include <vector>

#include "e2e.h"
#include "sandbox.h"

namespace {

using namespace e2e;

class Fleet : public testing::Test {
protected:
    void SetUp() override
    {
        SKIP_UNDER_EMULATION("Ansible runs the native command");
        g_autofree char *playbook = g_find_program_in_path("ansible-playbook");
        if (playbook == nullptr)
            GTEST_SKIP()
                << "ansible-playbook is not installed (Debian's ansible-core: scripts/install-deps.sh "
                   "test installs it)";
        sandbox::reset_packages();
    }

    // Runs Ansible's COMMAND (ansible-playbook, ansible-doc) with ARGS, its
    // own files in the private packages directory, the module from the
    // source tree and the command under test.
    static sandbox::Result ansible(const std::string &command, std::vector<std::string> args)
    {
        const std::string home = kPackages + "/.ansible";
        sandbox::make_dirs(home + "/tmp");
        sandbox::Launch launch;
        launch.exe = "/usr/bin/env";
        launch.argv = {"env", command};
        launch.argv.insert(launch.argv.end(), args.begin(), args.end());
        launch.env = {"ANSIBLE_LIBRARY=" ANSIBLE_MODULE_DIR,
                      "ANSIBLE_HOME=" + home,
                      "ANSIBLE_LOCAL_TEMP=" + home + "/tmp",
                      "ANSIBLE_REMOTE_TEMP=" + home + "/tmp",
                      "ANSIBLE_NOCOLOR=1",
                      "ANSIBLE_PYTHON_INTERPRETER=/usr/bin/python3",
                      "ANSIBLE_LOCALHOST_WARNING=0",
                      "ANSIBLE_INVENTORY_UNPARSED_WARNING=0",
                      "LC_ALL=C.UTF-8"};
        launch.timeout_s = 120;
        return sandbox::run(launch);
    }

    // A playbook that gives cam SETTINGS (YAML, indented for its place),
    // with a handler that leaves a mark when the task changed something.
    static std::string playbook(const std::string &settings, const std::string &more = "")
    {
        const std::string path = kPackages + "/.playbook.yml";
        sandbox::write_file(path, "- hosts: localhost\n"
                                  "  connection: local\n"
                                  "  gather_facts: false\n"
                                  "  tasks:\n"
                                  "    - zupackage:\n"
                                  "        app: cam\n"
                                  "        executable: "
                                      + programs().command + "\n" + more + "        settings:\n" + settings
                                      + "      notify: restarted\n"
                                        "  handlers:\n"
                                        "    - name: restarted\n"
                                        "      ansible.builtin.file:\n"
                                        "        path: "
                                      + kPackages + "/.restarted\n" + "        state: touch\n");
        return path;
    }
};

// What Ansible said of the zupackage task in OUT: "ok" or "changed".
std::string task_result(const std::string &out)
{
    const size_t task = out.find("TASK [zupackage]");
    if (task == std::string::npos)
        return "no task";
    const size_t end = out.find("\nPLAY RECAP", task);
    const std::string said = out.substr(task, end - task);
    const size_t handler = said.find("RUNNING HANDLER");
    const std::string own = said.substr(0, handler);
    return own.find("\nchanged: [localhost]") != std::string::npos ? "changed"
           : own.find("\nok: [localhost]") != std::string::npos    ? "ok"
                                                                   : "neither";
}

// Whether OUT says that the handler ran.
bool handler_ran(const std::string &out)
{
    return out.find("RUNNING HANDLER [restarted]") != std::string::npos;
}

TEST_F(Fleet, APlaybookChangesTheFileOnceShowsItsDiffInCheckModeAndKeepsSecretsOutOfItsLog)
{
    const std::string conf = conf_path("cam");
    const std::string mark = kPackages + "/.restarted";
    sandbox::write_file(conf, "HOST=old\n# the server\n");
    const std::string book = playbook("          HOST: cam.example.org\n          PORT: 8443\n");

    // The first run changes the file, and its handler runs.
    sandbox::Result r = ansible("ansible-playbook", {"-i", "localhost,", book});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(task_result(r.out), "changed") << r.out;
    EXPECT_EQ(file_bytes(conf), "HOST=cam.example.org\n# the server\nPORT=8443\n");
    EXPECT_EQ(access(mark.c_str(), F_OK), 0) << "the handler did not run";

    // The same again changes nothing, and no handler runs.
    ASSERT_EQ(unlink(mark.c_str()), 0);
    r = ansible("ansible-playbook", {"-i", "localhost,", book});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(task_result(r.out), "ok") << r.out;
    EXPECT_FALSE(handler_ran(r.out)) << r.out;
    EXPECT_NE(access(mark.c_str(), F_OK), 0) << "the handler ran for nothing";

    // Check and diff mode show the change and leave the file as it was.
    struct stat before;
    ASSERT_EQ(stat(conf.c_str(), &before), 0);
    const std::string other = playbook("          HOST: cam2.example.org\n");
    r = ansible("ansible-playbook", {"-i", "localhost,", "--check", "--diff", other});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("-HOST=cam.example.org\n+HOST=cam2.example.org"), std::string::npos) << r.out;
    EXPECT_EQ(task_result(r.out), "changed") << r.out;
    struct stat after;
    ASSERT_EQ(stat(conf.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    EXPECT_EQ(file_bytes(conf), "HOST=cam.example.org\n# the server\nPORT=8443\n");

    // A value asked to be kept out of the log is written, and shown nowhere,
    // not even in the diff of a verbose run.
    const std::string secret = playbook("          TOKEN: s3cr3t-t0ken\n", "        hide_values: true\n");
    r = ansible("ansible-playbook", {"-i", "localhost,", "-v", "--diff", secret});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("s3cr3t-t0ken"), std::string::npos) << r.out;
    EXPECT_EQ(file_bytes(conf), "HOST=cam.example.org\n# the server\nPORT=8443\nTOKEN=s3cr3t-t0ken\n");
}

TEST_F(Fleet, TheModulesDocumentationRenders)
{
    const sandbox::Result r = ansible("ansible-doc", {"-t", "module", "zupackage"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const char *part : {"> ZUPACKAGE", "settings", "hide_values", "exact", "EXAMPLES", "RETURN VALUES"})
        EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
}

}  // namespace
