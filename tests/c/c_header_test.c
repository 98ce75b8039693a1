/* The public header from C99: start-up, categories, the handle table and the
 * error sentences, called the way a C program of the family calls them. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zelm.h"

/* Counts every CHECK that failed; main turns it into the exit status at the end, so one failed
   check fails the whole run while the remaining checks still execute. */
static int failures;

/* The do/while(0) wrapper makes the macro one statement, so it stays correct after an unbraced if.
   It prints file, line and the condition's own text, and it never stops the run. */
#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond);                             \
            ++failures;                                                                            \
        }                                                                                          \
    } while (0)

int main(void) {
    /* Writable arrays rather than literals, because zelm_init is given argv and the check below
       expects it to take "-dro_noheader" out and move the file name down to argv[1]. */
    char prog[] = "c_header_test", opt[] = "-dro_noheader", file[] = "data.txt";
    char* argv[] = {prog, opt, file, NULL};
    /* The starting values are deliberately ones the calls must overwrite: handle 7 must become -1,
       and real, kind and h start at -1 so a call that writes nothing fails its check. */
    int argc = 3, handle = 7, code = 0, real = -1, kind = -1, h = -1;
    char word[ZELM_CATEGORY_WORD_SIZE];
    char *program = NULL, *address = NULL, *message = NULL;
    ZelmEntry* e;

    CHECK(zelm_get_error_message(0) != NULL);
    CHECK(zelm_util_category_to_int("CMD", &code) && code == ZELM_CMD);
    CHECK(zelm_init(&argc, argv, &handle) == 1);
    /* argc falls from 3 to 2: the one option is consumed and "data.txt" now sits at argv[1]. */
    CHECK(argc == 2 && strcmp(argv[1], "data.txt") == 0);
    CHECK(handle == -1 && zelm_chan_type() == CHAN_CONSOLE && zelm_get_chan_mode() == 0);
    CHECK(ZelmArgs[ZELM_ARG_NOHEADER].value == 1);
    CHECK(zelm_num_chan(-1) == ZELM_DEFAULT_ENTRIES);
    CHECK(!zelm_if_asciionly());
    CHECK(zelm_init_zelm_line() == 1);

    CHECK(zelm_util_int_to_category(ZELM_FTELL, word) && strcmp(word, "FTELL") == 0);
    /* Category 0 has no word, so the conversion fails and leaves ZELM_E_CATEGORY as the error
       number. */
    CHECK(!zelm_util_int_to_category(0, word) && zelm_get_error_no() == ZELM_E_CATEGORY);

    /* A C caller fills an entry with its own malloc'd strings. */
    CHECK(zelmP_get_new_zelmHandle(&h) == 1 && h == 0);
    /* The entry is reached by pointer into the ZelmMessage table and filled by hand, as a C caller
       would. */
    e = &ZelmMessage[h];
    e->entryState = ENTRY_ACTIVE;
    /* 8 bytes is exactly "42@host": 7 characters plus the terminator. */
    e->address = malloc(8);
    strcpy(e->address, "42@host");
    CHECK(zelm_util_strcpy(&e->program, "tool") == 1);
    /* The entry is found both by its address and by its program name, and both lookups give slot
       0. */
    CHECK(zelm_query_zelm_handle(&h, "42@host") && h == 0);
    CHECK(zelm_query_zelm_handle_byname(&h, "tool") && h == 0);
    CHECK(zelm_query_handle_address(0, &program, &address) && strcmp(address, "42@host") == 0);
    CHECK(zelm_get_identification(0, &real, &kind) && real == 0 && kind == 0);
    CHECK(zelmP_find_entry_exact("42@host", 1) == 0);
    CHECK(zelmP_is_connected("tool", "42@host") == 0);
    zelm_set_fMyChild(0, 1);
    CHECK(zelm_set_immediate_intr_kill_mode(0, 1) == 1);
    CHECK(zelm_put_msg_in_queue(0, ZELM_DATA, "x", 1) == 1);
    CHECK(zelm_flush_queue() == 1);
    /* Disconnecting is expected to return the slot to ENTRY_FREE. */
    CHECK(zelmP_disconnect_process(0) == 1 && e->entryState == ENTRY_FREE);
    /* Marked active again so that both deinit calls below run on a live entry. */
    e->entryState = ENTRY_ACTIVE;
    zelmP_deinit_entry(0);
    CHECK(zelm_deinit_entry(0) == 1);
    /* Copying NULL clears the pointer rather than storing an empty string. */
    CHECK(zelm_util_strcpy(&e->address, NULL) == 1 && e->address == NULL);

    CHECK(zelm_no_memory_msg(100000, 1000, &message) == 1 && message != NULL);
    CHECK(zelm_util_strlen("abc") == 3);
    CHECK(zelm_util_sleep(0, 1) == 1 && zelm_sleep(0, 1) == 1);
    zelm_util_sigaction(0);
    {
        char a[] = "a", b[] = "b", c[] = "c";
        char* v[] = {a, b, c, NULL};
        int n = 3;
        /* With v = {a, b, c} and n = 3, dropping one argument at index 0 leaves n = 2 and v[0]
           pointing at b itself, so the pointers are shifted, not the strings copied. */
        CHECK(zelm_util_compress_args(v, 0, &n, 1) == 1 && n == 2 && v[0] == b);
    }
    CHECK(strcmp(ZelmStatusFlagString[ZELM_STATUS_BUSY], "BUSY") == 0);
    /* Either 0 or still the category error left by the failed conversion above. */
    CHECK(ZelmErrorNo == 0 || ZelmErrorNo == ZELM_E_CATEGORY);
    CHECK(ZelmSleepSecond == 0 && ZelmIntrSignal == 0 && MultipleIntr == 0 &&
          IfDetachProtocol == 0);
    CHECK(ZelmRecvedDroStatusIdle == 0 && ZelmSigusr1Count == 0 && ZelmSigusr1Caught >= 0);
    CHECK(ZelmWinAddInput == 0 && ZelmChanMode == 0 && ZelmChanType == CHAN_CONSOLE);

    /* The graphics client before any server: its own error numbers. */
    CHECK(zelm_graphics_get_handle() == -1 && ZelmGraphicsErrorNo == ZELM_GE_NONE);
    /* Before any invoke there is no server: kill returns 0 and sets ZELM_GE_NOTHING_TO_KILL. */
    CHECK(zelm_graphics_kill() == 0 && ZelmGraphicsErrorNo == ZELM_GE_NOTHING_TO_KILL);
    CHECK(strcmp(zelm_graphics_get_error_message(), "No Graphics Server to kill") == 0);
    zelm_graphics_caption("x");
    /* A caption with no server open leaves the graphics error number as it was. */
    CHECK(ZelmGraphicsErrorNo == ZELM_GE_NOTHING_TO_KILL);
    /* A NaN never compares equal, even to itself, so this proves the call returns a NaN. */
    CHECK(zelm_graphics_nan() != zelm_graphics_nan());
    {
        /* Every call of the graphics client links from C. */
        void (*const calls[])(void) = {
            (void (*)(void))zelm_graphics_invoke,
            (void (*)(void))zelm_graphics_chdir,
            (void (*)(void))zelm_graphics_save,
            (void (*)(void))zelm_graphics_load,
            (void (*)(void))zelm_graphics_open,
            (void (*)(void))zelm_graphics_open_n,
            (void (*)(void))zelm_graphics_open_test_only,
            (void (*)(void))zelm_graphics_close,
            (void (*)(void))zelm_graphics_clear,
            (void (*)(void))zelm_graphics_minimize,
            (void (*)(void))zelm_graphics_restore,
            (void (*)(void))zelm_graphics_identify,
            (void (*)(void))zelm_graphics_mode,
            (void (*)(void))zelm_graphics_mgbegin,
            (void (*)(void))zelm_graphics_swpvar,
            (void (*)(void))zelm_graphics_swptol,
            (void (*)(void))zelm_graphics_auxvar,
            (void (*)(void))zelm_graphics_uname,
            (void (*)(void))zelm_graphics_mname,
            (void (*)(void))zelm_graphics_fname,
            (void (*)(void))zelm_graphics_grid_topology_length,
            (void (*)(void))zelm_graphics_mgend,
            (void (*)(void))zelm_graphics_begin_data,
            (void (*)(void))zelm_graphics_data,
            (void (*)(void))zelm_graphics_end_data,
        };
        /* The table only takes each function's address and never calls one. Its 25 entries must
           all resolve at link time, and the loop checks that none is NULL. */
        size_t i;
        for (i = 0; i < sizeof calls / sizeof calls[0]; ++i)
            CHECK(calls[i] != NULL);
    }

    if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
    /* Exits 1 if any check failed and 0 otherwise, so a test runner reads the result from the
       status. */
    return failures ? 1 : 0;
}
