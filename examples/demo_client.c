/* demo_client: starts demo_server through the daemon and talks to it.
 *
 * Run under the daemon:   vldaemon --path DIR -- demo_client [HOST]
 *
 * With HOST the server is started on that host, by the daemon there
 * (vldaemon --cluster, see the README's "Many hosts").
 *
 * It sends commands and prints the answers, receives a stream of records
 * and checks every byte, uploads a stream, asks the server's status while
 * the upload waits for its summary, interrupts the server, kills it, and
 * ends with the exit notice to the daemon.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zelm.h"

#define RECORDS 3000

static char text[65536];

static int make_record(int number, char* out) {
    int length = number % 97;
    int i;
    for (i = 0; i < length; ++i)
        out[i] = (char)('a' + (number + i) % 26);
    if (length == 0) out[length++] = '#';
    return length;
}

static void fail(const char* what) {
    fprintf(stderr, "client: %s failed: %s\n", what, zelm_get_error_message(zelm_get_error_no()));
    exit(1);
}

/* Sends a command and waits for its DONE or ERROR. */
static void command(int server, const char* cmd) {
    int category = 0, length = 0;
    if (!zelm_send_msg(server, ZELM_CMD, cmd, 0)) fail("sending a command");
    if (!zelm_wait_n(server, &category, text, (int)sizeof text, &length, 0, 1))
        fail("waiting for an answer");
    printf("client: %-22s -> %s \"%s\"\n", cmd, category == ZELM_DONE ? "DONE" : "ERROR", text);
}

static void receive_stream(int server) {
    char expected[128];
    int category = 0, length = 0;
    long records = 0;
    if (!zelm_send_msg(server, ZELM_CMD, "send 3000", 0)) fail("sending a command");
    if (!zelm_wait_n(server, &category, text, (int)sizeof text, &length, 0, 1) ||
        category != ZELM_BEGIN)
        fail("waiting for the stream");
    while (zelm_read_data_n(server, &category, text, (int)sizeof text, &length) &&
           category == ZELM_DATA) {
        int want = make_record((int)records, expected);
        if (length != want || memcmp(text, expected, (size_t)length) != 0) {
            fprintf(stderr, "client: record %ld is wrong\n", records);
            exit(1);
        }
        ++records;
    }
    printf("client: received %ld records, every byte as sent; END says \"%s\"\n", records, text);
    if (!zelm_wait_n(server, &category, text, (int)sizeof text, &length, 0, 1))
        fail("waiting for DONE");
    printf("client: the server answers %s \"%s\"\n", category == ZELM_DONE ? "DONE" : "ERROR",
           text);
}

static void upload_stream(int server) {
    char record[128], expected[128];
    int i, status = 0;
    long bytes = 0;
    unsigned long checksum = 0;
    if (!zelm_send_msg(server, ZELM_BEGIN, "measurements", 0)) fail("BEGIN");
    for (i = 0; i < RECORDS; ++i) {
        int length = make_record(i, record);
        int k;
        if (!zelm_send_msg(server, ZELM_DATA, record, length)) fail("DATA");
        bytes += length;
        for (k = 0; k < length; ++k)
            checksum = checksum * 31 + (unsigned char)record[k];
    }
    if (!zelm_send_msg(server, ZELM_END, "done", 0)) fail("END");
    printf("client: uploaded %d records\n", RECORDS);
    if (!zelm_query_status(server, &status, text)) fail("asking the status");
    printf("client: server status: %s \"%s\"\n", ZelmStatusFlagString[status], text);
    command(server, "summary");
    snprintf(expected, sizeof expected, "%d records, %ld bytes, checksum %lu", RECORDS, bytes,
             checksum);
    if (strcmp(text, expected) != 0) {
        fprintf(stderr, "client: the summary does not match what was sent: %s\n", expected);
        exit(1);
    }
    printf("client: the summary matches what was sent\n");
    if (!zelm_query_status(server, &status, text)) fail("asking the status");
    printf("client: server status: %s \"%s\"\n", ZelmStatusFlagString[status], text);
}

int main(int argc, char** argv) {
    int parent = -1, server = -1;
    char reason[1024] = "";

    if (!zelm_init(&argc, argv, &parent)) fail("zelm_init");
    const char* host = argc > 1 ? argv[1] : NULL;
    if (!zelm_invoke(&server, "demo_server", host, NULL, 0, reason, NULL)) {
        fprintf(stderr, "client: the daemon refused to start demo_server: %s\n", reason);
        return 1;
    }
    printf("client: started demo_server at %s\n", ZelmMessage[server].address);

    command(server, "upper hello, world");
    command(server, "frobnicate");
    receive_stream(server);
    upload_stream(server);

    if (!zelm_send_msg(server, ZELM_INTR, "stop what you are doing", 0)) fail("INTR");
    printf("client: sent INTR\n");
    command(server, "upper still here?");

    if (!zelm_kill(server)) fail("kill");
    printf("client: killed the server; its entry is %s\n",
           ZelmMessage[server].entryState == ENTRY_FREE ? "free again" : "still in use");
    fflush(stdout);
    zelm_deinit();
    return 0;
}
