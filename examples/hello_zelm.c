/* hello_zelm: the smallest program of the family. It starts the library
 * with its command line, tells how it was started, and lists the message
 * categories it can speak.
 *
 *   hello_zelm [-dro_... options] [files...]
 */
#include <stdio.h>

#include "zelm.h"

int main(int argc, char** argv) {
    int parent = -1;
    int code;
    char word[ZELM_CATEGORY_WORD_SIZE];
    static const char* channel[] = {"socket", "pipe", "console", "none"};

    if (!zelm_init(&argc, argv, &parent)) {
        fprintf(stderr, "zelm_init: %s\n", zelm_get_error_message(zelm_get_error_no()));
        return 1;
    }
    printf("started on the %s channel, %s\n", channel[zelm_chan_type()],
           parent < 0 ? "without a parent process" : "by a parent process");
    if (parent >= 0)
        printf("parent %s, we are %s\n", ZelmMessage[parent].address,
               ZelmMessage[parent].fromAddress);
    printf("%d arguments left for the program:", argc - 1);
    for (code = 1; code < argc; ++code)
        printf(" %s", argv[code]);
    printf("\n\nmessage categories:\n");
    for (code = 1; zelm_util_int_to_category(code, word); ++code)
        printf("%3d %-14s%s", code, word, code % 4 == 0 ? "\n" : "");
    printf("\n");
    return 0;
}
