/* SPDX-License-Identifier: MIT */
/* What the library's stages offer the zupackage command, which reads with
 * the very same code: nothing here is exported, and what only the stages
 * give one another is in stages.h.  The stages, as the data
 * takes them: where bytes come from (source.cpp), opening a file safely
 * (open.cpp), the application name (app_name.cpp), bytes cut into lines
 * (lines.cpp), the settings table (table.cpp); the library's life cycle
 * (lifecycle.cpp) puts them together.
 *
 * The library itself sets no errno: what can fail answers a negative errno
 * (-ENOENT), as the kernel does, or says which errno ended it. */
#ifndef ZUPACKAGE_PRIVATE_H
#define ZUPACKAGE_PRIVATE_H

#include <errno.h>
#include <sys/stat.h>

#include <glib.h>

/* Where bytes come from (source.cpp). */

/* The most bytes read from a settings file: a longer one is read as far as
 * that, every line that ends within it is kept, and then it ends as at a
 * read error (EFBIG), so that a file that never ends, or a sparse one of
 * exabytes, cannot hold up the host.  Holes of a sparse file skipped past
 * a NUL byte are not counted. */
#define READ_LIMIT (gsize{64} * 1024 * 1024)

struct settings_source {
    /* Like read(2) on DATA: stores at most COUNT bytes in BUF and returns
     * how many, 0 at the end, or -errno. */
    gssize (*read)(void *data, char *buf, gsize count);
    /* Moves past the run of NUL bytes that reading stands in, if the
     * source can do so without reading it (a hole of a sparse file).
     * FALSE when nothing but NUL bytes is left to read.  NULL for a source
     * without holes. */
    gboolean (*skip_zeros)(void *data);
    void *data;
};

/* A file open for reading: its descriptor, how far it has been read, and
 * how long it was when it was opened, as fstat said (SIZE_UNKNOWN for a
 * pipe): no more than that is read, so that a file that grows while it is
 * read still ends, and a file of a pseudo file system that calls itself
 * empty (procfs, debugfs, tracefs) is read as empty, whatever reading it
 * would hand out or consume. */
struct open_file {
    int fd;
    gsize at;
    gsize size;
};
#define SIZE_UNKNOWN G_MAXSIZE

/* What the file of status ST can hold, as a hint of the memory it needs:
 * its size, but no more than its blocks hold, since the holes of a sparse
 * file hold nothing that is kept. */
static inline gsize held_bytes(const struct stat *st)
{
    const gsize size = static_cast<gsize>(st->st_size);
    const gsize blocks = static_cast<gsize>(st->st_blocks) * 512;
    return size < blocks ? size : blocks;
}

/* F, read with read(2) from where it stands, and its holes found with
 * lseek. */
struct settings_source descriptor_source(struct open_file *f);

/* Bytes in memory as a source, for the command and the tests: each read
 * hands out at most STEP bytes (0: as many as asked), and after the last
 * of them comes the end, or with FAIL_AT_END a read error (EIO). */
struct memory_source {
    const char *data;
    gsize size;
    gsize step;
    gboolean fail_at_end;
};

/* A source over *M. */
struct settings_source memory_source_of(struct memory_source *m);

/* Opening a file safely (open.cpp). */

/* The one way a settings file is opened, by the library, the command's
 * resolver and its writer: PATH, relative to the directory DIR (or
 * AT_FDCWD), for reading if it is a regular file, and nothing else, not
 * even to look (see reopen_regular_file).  Symbolic links are followed,
 * unless FLAGS holds O_NOFOLLOW (a resolver has followed them).  Stores
 * what fstat says of it in *ST, if ST is not NULL.  Returns the
 * descriptor, -errno, or NOT_REGULAR when PATH is something other than a
 * regular file. */
int open_regular_file_at(int dir, const char *path, int flags, struct stat *st);
#define NOT_REGULAR (-4096) /* below every -errno */

/* Opens for reading the file that PATH_FD, an O_PATH descriptor, stands
 * for, if it is a regular file, and closes PATH_FD.  A path open with O_PATH
 * has opened nothing: a FIFO's writer is not released, a device is not
 * reset, armed or woken.  Only once fstat on it has said "regular file" is
 * the file itself opened, through /proc/thread-self/fd (this thread's
 * descriptors: a thread may have a table of its own), and that what was
 * opened is that very inode is checked.  The descriptor is close-on-exec
 * and non-blocking, so that no read can wait on a file that only calls
 * itself regular.  Returns it, or as open_regular_file_at. */
int reopen_regular_file(int path_fd, struct stat *st);

/* The same for a PATH_FD whose status the caller has just had, KNOWN:
 * what it opens must be that inode. */
int reopen_regular_file_of(int path_fd, const struct stat *known, struct stat *st);

/* The application name and its settings path (app_name.cpp). */

/* Bytes of the command line that are read; only argv[0] is used. */
#define CMDLINE_READ_SIZE 512

/* Whether NAME[0, LEN) can name an application: a single file name, neither
 * "." nor "..", without a slash or a NUL byte, not empty. */
gboolean is_app_name(const char *name, gsize len);

/* The application name in raw command-line bytes CMDLINE[0, N_BYTES): the
 * last path component of the first argument, trailing slashes ignored, as a
 * span into CMDLINE.  FALSE when the bytes hold no complete first argument,
 * or when that component is not an application name. */
gboolean app_name_from_cmdline(const char *cmdline, gsize n_bytes, const char **name, gsize *len);

/* Reads the application name from the command-line file CMDLINE_PATH
 * (/proc/self/cmdline, or another process's) into NAME, NUL-terminated.
 * Returns its length, or 0 when there is none; then *EMPTY (if EMPTY is
 * not NULL) says whether the file was read and held nothing, as a thread
 * group leader's does once it has exited. */
gsize read_app_name(const char *cmdline_path, char name[CMDLINE_READ_SIZE], gboolean *empty);

/* The same from the executable's own path, the link /proc/self/exe, for a
 * process in secure mode (set-user-ID, set-group-ID or given capabilities
 * by its file), whose argv[0] is whatever its caller chose: the last
 * component of the file executed, which the caller cannot choose, without
 * the kernel's " (deleted)" for a file replaced since it started. */
gsize read_exe_name(const char *exe_path, char name[CMDLINE_READ_SIZE]);

/* The directory that holds every application's package directory. */
#define PACKAGES_DIR "/usr/local/packages"

/* Writes the settings file of the application APP[0, LEN),
 * PACKAGES_DIR/APP/package.conf, to BUF if it fits in SIZE bytes with its
 * NUL.  Returns its length without the NUL, written or not, as snprintf. */
gsize settings_path(char *buf, gsize size, const char *app, gsize len);

/* Bytes cut into lines (lines.cpp). */

/* One setting line, as spans into the line it was split from. */
struct setting_span {
    const char *key;
    gsize key_len;
    const char *value;
    gsize value_len;
};

/* Whether C is one of the two quote characters that values lose at their ends. */
static inline gboolean is_quote(char c)
{
    return c == '"' || c == '\'';
}

/* Narrows [*START, *END) past every quote character at either end. */
static inline void strip_quotes(const char **start, const char **end)
{
    const char *s = *start;
    const char *e = *end;
    while (s < e && is_quote(*s))
        s++;
    while (e > s && is_quote(e[-1]))
        e--;
    *start = s;
    *end = e;
}

/* The line rule: splits one line (without its line feed; it ends at its
 * first NUL byte) at its first '=' and strips the value's quotes.  Returns
 * FALSE for a line that holds no setting.  (split_text in lines.h is the
 * same for a line already cut at its NUL byte.) */
gboolean split_setting_line(const char *line, gsize len, struct setting_span *out);

/* All of SOURCE read into a new block (g_free it) in *BYTES and *LEN, as
 * the library reads it (a line past its NUL byte cut there); SIZE_HINT is
 * the size it says it has (0: not known).  0, or the errno that ended
 * reading, and then nothing. */
int read_all_bytes(const struct settings_source *source, gsize size_hint, char **bytes, gsize *len);

/* The same with every byte as it is, at most READ_LIMIT of them (EFBIG
 * past them), for a file that is to be rewritten byte for byte. */
int read_raw_bytes(const struct settings_source *source, gsize size_hint, char **bytes, gsize *len);

/* A line of bytes in memory, as the library cuts them: it starts at
 * START, its text ends at its first NUL byte (TEXT_LEN) and the line at
 * its line feed or the end of the bytes (LEN), and LF says whether a line
 * feed ends it. */
struct line_span {
    const char *start;
    gsize text_len;
    gsize len;
    gboolean lf;
};

/* The line of BYTES[0, SIZE) that starts at *AT, into LINE, and *AT moved
 * past it; FALSE when there is none, *AT being at the end: the one way the
 * command cuts bytes into lines. */
gboolean next_line(const char *bytes, gsize size, gsize *at, struct line_span *line);

/* The settings table (table.cpp): keys to values, both strings without
 * NUL bytes, every byte exact, read once from a file and only read
 * afterwards, when any number of threads may look up at once. */

typedef struct settings_table settings_table;

/* Reads the lines of SOURCE, of SIZE_HINT bytes if known (else 0), into a
 * new table, later lines replacing earlier ones.  *READ_ERROR is 0 when
 * SOURCE was read to its end, else the errno that ended reading; the table
 * then holds what was read before it.  NULL, and ENOMEM, when memory ran
 * short at any point: then nothing is kept. */
settings_table *settings_table_read(const struct settings_source *source, gsize size_hint, int *read_error);

void settings_table_free(settings_table *table);
G_DEFINE_AUTOPTR_CLEANUP_FUNC(settings_table, settings_table_free)

/* The value stored for KEY, or NULL. */
const char *settings_table_get(const settings_table *table, const char *key);

/* The table's own copy of KEY, which lives as long as the table, or NULL
 * when KEY is not there. */
const char *settings_table_key(const settings_table *table, const char *key);

/* The number of keys. */
gsize settings_table_size(const settings_table *table);

/* Calls FN with each key and its value, in no particular order. */
typedef void (*settings_visit_fn)(void *user, const char *key, const char *value);
void settings_table_foreach(const settings_table *table, settings_visit_fn fn, void *user);

/* What zupackage ps reads of another process's table, which it copies out
 * of that process's memory: the process may have written anything there,
 * so every offset is checked, and a copy that is not a table is none. */

/* How many bytes of a table's head to copy first. */
gsize settings_table_head_size(void);

/* From HEAD, a copy of the head of a table that lies at TABLE in another
 * process: how many bytes its block has (*SIZE, the head's included), and
 * where its index of its own lies there and how long it is (*INDEX_AT and
 * *INDEX_SIZE; 0 and 0 where the index is the head's).  FALSE when HEAD
 * is no table's. */
gboolean settings_table_copy_layout(const void *head, guint64 table, gsize *size, guint64 *index_at,
                                    gsize *index_size);

/* Appends to OUT a "KEY=VALUE" line for each setting of the copied table
 * BLOCK[0, SIZE), whose index of its own, if it has one, was copied to
 * INDEX[0, INDEX_SIZE) (NULL: the head's), as the library reads such a
 * line back: the same settings.  FALSE when the copy is no table's. */
gboolean settings_lines_of_copy(const char *block, gsize size, const guint32 *index, gsize index_size,
                                GString *out);

/* What the load found (lifecycle.cpp), kept in the library's memory for
 * zupackage ps, which reads it from each process to tell whether the
 * settings it holds are those its file gives now.  Written once, at load,
 * its magic last; a process may write anything there, so a reader checks
 * every field. */
#define LOAD_RECORD_MAGIC "zupackage:loaded"
enum load_outcome : guint32 {
    LOAD_NO_NAME = 1, /* no application name: no settings */
    LOAD_NO_FILE,     /* no regular file to read at the settings path */
    LOAD_READ,        /* read: the facts and the table below say what */
    LOAD_NO_MEMORY,   /* opened, but not memory enough for a table */
    LOAD_NOT_OPENED,  /* a regular file there, which it could not open: ERROR says why */
};
struct load_record {
    char magic[16];      /* LOAD_RECORD_MAGIC, without its NUL */
    guint32 record_size; /* sizeof (struct load_record) */
    guint32 outcome;     /* enum load_outcome */
    guint64 dev, ino;    /* the file read, as fstat said when it was opened */
    guint64 size;
    gint64 mtime_sec, mtime_nsec, ctime_sec, ctime_nsec;
    guint64 table;    /* LOAD_READ: where its table is, until it is unloaded (then 0) */
    gint32 error;     /* LOAD_NOT_OPENED: the errno of the open */
    guint32 name_len; /* the application name used, not NUL-terminated */
    char name[CMDLINE_READ_SIZE];
};

#endif /* ZUPACKAGE_PRIVATE_H */
