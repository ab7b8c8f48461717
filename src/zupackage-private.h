/* SPDX-License-Identifier: MIT */
/* Internal interfaces of libzupackage; nothing here is exported. */
#ifndef ZUPACKAGE_PRIVATE_H
#define ZUPACKAGE_PRIVATE_H

#include <errno.h>

#include <glib.h>

/* FALSE, with errno ENOMEM: what the g_try_ allocators leave in errno is
 * not promised. */
static inline gboolean no_memory(void)
{
    errno = ENOMEM;
    return FALSE;
}

/* Opening and reading the library's two inputs (regular_file.cpp). */

/* Opens PATH for reading if it is a regular file, following symbolic links,
 * and opens nothing else, not even to look: see open_regular_path.  Stores
 * the size that fstat gives in *SIZE, if SIZE is not NULL.  Returns the
 * descriptor, or -1 with errno set: to 0 when PATH is something other than
 * a regular file. */
int open_regular_file(const char *path, gsize *size);

/* Opens for reading the file that PATH_FD, an O_PATH descriptor, stands
 * for, if it is a regular file, and closes PATH_FD.  A path open with O_PATH
 * has opened nothing: a FIFO's writer is not released, a device is not
 * reset, armed or woken.  Only once fstat on it has said "regular file" is
 * the file itself opened, through /proc/self/fd, which opens that very
 * inode however its path changes meanwhile.  The descriptor is close-on-exec
 * and non-blocking, so that no read can wait on a file that only calls
 * itself regular.  Returns it, or -1 with errno as open_regular_file. */
int reopen_regular_file(int path_fd, gsize *size);

/* The most bytes read from a settings file: a longer one is read as far as
 * that and then ends as at a read error (EFBIG), so that a file that never
 * ends, or a sparse one of exabytes, cannot hold up the host.  Holes of a
 * sparse file skipped past a NUL byte are not counted. */
#define READ_LIMIT (gsize{64} * 1024 * 1024)

/* Where bytes come from. */
struct settings_source {
    /* Like read(2) on DATA: stores at most COUNT bytes in BUF and returns
     * how many, 0 at the end, or -1 with errno set. */
    gssize (*read)(void *data, char *buf, gsize count);
    /* Moves past the run of NUL bytes that reading stands in, if the
     * source can do so without reading it (a hole of a sparse file).
     * FALSE when nothing but NUL bytes is left to read.  NULL for a source
     * without holes. */
    gboolean (*skip_zeros)(void *data);
    void *data;
};

/* The file open at *FD, read with read(2) and its holes found with lseek. */
struct settings_source descriptor_source(int *fd);

/* Bytes in memory as a source (settings_reader.cpp), for the command and
 * the tests: each read hands out at most STEP bytes (0: as many as asked),
 * and after the last of them comes the end, or with FAIL_AT_END a read
 * error (EIO). */
struct memory_source {
    const char *data;
    gsize size;
    gsize step;
    gboolean fail_at_end;
};

/* A source over *M. */
struct settings_source memory_source_of(struct memory_source *m);

/* SOURCE's read, tried again when a signal interrupts it, but not for
 * ever: after READ_INTERRUPTIONS_MAX interruptions in a row it gives up
 * with -1 and errno EINTR. */
gssize read_source(const struct settings_source *source, char *buf, gsize count);
#define READ_INTERRUPTIONS_MAX 16

/* The first read size for a file whose fstat size is SIZE: the whole file
 * and one byte more, so that the read that sees its end needs no growth;
 * a small start for a file that says it is empty, and a cap for a large one. */
gsize first_read_size(gsize size);

/* The application name and its settings path (app_name.cpp). */

/* Bytes of the command line that are read; only argv[0] is used. */
#define CMDLINE_READ_SIZE 512

/* Whether NAME[0, LEN) can name an application: a single file name, neither
 * "." nor "..", without a slash or a NUL byte, not empty. */
gboolean is_app_name(const char *name, gsize len);

/* The application name in raw command-line bytes: the last path component
 * of the first argument, trailing slashes ignored, as a span into BYTES.
 * FALSE when the bytes hold no complete first argument, or when that
 * component is not an application name. */
gboolean app_name_from_cmdline(const char *bytes, gsize n_bytes, const char **name, gsize *len);

/* Reads the application name from the command-line file CMDLINE_PATH
 * (/proc/self/cmdline, or another process's) into NAME, NUL-terminated.
 * Returns its length, or 0 when there is none. */
gsize read_app_name(const char *cmdline_path, char name[CMDLINE_READ_SIZE]);

/* The same from the executable's own path, the link /proc/self/exe, for a
 * process in secure mode (set-user-ID, set-group-ID or given capabilities
 * by its file), whose argv[0] is whatever its caller chose: the last
 * component of the file executed, which the caller cannot choose. */
gsize read_exe_name(const char *exe_path, char name[CMDLINE_READ_SIZE]);

/* The directory that holds every application's package directory. */
#define PACKAGES_DIR "/usr/local/packages"

/* Writes the settings file of the application APP[0, LEN),
 * PACKAGES_DIR/APP/package.conf, to BUF if it fits in SIZE bytes with its
 * NUL.  Returns its length without the NUL, written or not, as snprintf. */
gsize settings_path(char *buf, gsize size, const char *app, gsize len);

/* Room for the settings path of any name read_app_name gives. */
#define SETTINGS_PATH_MAX (CMDLINE_READ_SIZE + sizeof PACKAGES_DIR "//package.conf")
/* The longest name is a command line's bytes less argv[0]'s NUL. */
static_assert(SETTINGS_PATH_MAX >= sizeof PACKAGES_DIR "//package.conf" + CMDLINE_READ_SIZE - 1,
              "the settings path of the longest name fits");

/* The settings table (settings_table.cpp): keys to values, both strings
 * without NUL bytes, every byte exact.  Every allocation may fail; a call
 * that cannot have memory leaves the table as it was.  Once filled it is
 * only read, and then any number of threads may look up at once. */

typedef struct settings_table settings_table;

/* How the table gets and gives back memory: g_try_realloc's contract (a
 * size of 0 frees and returns NULL; NULL on failure, the old block kept). */
typedef gpointer (*settings_realloc_fn)(gpointer mem, gsize size);

/* Room to start a table with for the settings of a file of FILE_SIZE
 * bytes: all of them for a small file, a start for a large one. */
gsize settings_arena_hint(gsize file_size);

/* A new, empty table whose strings start with room for ARENA_HINT bytes
 * (0 picks a small start), or NULL, with errno ENOMEM, when there is no
 * memory for it. */
settings_table *settings_table_new(gsize arena_hint);

/* The same, getting its memory from REALLOC_FN (for tests). */
settings_table *settings_table_new_with(gsize arena_hint, settings_realloc_fn realloc_fn);

void settings_table_free(settings_table *table);
G_DEFINE_AUTOPTR_CLEANUP_FUNC(settings_table, settings_table_free)

/* Stores KEY[0, KEY_LEN) with VALUE[0, VALUE_LEN), replacing the value of
 * a key already there; neither may hold a NUL byte.  FALSE, with errno
 * ENOMEM and the table unchanged, when there is no memory for it. */
gboolean settings_table_put(settings_table *table, const char *key, gsize key_len, const char *value,
                            gsize value_len);

/* Whether KEY is stored; if it is, points *VALUE at its value, which
 * belongs to the table and stays where it is, unchanged, until the table is
 * freed.  *VALUE is left alone when KEY is not there. */
gboolean settings_table_lookup(const settings_table *table, const char *key, const char **value);

/* The value stored for KEY, or NULL. */
const char *settings_table_get(const settings_table *table, const char *key);

/* The number of keys. */
gsize settings_table_size(const settings_table *table);

/* Calls FN with each key and its value, in no particular order. */
typedef void (*settings_visit_fn)(void *user, const char *key, const char *value);
void settings_table_foreach(const settings_table *table, settings_visit_fn fn, void *user);

/* The settings reader: bytes to a table of settings (settings_reader.cpp). */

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

/* Narrows [*start, *end) past every quote character at either end. */
void strip_quotes(const char **start, const char **end);

/* Splits one line (without its line feed; it ends at its first NUL byte)
 * at its first '=' and strips the value's quotes.  Returns FALSE for a
 * line that holds no setting. */
gboolean split_setting_line(const char *line, gsize len, struct setting_span *out);

/* Called with each line, without its line feed.  The line ends at its first
 * NUL byte, if it has one; what follows that byte may be cut off.  FALSE
 * stops reading. */
typedef gboolean (*settings_line_fn)(void *user, const char *line, gsize len);

/* Cuts SOURCE into lines at each line feed and gives each to ON_LINE, a
 * last line without a line feed included.  TRUE when SOURCE was read to its
 * end.  FALSE when a read error (read_source's: interruptions end it too),
 * more than READ_LIMIT bytes (EFBIG), memory that cannot be had for a line
 * (ENOMEM), or ON_LINE stopped it; the line being read is then dropped, and
 * errno says which.  BLOCK_SIZE is the first read size (0 picks one). */
gboolean cut_lines(const struct settings_source *source, gsize block_size, settings_line_fn on_line,
                   void *user);

/* Stores the setting on LINE, if it holds one, in TABLE, replacing an
 * earlier one of the same key.  FALSE, with errno ENOMEM, when there is no
 * memory for it. */
gboolean settings_add_line(settings_table *table, const char *line, gsize len);

/* Reads SOURCE to its end as settings lines into TABLE, later lines
 * replacing earlier ones.  A read error, or memory that cannot be had for a
 * line or a setting, ends reading; what was read before it stays (a caller
 * that must not keep a part, as the library under ENOMEM, drops it).
 * BLOCK_SIZE is the first read size (0 picks one).  FALSE when reading
 * ended early, with errno as cut_lines leaves it. */
gboolean read_settings(const struct settings_source *source, settings_table *table, gsize block_size);

#endif /* ZUPACKAGE_PRIVATE_H */
