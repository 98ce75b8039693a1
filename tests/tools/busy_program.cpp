// A program of the family that is busy from its start to its end: it reads
// no message (a status question stays unanswered) until the test opens and
// closes the FIFO named by its argument, then returns from main with status
// 0, without zelm_deinit.
#include <fcntl.h>
#include <unistd.h>

#include "zelm.h"

int main(int argc, char** argv) {
    int parent = -1;
    if (!zelm_init(&argc, argv, &parent) || argc < 2) return 3;
    int fd = ::open(argv[1], O_RDONLY); // waits until the test opens the other end
    if (fd < 0) return 4;
    char byte;
    while (::read(fd, &byte, 1) > 0) {
    }
    return 0;
}
