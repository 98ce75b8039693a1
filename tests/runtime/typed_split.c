/* zelm_debug_parse_message called as a program written against its
   published form calls it: five parameters, the last the body. The
   declaration is repeated here so that a header that strays from that form
   no longer compiles. */
#include <stdio.h>

#include "zelm.h"

int zelm_debug_parse_message(char* line, char** destination, char** source, int* category,
                             char** body);

void print_split(char* line) {
    char *destination = NULL, *source = NULL, *body = NULL;
    int category = -1;
    int ok = zelm_debug_parse_message(line, &destination, &source, &category, &body);
    printf("split %d %s %s %d [%s]\n", ok, destination ? destination : "(null)",
           source ? source : "(null)", category, body ? body : "(null)");
    fflush(stdout);
}
