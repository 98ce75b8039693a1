/* A FUSE filesystem that plays a disk which does not answer: it holds one
 * read-only file, "data", whose first read waits until the test writes a
 * byte to (or closes) the gate pipe; reads after that are served at once.
 *
 *   GATED_FS_GATE_FD=N GATED_FS_READY_FD=M gated_fs MOUNTPOINT
 *
 * A byte on READY_FD says the kernel has the mount. The file holds
 * GATED_FS_SIZE bytes, byte i being 'a' + i % 26. SIGTERM unmounts and ends.
 */
#define FUSE_USE_VERSION 31
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { GATED_FS_SIZE = 100000 };

static int gate_fd = -1;
static int ready_fd = -1;
static int gate_open = 0;

static void* gated_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
    (void)conn;
    /* Every read reaches us: no page cache in front of the gate. */
    cfg->direct_io = 1;
    if (ready_fd >= 0) {
        char b = 'r';
        if (write(ready_fd, &b, 1) != 1) {
        }
        close(ready_fd);
        ready_fd = -1;
    }
    return NULL;
}

static int gated_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    (void)fi;
    memset(st, 0, sizeof *st);
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (strcmp(path, "/data") == 0) {
        st->st_mode = S_IFREG | 0444;
        st->st_nlink = 1;
        st->st_size = GATED_FS_SIZE;
        return 0;
    }
    return -ENOENT;
}

static int gated_open(const char* path, struct fuse_file_info* fi) {
    if (strcmp(path, "/data") != 0) return -ENOENT;
    if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EACCES;
    return 0;
}

static int gated_read(const char* path, char* buf, size_t size, off_t off,
                      struct fuse_file_info* fi) {
    (void)path;
    (void)fi;
    if (!gate_open) {
        char b;
        /* A byte or the writer's close opens the gate for good. */
        if (read(gate_fd, &b, 1) < 0) return -EIO;
        gate_open = 1;
    }
    if (off >= GATED_FS_SIZE) return 0;
    if (size > (size_t)(GATED_FS_SIZE - off)) size = (size_t)(GATED_FS_SIZE - off);
    for (size_t i = 0; i < size; ++i)
        buf[i] = (char)('a' + (off + (off_t)i) % 26);
    return (int)size;
}

static const struct fuse_operations gated_ops = {
    .init = gated_init,
    .getattr = gated_getattr,
    .open = gated_open,
    .read = gated_read,
};

int main(int argc, char** argv) {
    const char* gate = getenv("GATED_FS_GATE_FD");
    const char* ready = getenv("GATED_FS_READY_FD");
    if (argc != 2 || !gate || !ready) return 2;
    gate_fd = atoi(gate);
    ready_fd = atoi(ready);
    /* Foreground, one thread: the gate holds every request behind it. */
    char* args[] = {argv[0], "-f", "-s", argv[1], NULL};
    return fuse_main(4, args, &gated_ops, NULL);
}
