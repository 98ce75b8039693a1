/* demo_server: a small serving program of the family.
 *
 * It is started by another program through the daemon and serves it from
 * the library's main loop. Every incoming message arrives in on_message().
 *
 *   CMD "upper TEXT"    answers DONE with TEXT in capitals
 *   CMD "send N"        streams N records back (BEGIN, DATA..., END), then DONE
 *   CMD "summary"       reads the stream the client uploaded and answers DONE
 *                       with its record count, byte count and checksum
 *   anything else       answers ERROR
 *   BEGIN               a stream upload starts; the records are gathered by
 *                       the library and read when "summary" comes
 *   INTR, KILL          reported; KILL then ends the process
 *
 * While an upload waits for its summary the server stays BUSY with a status
 * text that says so, which is what a STATUS? question gets to see.
 */
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zelm.h"

#define TEXT_SIZE 65536

static char text[TEXT_SIZE];

/* A record's contents depend on its number, so the receiver can check it. */
static int make_record(int number, char* out) {
    int length = number % 97;
    int i;
    for (i = 0; i < length; ++i)
        out[i] = (char)('a' + (number + i) % 26);
    return length;
}

static void send_records(int handle, int count) {
    char record[128];
    int i;
    zelm_send_msg(handle, ZELM_BEGIN, "records", 0);
    for (i = 0; i < count; ++i) {
        int length = make_record(i, record);
        /* A record of length 0 would mean "take the text length": send at
         * least the record number's first letter. */
        if (length == 0) record[length++] = '#';
        zelm_send_msg(handle, ZELM_DATA, record, length);
    }
    zelm_send_msg(handle, ZELM_END, "that is all", 0);
}

static void summarise_upload(int handle) {
    static char record[TEXT_SIZE];
    int category = 0, length = 0;
    long records = 0, bytes = 0;
    unsigned long checksum = 0;
    char answer[128];
    while (zelm_read_data_n(handle, &category, record, (int)sizeof record, &length) &&
           category == ZELM_DATA) {
        int i;
        ++records;
        bytes += length;
        for (i = 0; i < length; ++i)
            checksum = checksum * 31 + (unsigned char)record[i];
    }
    snprintf(answer, sizeof answer, "%ld records, %ld bytes, checksum %lu", records, bytes,
             checksum);
    fprintf(stderr, "server: upload summary: %s\n", answer);
    zelm_send_msg(handle, ZELM_DONE, answer, 0);
}

static void on_command(int handle, const char* command) {
    if (strncmp(command, "upper ", 6) == 0) {
        char answer[256];
        size_t i, n = strlen(command + 6);
        if (n > sizeof answer - 1) n = sizeof answer - 1; /* a longer text is cut */
        memcpy(answer, command + 6, n);
        answer[n] = '\0';
        for (i = 0; answer[i]; ++i)
            answer[i] = (char)toupper((unsigned char)answer[i]);
        zelm_send_msg(handle, ZELM_DONE, answer, 0);
    } else if (strncmp(command, "send ", 5) == 0) {
        int count = atoi(command + 5);
        fprintf(stderr, "server: streaming %d records\n", count);
        send_records(handle, count);
        zelm_send_msg(handle, ZELM_DONE, "sent", 0);
    } else if (strcmp(command, "summary") == 0) {
        summarise_upload(handle);
    } else {
        zelm_send_msg(handle, ZELM_ERROR, "unknown command", 0);
    }
}

static void on_message(int handle) {
    int category = 0;
    if (handle < 0) {
        fprintf(stderr, "server: the daemon is gone\n");
        return;
    }
    if (!zelm_recv_msg_n(handle, &category, text, (int)sizeof text)) {
        /* A command longer than the buffer is refused, not cut. */
        if (zelm_get_error_no() == ZELM_E_TOO_LONG && category == ZELM_CMD)
            zelm_send_msg(handle, ZELM_ERROR, "command too long", 0);
        return;
    }
    switch (category) {
    case ZELM_CMD:
        fprintf(stderr, "server: command \"%s\"\n", text);
        on_command(handle, text);
        break;
    case ZELM_BEGIN:
        fprintf(stderr, "server: upload \"%s\" begins\n", text);
        zelm_set_status(ZELM_STATUS_BUSY, "gathering an upload");
        break;
    case ZELM_INTR:
        fprintf(stderr, "server: interrupted (\"%s\")\n", text);
        break;
    case ZELM_KILL:
        fprintf(stderr, "server: killed, shutting down\n");
        break;
    default:
        break;
    }
}

int main(int argc, char** argv) {
    int parent = -1;
    if (!zelm_init(&argc, argv, &parent)) {
        fprintf(stderr, "server: zelm_init: %s\n", zelm_get_error_message(zelm_get_error_no()));
        return 1;
    }
    zelm_set_callback(on_message);
    VLnvtMainLoop();
    return 0;
}
