/* remote_copy: writes a file where the daemon runs, reads it back with the
 * same calls a local file uses, checks every byte and removes the file.
 *
 *   vldaemon --channel socket --path build/examples -- remote_copy [FILE]
 *
 * On a socket channel the zelm_f* calls with local = 0 go to the daemon's
 * file service (paths inside its --file-root); on a pipe channel the very
 * same program works on local files.
 */
#include <stdio.h>
#include <string.h>

#include "zelm.h"

enum { WRITE = 0, READ = 1 };
enum { BINARY = 0, TEXT = 1 };

static int fail(const char* what) {
    fprintf(stderr, "remote_copy: %s failed: %s\n", what,
            zelm_get_error_message(zelm_get_error_no()));
    return 1;
}

int main(int argc, char** argv) {
    int parent = -1, kind = 0, i;
    const char* path;
    FILE* f = NULL;
    char line[256];
    unsigned char block[4096], back[4096];

    if (!zelm_init(&argc, argv, &parent)) return fail("zelm_init");
    path = argc > 1 ? argv[1] : "remote_copy.dat";
    printf("remote_copy: %s file %s\n", zelm_chan_type() == CHAN_SOCKET ? "remote" : "local", path);

    /* A text line, then a binary block whose last bytes are NULs. */
    for (i = 0; i < (int)sizeof block; ++i)
        block[i] = (unsigned char)(i * 7 + 3);
    memset(block + sizeof block - 8, 0, 8);
    if (!zelm_fopen(&f, path, WRITE, BINARY, 0)) return fail("open for writing");
    if (!zelm_fputs(f, "measurement 42\n", 0)) return fail("writing the line");
    if (zelm_fwrite(f, 1, (int)sizeof block, block, 0) != (int)sizeof block)
        return fail("writing the block");
    if (!zelm_fclose(f, 0)) return fail("closing");

    if (!zelm_stat(path, &kind, 0) || kind != 2) return fail("stat");
    if (!zelm_fopen(&f, path, READ, BINARY, 0)) return fail("open for reading");
    if (!zelm_fgets(f, line, (int)sizeof line, 0)) return fail("reading the line");
    if (zelm_fread(f, 1, (int)sizeof back, back, 0) != (int)sizeof back)
        return fail("reading the block");
    zelm_fclose(f, 0);
    if (strcmp(line, "measurement 42\n") != 0 || memcmp(block, back, sizeof block) != 0) {
        fprintf(stderr, "remote_copy: what came back differs from what was written\n");
        return 1;
    }
    if (!zelm_unlink(path, 0)) return fail("unlink");
    printf("remote_copy: %d bytes written, read back whole and removed\n",
           (int)(strlen(line) + sizeof back));
    return 0;
}
