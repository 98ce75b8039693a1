/*
 * zelm.h - the ZELM message library (libzelm_zed31.so).
 *
 * A program of the tool family calls zelm_init() with its command line
 * first. Started by the message-exchange daemon vldaemon, it then talks to
 * its parent and to other programs through framed text packets; started by
 * hand it runs by itself on its terminal.
 *
 * Conventions
 *  - Operations return 1 (or a non-null pointer) on success and 0 (or null)
 *    on failure; the reason is left in ZelmErrorNo (ZELM_E_* below) and
 *    zelm_get_error_message() turns it into a sentence. Nothing is thrown.
 *  - Operations that exchange messages return 0 at once while ZelmErrorNo is
 *    ZELM_E_DAEMON_GONE (43) and otherwise clear it first.
 *  - A peer is named by a handle, an index into the table ZelmMessage;
 *    -1 means no entry.
 *  - Owned strings in ZelmMessage are allocated with malloc() and released
 *    with free(); assign them only through zelm_util_strcpy().
 *
 * Threads
 *  - The library runs an input thread of its own (and, on a socket channel,
 *    a second one that forwards standard error). They block every signal:
 *    the library reserves no signal, and a program's signals, sigwait() or
 *    signalfd reach its own threads only. The input thread runs as a
 *    SCHED_BATCH thread when the zelm_init() thread has the normal policy
 *    (another policy it keeps): it does not preempt the program's threads
 *    when a packet wakes it, at the same share of the CPU.
 *  - On a pipe channel the process holds a read end of its own output pipe
 *    (a descriptor of its own, close-on-exec), so that no library write
 *    can raise SIGPIPE.
 *  - The thread that called zelm_init() reads the messages: the calls that
 *    wait for a message (zelm_wait, zelm_send_msg of a CMD or BEGIN, which
 *    wait for the acknowledgement, zelm_read_data, VLnvtMainLoop, ...) are
 *    refused from any other thread with ZELM_E_CANT_SEND (33). Every other
 *    call may come from any thread: calls are serialised by one library
 *    lock. ZelmErrorNo is process-wide, so with calls from several threads
 *    at once it tells only what the last call did.
 *  - Callbacks for ordinary messages run on the zelm_init() thread, from
 *    inside the call that read the message, without the library lock.
 *  - Callbacks for KILL and INTR run on the input thread while the
 *    zelm_init() thread goes on with its own code; it is never stopped. A
 *    library call it makes meanwhile waits until the callback returns. Such
 *    a callback may print, allocate and free, and call the library (a call
 *    that waits for a message reads it straight from the channel); a flag
 *    it sets for the main thread must be atomic (sig_atomic_t is not
 *    enough across threads: use _Atomic or std::atomic). With
 *    zelm_init_multiple_intr_handler() in force, the main thread's library
 *    calls keep waiting after an INTR until an INTR arrives without it.
 *  - The two callbacks share the peer's entry: while the INTR's callback
 *    runs, ZelmMessage[h].lastCategory of that peer reads ZELM_INTR, and
 *    then shows again the message the main thread's callback was handed.
 *    A callback that runs on the main thread for that peer at the same
 *    moment may see the INTR there too; reading the category again once the
 *    INTR is seen (a flag the INTR callback sets) shows its own message.
 *    The input thread stores lastCategory and lastTextLen atomically: a
 *    callback that may overlap an INTR's reads them atomically too
 *    (__atomic_load_n, std::atomic_ref).
 *  - A KILL ends the process within about a second whatever the main
 *    thread does: the callbacks run, the exit notice goes to the daemon,
 *    the standard streams are flushed and the process exits with status 0.
 *    When the main thread is blocked inside a library write (the daemon
 *    holds it back) or a callback does not return, the process ends without
 *    what could not be done by then; a stream whose lock another thread
 *    keeps is not flushed.
 *
 * Reading order
 *  1. Types and constants the calls share: message categories, buffer
 *     sizes, the peer table ZelmMessage, error codes.
 *  2. The application interface, in the order a program uses it: start
 *     and end, starting peers, sending and receiving, waiting, ending and
 *     interrupting, status, callbacks and the main loop, files, process
 *     queries and attaching, the clients of the family's servers, timers.
 *     Each call says what it returns, its errors, the buffers it needs and
 *     its limits.
 *  3. Lower-level and compatibility names that the family's libraries
 *     also export: packets, the queue, the input thread, raw channel I/O,
 *     debug console internals. New programs need none of them.
 * This header is valid C99 and C++.
 */
#ifndef ZELM_H
#define ZELM_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#if defined(ZELM_BUILDING_LIBRARY)
#define ZELM_API __attribute__((visibility("default")))
#else
#define ZELM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ==== 1. Types and constants ============================================= */

/* ---- Message categories ------------------------------------------------ */

enum {
    ZELM_NONE = 0,         /* placeholder, never a valid category */
    ZELM_STATUS_QUERY = 1, /* "STATUS?" */
    ZELM_STATUS = 2,
    ZELM_KILL = 3,
    ZELM_ACCEPT = 4,
    ZELM_REJECT = 5,
    ZELM_INTR = 6,
    ZELM_CMD = 7,
    ZELM_DONE = 8,
    ZELM_BEGIN = 9,
    ZELM_END = 10,
    ZELM_DATA = 11,
    ZELM_ERROR = 12,
    ZELM_SRVR_ERR = 13,
    ZELM_ACK = 14,
    ZELM_INVOKE = 15,
    ZELM_INVOKER = 16,
    ZELM_INVOKERE = 17,
    ZELM_INVOKERN = 18,
    ZELM_NAK = 19,
    ZELM_QUERY_QUERY = 20, /* "QUERY?" */
    ZELM_QUERY = 21,
    ZELM_ENABLE = 22,
    ZELM_DISABLE = 23,
    ZELM_NOTIFY = 24,
    ZELM_ASYNC_ENABLE = 25,
    ZELM_ASYNC_DISABLE = 26,
    ZELM_PING = 27,
    ZELM_STDERR = 28,
    ZELM_FACK = 29,
    ZELM_FNAK = 30,
    ZELM_FOPEN = 31,
    ZELM_FCLOSE = 32,
    ZELM_FREAD = 33,
    ZELM_FWRITE = 34,
    ZELM_FREWIND = 35,
    ZELM_FUNLINK = 36,
    ZELM_QUERYP_QUERY = 37, /* "QUERYP?" */
    ZELM_QUERYP = 38,
    ZELM_ATTACH = 39,
    ZELM_DETACH = 40,
    ZELM_AACK = 41,
    ZELM_ANAK = 42,
    ZELM_DACK = 43,
    ZELM_DNAK = 44,
    ZELM_EACK = 45,
    ZELM_ENAK = 46,
    ZELM_EDONE = 47,
    ZELM_EERROR = 48,
    ZELM_BROADCAST = 49,
    ZELM_FSTAT = 50,
    ZELM_CMD_ACKSENT = 51,
    ZELM_BEGIN_ACKSENT = 52,
    ZELM_END_ACKSENT = 53,
    ZELM_INVOKE_EX = 54,
    ZELM_FEOF = 55,
    ZELM_FSEEK = 56,
    ZELM_FTELL = 57
};

/* Room for the longest category word ("BEGIN_ACKSENT") and its NUL. */
#define ZELM_CATEGORY_WORD_SIZE 14

/* Every packet is smaller than this many bytes, so a buffer of this size
   holds any message text a peer can send, with its NUL. The calls that copy
   a text without a size (zelm_recv_msg, zelm_wait) need it; their _n forms
   take the buffer's size instead. */
#define ZELM_MAX_TEXT_SIZE 999488

/* The largest text one message carries when its two addresses and its
   category word take 26 bytes together (DATA between two addresses of 11
   characters, "12345@host1"); every byte more of them leaves one byte less.
   Longer messages are refused with ZELM_E_TOO_LONG. */
#define ZELM_MAX_BODY_SIZE 999449

/* Status codes, indexing ZelmStatusFlagString. */
enum { ZELM_STATUS_IDLE = 0, ZELM_STATUS_BUSY = 1, ZELM_STATUS_DEAD = 2 };

/* ---- Channel types (ZelmChanType) -------------------------------------- */

enum { CHAN_SOCKET = 0, CHAN_PIPE = 1, CHAN_CONSOLE = 2, CHAN_NONE = 3 };

/* ---- Handle table ------------------------------------------------------ */

enum { ENTRY_FREE = 0, ENTRY_ACTIVE = 1, ENTRY_LOST = 2, ENTRY_DISABLED = 3, ENTRY_INVOKING = 4 };

enum { STREAM_CLOSED = 0, STREAM_IDLE = 1, STREAM_DATA = 2 };

#define ZELM_MAX_ENTRIES 256
#define ZELM_DEFAULT_ENTRIES 40

typedef void (*ZelmCallback)(int handle);

/* One peer. Field order is part of the binary interface. */
typedef struct ZelmEntry {
    int entryState;    /* ENTRY_* */
    char* address;     /* peer address: "pid@host", "dro", or "!" kind address */
    char* fromAddress; /* source address put on packets to this peer */
    int lastCategory;  /* category of the last message received */
    char* lastText;    /* its text, NUL-terminated, or NULL */
    int lastTextLen;
    int fReinvoke;  /* restart the peer on next use after it is lost */
    int fNonVelmor; /* a program outside the tool family */
    int sendState;  /* STREAM_* of the outgoing stream */
    int recvState;  /* STREAM_* of the incoming stream */
    int fMyChild;   /* started by this process */
    char* host;
    char* program;
    char* args;
    FILE* debugFile; /* debug console mode transcript of this peer */
    int fEnabledAt;
    int fWaiting; /* the application waits on this peer */
    ZelmCallback localCallback;
    int fNoGlobalCallback;
    int serialProtocol;
    int invokeMode; /* 0, 1 or 3 for programs outside the family */
    char* workDir;
    int fImmediateIntrKill;
} ZelmEntry;

/* ---- Error codes (ZelmErrorNo) ----------------------------------------- */

enum {
    ZELM_E_NONE = 0,
    ZELM_E_TABLE_FULL = 1,
    ZELM_E_READ_SIZE = 2,
    ZELM_E_PARSE = 3,
    ZELM_E_CATEGORY = 4,
    ZELM_E_READ_PACKET = 5,
    ZELM_E_INITIALIZED = 6,
    ZELM_E_NOT_INITIALIZED = 7,
    ZELM_E_BAD_STATUS = 8,
    ZELM_E_HOSTNAME = 9,
    ZELM_E_DAEMON = 10,
    ZELM_E_INVOKE = 11,
    ZELM_E_KILL = 12,
    ZELM_E_CLOSED = 13,
    ZELM_E_KILLED = 14,
    ZELM_E_NOTHING_TO_INTR = 15,
    ZELM_E_DONE_NOT_IN_CMD = 16,
    ZELM_E_ERROR_NOT_IN_CMD = 17,
    ZELM_E_END_NOT_IN_STREAM = 18,
    ZELM_E_SERVER_BUSY = 19,
    ZELM_E_BEGIN_FIRST = 20,
    ZELM_E_UNEXPECTED_NAK = 21,
    ZELM_E_UNEXPECTED_ACK = 22,
    ZELM_E_DATA_OR_END = 23,
    ZELM_E_UNRECOGNIZED = 24,
    ZELM_E_WRITE = 25,
    ZELM_E_NOT_CHILD = 26,
    ZELM_E_SERVER_NOT_FOUND = 27,
    ZELM_E_UNEXPECTED_QUERY = 28,
    ZELM_E_REINVOKE = 29,
    ZELM_E_UNEXPECTED_STATUS = 30,
    ZELM_E_HANDLE = 31,
    ZELM_E_SOURCE = 32,
    ZELM_E_CANT_SEND = 33,
    ZELM_E_TOO_LONG = 34,
    ZELM_E_MALLOC = 35,
    ZELM_E_END_NA = 36,
    ZELM_E_NOT_IN_STREAM = 37,
    ZELM_E_WAIT_IN_STREAM = 38,
    ZELM_E_NON_VELMOR = 39,
    ZELM_E_DISABLED = 40,
    ZELM_E_STREAM_SOURCE = 41,
    ZELM_E_BUSY = 42,
    ZELM_E_DAEMON_GONE = 43,
    ZELM_E_FOPEN = 44,
    ZELM_E_FCLOSE = 45,
    ZELM_E_FILE_TYPE = 46,
    ZELM_E_FILE_MODE = 47,
    ZELM_E_FILE_HANDLE = 48,
    ZELM_E_BUFFER_SIZE = 49,
    ZELM_E_FILE_CONFLICT = 50,
    ZELM_E_FILE_OPEN = 51,
    ZELM_E_FILE_TABLE_FULL = 52,
    ZELM_E_FREAD = 53,
    ZELM_E_FWRITE = 54,
    ZELM_E_FREWIND = 55,
    ZELM_E_FUNLINK = 56,
    ZELM_E_EOF = 57,
    ZELM_E_FILE_BUFFER = 58,
    ZELM_E_SOCKET = 59,
    ZELM_E_HOST = 60,
    ZELM_E_CONNECT = 61,
    ZELM_E_ADDRESS_FORMAT = 62,
    ZELM_E_QUERY_PROCESSES = 63,
    ZELM_E_NOT_STANDALONE = 64,
    ZELM_E_NOT_ATTACHED = 65,
    ZELM_E_ATTACH = 66,
    ZELM_E_DETACH = 67,
    ZELM_E_SOCKET_VERSION = 68,
    ZELM_E_DRO_COMMAND = 69,
    ZELM_E_BROADCAST = 70,
    ZELM_E_FSTAT = 71,
    ZELM_E_FEOF = 72,
    ZELM_E_FSEEK = 73,
    ZELM_E_FTELL = 74,
    ZELM_E_NEW_HANDLE = 75,
    ZELM_E_COUNT = 76
};

/* The reason of the last failure (ZELM_E_*), the peer table indexed by
   handle, the status words by ZELM_STATUS_*, and the channel type
   (CHAN_*). */
ZELM_API extern int ZelmErrorNo;
ZELM_API extern ZelmEntry ZelmMessage[ZELM_MAX_ENTRIES];
ZELM_API extern const char* ZelmStatusFlagString[3];
ZELM_API extern int ZelmChanType;

/* ==== 2. The application interface ====================================== */

/* ---- Start and end ----------------------------------------------------- */

/* Starts the library with the program's command line and takes its "-dro_"
 * options out of argv (*argc lowered). *handle: the parent's entry, or -1
 * when the parent is the daemon or there is none; argc and handle may be
 * null. Call it first, on the thread that will read the messages. A second
 * call returns 1 and the same handle. Errors: 6 the channel cannot be set
 * up, 9 no host name, 35 no memory, 1 no free entry. */
ZELM_API int zelm_init(int* argc, char** argv, int* handle);
/* Shutdown: tells the daemon and ends the process with status 0. Returns
 * (1) only when the library was not initialised. */
ZELM_API int zelm_deinit(void);
/* The channel to the daemon (CHAN_*), and whether stream records go as
 * text (-dro_asciionly or -dro_debug) instead of packed. */
ZELM_API int zelm_chan_type(void);
ZELM_API int zelm_if_asciionly(void);
/* ZelmErrorNo, and its sentence ("Unknown error code." outside 0..75). */
ZELM_API int zelm_get_error_no(void);
ZELM_API const char* zelm_get_error_message(int code);
/* Category words and codes: "CMD" <-> ZELM_CMD. `word` holds
 * ZELM_CATEGORY_WORD_SIZE bytes; 0 for an unknown word or code. */
ZELM_API int zelm_util_category_to_int(const char* word, int* code);
ZELM_API int zelm_util_int_to_category(int code, char* word);

/* ---- Starting peers ---------------------------------------------------- */

/* zelm_invoke asks the daemon to start `program` (found on its --path) with
 * `args` (one string or NULL) in `workDir` (NULL: the caller's directory)
 * and waits for the answer: *handle is the new peer's entry and its
 * address is in ZelmMessage[*handle].address. `host` NULL for the daemon's
 * own host. With fReinvoke 1 a lost peer is started again when next sent
 * to. zelm_invoke_ex returns once the request is sent and
 * zelm_wait_until_invoked waits for its answer. A program outside the
 * family (zelm_invoke_nonvelmor_program) gets DATA as lines on its standard
 * input and its output back as DATA: invokeMode 0 standard output, 1 with
 * standard error, 3 discarded; it takes only DATA, KILL and INTR. Errors:
 * 11 refused (the daemon's reason in errText: give it room for a line of
 * text, or NULL) or a bad invokeMode, 10 not an address in the answer, 1
 * no free entry, 43 the daemon went away, 33 not the zelm_init thread. */
ZELM_API int zelm_invoke(int* handle, const char* program, const char* host, const char* args,
                         int fReinvoke, char* errText, const char* workDir);
ZELM_API int zelm_invoke_ex(int* handle, const char* program, const char* host, const char* args,
                            int fReinvoke, char* errText, const char* workDir);
ZELM_API int zelm_invoke_nonvelmor_program(int* handle, const char* program, const char* host,
                                           const char* args, int fReinvoke, char* errText,
                                           int invokeMode, const char* workDir);
ZELM_API int zelm_wait_until_invoked(int handle, char* errText);

/* ---- Sending and receiving --------------------------------------------- */

/* Sends `category` with `text` to a peer; a length of 0 takes the text's
 * own length. CMD, BEGIN and END wait for the peer's ACK (42 for NAK
 * "BUSY", 13 when the peer ends meanwhile); DATA inside a stream (after
 * BEGIN) is a record, packed with others; DONE and ERROR answer a CMD and
 * make the program IDLE. A packet must stay below ZELM_MAX_TEXT_SIZE bytes
 * with its addresses (ZELM_MAX_BODY_SIZE for the text), else 34. Errors:
 * 31 no active peer, 39 a category a program outside the family does not
 * take, 43 the daemon went away, 33 a waiting send off the zelm_init
 * thread. zelm_send_msg_as puts `from` on the packet as its source.
 *
 * A peer that ends: DATA and INTR are not acknowledged, and stream records
 * wait packed for their packet, so their 1 says only that they were sent
 * (or packed). The daemon reports the end (SRVR_ERR) as soon as it sees
 * it; once the report has arrived here, read or not, every send to the
 * peer fails at once with 13, as END does, and the entry is freed (started
 * with fReinvoke: lost, and the next send starts it again). Sends between
 * the end and the report's arrival return 1 and are lost: mostly the
 * packets of one round trip through the daemon, more when the daemon held
 * data the peer had stopped reading. END, which waits for the ACK, tells
 * for sure. A KILL is sent all the same and takes the report as its
 * answer. */
ZELM_API int zelm_send_msg(int handle, int category, const char* text, int length);
ZELM_API int zelm_send_msg_as(const char* from, int handle, int category, const char* text,
                              int length);
/* zelm_recv_msg copies the last text whole: `text` must hold
   ZELM_MAX_TEXT_SIZE bytes. zelm_recv_msg_n copies into `size` bytes and
   fails with ZELM_E_TOO_LONG (leaving the text in the entry) when it does
   not fit. */
ZELM_API int zelm_recv_msg(int handle, int* category, char* text);
ZELM_API int zelm_recv_msg_n(int handle, int* category, char* text, int size);
ZELM_API int zelm_read_data(int handle, int* category, char* buffer, int* length);
ZELM_API int zelm_read_data_n(int handle, int* category, char* buffer, int size, int* length);
/* zelm_read_data copies a record whole (up to ZELM_MAX_TEXT_SIZE bytes).
   zelm_read_data_n (records of the stream as zelm_read_data takes them,
   also those left after END) and zelm_recv_data refuse a record of `size`
   (maxLength) bytes or more with ZELM_E_TOO_LONG, the record staying for a
   larger buffer, and cut the END text to fit. */
ZELM_API int zelm_recv_data(int handle, int* category, char* buffer, int maxLength, int* length);

/* ---- Waiting ----------------------------------------------------------- */

/* Waits for the peer's next DATA, DONE, ERROR, SRVR_ERR (the peer ended),
 * CMD, BEGIN, KILL or INTR; other peers' messages meanwhile are queued for
 * the callbacks. `text` must hold ZELM_MAX_TEXT_SIZE bytes. A disabled
 * program, or debug console mode unless ignoreDebug is 1, returns at once
 * with disabledCategory and an empty text. Errors: 13 the peer is gone, 4
 * another category came, 43 the daemon went away, 33 not the zelm_init
 * thread. */
ZELM_API int zelm_wait(int handle, int* category, char* text, int* length, int disabledCategory,
                       int ignoreDebug);
/* zelm_wait into a buffer of `size` bytes. When the text and its NUL do not
   fit, nothing but an empty text is written, *category and *length tell
   what came, the result is 0 with ZELM_E_TOO_LONG, and the text stays in
   the entry for zelm_recv_msg_n with a larger buffer. A peer's text can be
   up to ZELM_MAX_TEXT_SIZE bytes: use this form (or a buffer that large)
   wherever a peer chooses the text. An entry whose peer is already gone
   fails at once with ZELM_E_CLOSED. */
ZELM_API int zelm_wait_n(int handle, int* category, char* text, int size, int* length,
                         int disabledCategory, int ignoreDebug);

/* ---- Ending and interrupting ------------------------------------------- */

/* Sends KILL and waits until the peer has ended (its entry is then free) or
 * refused. The daemon passes KILL on only from the peer's invoker, and a
 * process ends only on a KILL from its parent or the daemon: a refused KILL
 * is answered with NAK ("KILL refused: ..."), never with SRVR_ERR, and
 * zelm_kill returns at once with 12, the peer living on in the table. (A
 * program whose library waits for nothing but SRVR_ERR after KILL would
 * wait for ever.) A lost peer's entry is freed without a message. Errors
 * also 31 no such peer, 43 the daemon went away. To interrupt instead:
 * zelm_send_msg(handle, ZELM_INTR, text, 0). */
ZELM_API int zelm_kill(int handle);

/* ---- Status ------------------------------------------------------------ */

/* Asks the peer STATUS? and waits: *status ZELM_STATUS_IDLE, _BUSY or _DEAD
 * (it ended; its last words in `text`), `text` the rest of the answer,
 * copied whole (a family program's status text stays below 5800 bytes,
 * any peer's below ZELM_MAX_TEXT_SIZE). While the program streams to the
 * peer the answer is BUSY "sending data" without asking. Errors: 13 the
 * entry is free, 10 no status word, 43 the daemon went away.
 * zelm_util_status_string_to_code: "IDLE" -> 0 ... (8 for another word). */
ZELM_API int zelm_query_status(int handle, int* status, char* text);
ZELM_API int zelm_util_status_string_to_code(const char* word, int* code);
/* The program's own status, answered to STATUS? (code 0..2; the text is
 * kept up to 5799 characters; 8 for a code above 3). */
ZELM_API int zelm_set_status(int code, const char* text);

/* ---- Callbacks and the main loop --------------------------------------- */

/* The callback for messages from every peer, and one for a single peer
 * that runs after it (alone with noGlobal 1). A callback gets the peer's
 * handle; the message is in its entry (lastCategory, lastText,
 * lastTextLen) and zelm_recv_msg_n copies it. Ordinary messages reach the
 * callbacks on the zelm_init thread, KILL and INTR on the input thread. */
ZELM_API int zelm_set_callback(ZelmCallback callback);
ZELM_API int zelm_set_local_callback(int handle, ZelmCallback callback, int noGlobal);
/* The serving loop: reports IDLE to the daemon, then reads and dispatches
 * messages for ever. It ends the process (KILL, zelm_deinit from a
 * callback, or the daemon's end) and returns 0 only when there is no
 * channel to serve or the report cannot be sent. VLMainLoop and
 * VLMainLoopEx are the same loop; VLnvtAccept sends only the report. */
ZELM_API int VLnvtAccept(void);
ZELM_API int VLnvtMainLoop(void);
ZELM_API int VLMainLoop(void);
ZELM_API int VLMainLoopEx(void);

/* ---- Files --------------------------------------------------------------
 * Remote files live where the daemon runs and are reached through its file
 * service. zelm_dro_* work on handles 0..29 of the daemon request table;
 * the buffered zelm_fileR_* streams and the zelm_f* calls use a FILE
 * pointer that is a real stream for a local file and carries the value
 * 1..30 for a remote one. A zelm_f* call is remote when the process talks
 * to its daemon over a socket (CHAN_SOCKET) and `local` is 0; on any other
 * channel every call is local. Modes for zelm_fopen and zelm_fileR_fopen:
 * 0 write, 1 read, 3 append; for zelm_dro_fopen: 1 READ, 2 WRITE,
 * 3 APPEND, types 1 TEXT, 2 BINARY. A line from zelm_readlineP stays
 * valid until the next call that reads a line; it is the library's. */
/* The unified interface. zelm_stat's kind: 1 directory, 2 regular file,
 * 0 anything else. */
ZELM_API int zelm_fopen(FILE** stream, const char* path, int mode, int type, int local);
ZELM_API FILE* zelm_file_fopen(const char* path, const char* mode, int local);
ZELM_API int zelm_fclose(FILE* stream, int local);
ZELM_API int zelm_file_fclose(FILE* stream, int local);
ZELM_API int zelm_feof(FILE* stream, int local);
ZELM_API int zelm_fread(FILE* stream, int size, int count, void* buffer, int local);
ZELM_API int zelm_fwrite(FILE* stream, int size, int count, const void* data, int local);
ZELM_API int zelm_fseek(FILE* stream, long offset, int origin, int local);
ZELM_API long zelm_ftell(FILE* stream, int local);
ZELM_API int zelm_rewind(FILE* stream, int local);
ZELM_API int zelm_unlink(const char* path, int local);
ZELM_API int zelm_file_unlink(const char* path, int local);
ZELM_API int zelm_stat(const char* path, int* kind, int local);
ZELM_API int zelm_fputs(FILE* stream, const char* text, int local);
ZELM_API int zelm_fprintf(FILE* stream, int local, const char* format, ...);
ZELM_API int zelm_fscanf(FILE* stream, int local, const char* format, ...);
ZELM_API char* zelm_fgets(FILE* stream, char* buffer, int size, int local);
/* `buffer` holds the longest line and its NUL. */
ZELM_API int zelm_readline(FILE* stream, char* buffer, int local);
ZELM_API int zelm_readlineP(FILE* stream, char** line, int local);
ZELM_API int zelm_writeline(FILE* stream, int newline, const char* text, int local);
/* Changes the working directory on a pipe or console channel; on a socket
 * channel does nothing and returns 0. */
ZELM_API int zelm_chdir(const char* path);
/* Buffered remote streams (16384-byte buffer each). `text` is 1 for TEXT,
 * 0 for BINARY. */
ZELM_API int zelm_fileR_fopen(FILE** stream, const char* path, int mode, int text);
ZELM_API int zelm_fileR_fclose(FILE* stream);
ZELM_API int zelm_fileR_fread(FILE* stream, int size, int count, void* buffer);
ZELM_API int zelm_fileR_fwrite(FILE* stream, int size, int count, const void* data);
ZELM_API int zelm_fileR_feof(FILE* stream);
ZELM_API int zelm_fileR_fseek(FILE* stream, long offset, int origin);
ZELM_API long zelm_fileR_ftell(FILE* stream);
ZELM_API int zelm_fileR_rewind(FILE* stream);
ZELM_API int zelm_fileR_readline(FILE* stream, char* buffer);
ZELM_API int zelm_fileR_readlineP(FILE* stream);
ZELM_API int zelm_fileR_writeline(FILE* stream, int newline, const char* text);
ZELM_API int zelm_fileR_fscanf(FILE* stream, int local, const char* conversion, void* target);
ZELM_API int zelm_fileR_unlink(const char* path);
ZELM_API int zelm_fileR_stat(const char* path, int* kind);
ZELM_API int zelm_fileR_find_remote_file_entry_by_fp(FILE* stream, int* index);
ZELM_API int zelm_fileR_find_remote_file_entry_by_handle(int handle, int* index);
ZELM_API int zelm_dro_fopen(int* handle, const char* path, int mode, int type);
ZELM_API int zelm_dro_fclose(int handle);
ZELM_API int zelm_dro_fread(void* buffer, int size, int count, int handle);
ZELM_API int zelm_dro_fwrite(const void* data, int size, int count, int handle);
ZELM_API int zelm_dro_feof(int handle);
/* 0 on success, 1 on failure. */
ZELM_API int zelm_dro_fseek(int handle, int offset, int origin, int* position);
ZELM_API int zelm_dro_ftell(int handle);
ZELM_API int zelm_dro_frewind(int handle);
ZELM_API int zelm_dro_funlink(const char* path);
ZELM_API int zelm_dro_fstat(const char* path, int* value);

/* ---- Process queries and attaching ------------------------------------- */
/* Which processes a daemon runs: "program address status pid" records
   (the third word is the process's status word). The result points into
   the library's reply slot and stays valid until the next exchange with a
   daemon. zelm_query_pg_process asks the own daemon (error 64 without a
   daemon channel, 43 when the daemon went away); the _by_name and _by_addr
   forms ask the daemon at "pid@host" or "pid@host#port" over a connection
   of their own (port: "#port", else zelm_sock_pmdro_port), selector 0
   FirstProcess, 1 AllProcess, 2 FirstPzelm (family programs), 3 AllPzelm.
   Errors: 62 no "@", 63 refused or no answer (another selector too), 59-61
   the socket. A null or empty name asks for every program.
   zelm_get_query_result writes each word into a buffer of at least
   ZELM_QUERY_WORD_SIZE bytes, cutting a longer word; the _n form takes the
   size of its three buffers instead. */
#define ZELM_QUERY_WORD_SIZE 80
ZELM_API int zelm_query_process_by_name(const char* droAddress, const char* name, int selector,
                                        char** result);
ZELM_API int zelm_query_process_by_addr(const char* droAddress, const char* address, int selector,
                                        char** result);
ZELM_API int zelm_query_pg_process(char** result);
ZELM_API int zelm_prep_query_result(char* result, char** cursor);
ZELM_API int zelm_get_query_result(char** cursor, char* name, char* address, char* word3,
                                   int* number);
ZELM_API int zelm_get_query_result_n(char** cursor, char* name, char* address, char* word3,
                                     int size, int* number);

/* Attaching: a process started by hand (console or no channel) joins the
   daemon at the host of droAddress ("pid@host") on `port`; word1 and word2
   are the ATTACH words (vldaemon: the program name, and its token or "-").
   Only an AACK attaches; 64 when already under a daemon, 62 no "@", 66
   refused or unanswered, 59-61 the socket. Detaching leaves the daemon:
   every peer's entry is freed and the process goes on in debug console
   mode, typed lines read from its standard input (at the end of that
   input reads fail with 43); 65 when not under a daemon, 67 refused, 43
   when the daemon went away meanwhile. zelm_connect_process makes an entry
   for a process that the program did not start (hostAddress "pid@host" or
   NULL for this host); 0 without error when hostAddress has no "@". */
ZELM_API int zelm_attach_process_to_dro(const char* word1, const char* word2,
                                        const char* droAddress, int port);
ZELM_API int zelm_detach_process_from_dro(void);
ZELM_API int zelm_connect_process(int* handle, const char* program, const char* address,
                                  const char* hostAddress);

/* ---- Clients of the family's servers ----------------------------------- */
/* ---- Graphics server client ---------------------------------------------
 * One graphics server ("dadodav") per process, started through the daemon.
 * Results are 1 for success and 0 for failure; the reason is left in
 * ZelmGraphicsErrorNo (ZELM_GE_*), and for ZELM_GE_MESSAGE also in
 * ZelmErrorNo. zelm_graphics_get_error_message gives its text (the core
 * message of ZelmErrorNo for ZELM_GE_MESSAGE, "" for unknown numbers).
 *
 * Data protocol: zelm_graphics_begin_data opens a stream; then identify,
 * mode, and any number of groups: mgbegin, the declarations (caption,
 * swpvar, swptol, auxvar, uname with its mnames, each mname with its
 * fnames, grid_topology_length), rows (zelm_graphics_data) and mgend; then
 * zelm_graphics_end_data. The declaration and row calls return nothing:
 * an error is sticky, so every later call does nothing until the next
 * begin, and end_data closes such a stream with END "DATA_ERROR". Command
 * texts stay below ZELM_GRAPHICS_COMMAND_SIZE bytes, window names of close,
 * clear, minimize and restore below ZELM_GRAPHICS_WINDOW_COMMAND_SIZE with
 * their keyword; longer texts are refused (ZELM_GE_MESSAGE with
 * ZELM_E_TOO_LONG), never cut.
 *
 * Keyword indexes: mode 0 SWEEP, 1 TUNE, 2 OPT, 3 PERF, 4 SENS, 5 PROBE;
 * dataType 0 TYPE_CHAR (char*), 1 TYPE_INT (int*), 2 TYPE_FLOAT (float*),
 * 3 TYPE_DOUBLE (double*); dataForm 0 FORM_CHAR, 1 FORM_INT, 2 FORM_FLOAT,
 * 3 FORM_EXPONENTIAL; meas 0 MEAS_MACRO, 1 MEAS_SPECTRUM, 2 MEAS_SCALAR,
 * 3 MEAS_COMPLEX1OHM, 4 MEAS_COMPLEX, 5 MEAS_COMPLEXUSER, 6 MEAS_VSPECTRUM.
 * An index outside its table is sent as the table's UNKNOWN word. */
#define ZELM_GRAPHICS_COMMAND_SIZE 5800
#define ZELM_GRAPHICS_WINDOW_COMMAND_SIZE 80

enum {
    ZELM_GE_NONE = 0,             /* "No Error" */
    ZELM_GE_MESSAGE = 1,          /* a message-layer call failed (ZelmErrorNo) */
    ZELM_GE_NO_BEGIN = 2,         /* "No begin has been sent" */
    ZELM_GE_NO_GROUP = 3,         /* "No begin mg has been sent" */
    ZELM_GE_SCALARS = 4,          /* "Insufficient number of scalars" */
    ZELM_GE_TYPE = 5,             /* "Data type does not match" */
    ZELM_GE_NOT_SENDING = 6,      /* "Not sending data, end not apply" */
    ZELM_GE_INVOKED = 7,          /* "Already invoked the Graphics Server" */
    ZELM_GE_NOTHING_TO_KILL = 8,  /* "No Graphics Server to kill" */
    ZELM_GE_BEGIN = 9,            /* "Can not send BEGIN to Graphics Server" */
    ZELM_GE_MORE_MNAMES = 10,     /* "Need more calls to zelm_graphs_mname" */
    ZELM_GE_TOO_MANY_MNAMES = 11, /* "Too many calls to  zelm_graphics_mname" */
    ZELM_GE_MORE_FNAMES = 12,     /* "Need more calls to zelm_graphics_fname" */
    ZELM_GE_TOO_MANY_FNAMES = 13, /* "Too many calls to zelm_graphics_fname" */
    ZELM_GE_BENCH_NULL = 14,      /* "BenchId should not be NULL" */
    ZELM_GE_UNAME_NULL = 15,      /* "Uname can should not be NULL" */
    ZELM_GE_UNAME_BENCH = 16,     /* "Uname does not match current benchId" */
    ZELM_GE_SWPNAME_NULL = 17,    /* "SwpName should not be NULL" */
    ZELM_GE_UNAME_FORMAT = 18,    /* "Uname format should be benchId\mName" */
    ZELM_GE_CHDIR = 19,           /* "Cannot send a change directory command",
                                     or the server's refusal of a directory, or
                                     a file of a stream it could not write */
    ZELM_GE_SIZE = 20,            /* "The graphics data size(int) is longer then 6 digits" */
    ZELM_GE_MALLOC = 21,          /* "Malloc failed", or the server's refusal of
                                     a stream past its memory limit */
    ZELM_GE_COUNT = 22
};

ZELM_API extern int ZelmGraphicsErrorNo;

/* Starts the server (ZELM_GE_INVOKED while one runs; ZELM_GE_MESSAGE when
 * the daemon refuses) and kills it (ZELM_GE_NOTHING_TO_KILL without one). */
ZELM_API int zelm_graphics_invoke(void);
ZELM_API int zelm_graphics_kill(void);
/* The server's handle, -1 before the first start. */
ZELM_API int zelm_graphics_get_handle(void);
/* Where the server writes its plots: "CHDIR path" as DATA. A failed send
 * gives ZELM_GE_CHDIR. A directory the server cannot use is reported back:
 * the next call that hears from the server (a window command, begin_data,
 * at the latest end_data) fails with ZELM_GE_CHDIR and the text "The
 * Graphics Server cannot change directory to PATH: REASON"; begin_data
 * then leaves the stream open with that error sticky. */
ZELM_API int zelm_graphics_chdir(const char* path);

/* Window commands: CMD to `handle`, whatever the stream's state. A null or
 * empty name means every window for close, clear, minimize and restore;
 * load needs a name. zelm_graphics_open sends GRAPHICS_OPEN and, with a
 * reply buffer, waits for the server's answer and copies its text (the
 * names of the open windows) whole: the buffer must hold
 * ZELM_MAX_TEXT_SIZE bytes. zelm_graphics_open_n copies into `size` bytes
 * and leaves "" when the text does not fit. Both return 1 once the command
 * was sent. */
ZELM_API int zelm_graphics_save(int handle, const char* name);
ZELM_API int zelm_graphics_load(int handle, const char* name);
ZELM_API int zelm_graphics_open(int handle, char* reply);
ZELM_API int zelm_graphics_open_n(int handle, char* reply, int size);
ZELM_API int zelm_graphics_open_test_only(void);
ZELM_API int zelm_graphics_close(int handle, const char* name);
ZELM_API int zelm_graphics_clear(int handle, const char* name);
ZELM_API int zelm_graphics_minimize(int handle, const char* name);
ZELM_API int zelm_graphics_restore(int handle, const char* name);

/* The data protocol. A uname is "benchId\mName" whose bench part matches
 * the identified bench id (letters in any case). uname announces
 * mnameCount mnames, each mname fnameCount fnames; rows are taken only
 * when every announced name was given. */
ZELM_API void zelm_graphics_identify(const char* benchId);
ZELM_API void zelm_graphics_mode(int mode);
ZELM_API void zelm_graphics_mgbegin(void);
ZELM_API void zelm_graphics_caption(const char* text);
ZELM_API void zelm_graphics_swpvar(const char* swpName, const char* text, int value1, int dataType,
                                   int dataForm, int value2);
ZELM_API void zelm_graphics_swptol(const char* name, double a, double b);
ZELM_API void zelm_graphics_auxvar(const char* name1, const char* name2, double a, double b);
ZELM_API void zelm_graphics_uname(const char* uname, const char* text2, const char* text3,
                                  int mnameCount);
ZELM_API void zelm_graphics_mname(const char* name, int meas, int fnameCount);
ZELM_API void zelm_graphics_fname(const char* name, const char* text2, int dataType, int dataForm,
                                  int value);
ZELM_API void zelm_graphics_grid_topology_length(int length);
ZELM_API void zelm_graphics_mgend(void);
ZELM_API const char* zelm_graphics_get_error_message(void);

/* Opens the stream (ZELM_GE_BEGIN in the wrong state; a busy server is
 * asked again each second) and clears both error numbers. */
ZELM_API int zelm_graphics_begin_data(void);
/* One row: `values` holds one pointer per declared column (swpvar and
 * fname, in order), pointing at a value of the column's type; a null array
 * or element is an absent value. Sent as text with -dro_asciionly or
 * -dro_debug, packed binary otherwise (absent: NaN for floats and doubles,
 * INT_MIN for integers, "" for texts). A row of more than ZELM_MAX_TEXT_SIZE
 * bytes gives ZELM_GE_SIZE. */
ZELM_API void zelm_graphics_data(void** values);
/* Closes the stream: 1 when END went out and no error was pending. A clean
 * stream may end only after its last mgend (ZELM_GE_NO_BEGIN). What the
 * server reports of the stream makes it fail like a refused directory
 * (zelm_graphics_chdir), or the next call that hears from the server: a
 * stream that would pass the server's memory limit (the rest of it is not
 * read) with ZELM_GE_MALLOC and the text "The Graphics Server refused the
 * rest of the stream: REASON"; a file it could not write with
 * ZELM_GE_CHDIR and "The Graphics Server cannot write into DIRECTORY:
 * REASON". */
ZELM_API int zelm_graphics_end_data(void);
/* The quiet NaN that marks an absent float or double. */
ZELM_API double zelm_graphics_nan(void);

/* ---- Status server client -------------------------------------------
 * The status server ("corvanesess") shows warning, progress and
 * information messages grouped in sessions. Only open_session, display_de
 * and get_zelmhandle find the server (among this process's peers, then
 * among the daemon's processes) or start it; the other calls send to the
 * handle as it is and fail with ZELM_E_HANDLE before it is known. Results
 * are non-zero when the message was sent; the reason of a failure is in
 * ZelmErrorNo. All messages are DATA except sync, a CMD: 1 when the server
 * answered DONE.
 *
 * Session numbers are unique within the process and consecutive; there is
 * no limit on the number of sessions. display_de's kind: 0 warning,
 * 1 progress, 2 information (other kinds send nothing and return 0); null
 * texts are sent as empty ones. A command of ZELM_STATUS_COMMAND_SIZE
 * bytes or more is refused with ZELM_E_TOO_LONG. When no server can be
 * found or started, display_de prints `text` on standard error. */
#define ZELM_STATUS_COMMAND_SIZE 5800
enum { ZELM_STATUS_WARNING = 0, ZELM_STATUS_PROGRESS = 1, ZELM_STATUS_INFO = 2 };

ZELM_API int zelm_status_open_session(void);
ZELM_API int zelm_status_display_de(int session, int kind, const char* text, const char* text2,
                                    const char* text3);
ZELM_API int zelm_status_clear_de(int number);
ZELM_API int zelm_status_show_session(int session);
ZELM_API int zelm_status_close_session(int session);
ZELM_API int zelm_status_map(void);
ZELM_API int zelm_status_unmap(void);
ZELM_API int zelm_status_map_to_front(int on);
ZELM_API int zelm_status_sync(void);
/* The server's handle, found or started when not known yet; -1 when that
 * fails. */
ZELM_API int zelm_status_get_zelmhandle(void);

/* ---- Network analyzer server client ---------------------------------------
 * The network analyzer server ("vlnwa") writes one-port (.s1p) and
 * two-port (.s2p) Touchstone files into its working directory. Results
 * are 1 for success and 0 for failure with the reason in ZelmNwaErrorNo
 * (ZELM_NE_*; for ZELM_NE_MESSAGE also in ZelmErrorNo).
 * zelm_nwa_get_error_message gives its text ("" for unknown numbers).
 *
 * s1p, s2p, kill and get_version first ask whether the server lives: a
 * server never started, killed or dead is not sent to (ZELM_NE_UNAVAILABLE)
 * until the next invoke; a status question that fails leaves 5, 6 or 7 and
 * the request goes on. chdir before invoke only remembers the directory;
 * every newly started server is sent the remembered one. s1p and s2p wait
 * for the answer: DONE 1, ERROR ZELM_NE_DATA_FILE, the server's end
 * ZELM_NE_SERVER. get_version sends TITLE without waiting for the answer. */
enum {
    ZELM_NE_NONE = 0,        /* "No error (nwa)" */
    ZELM_NE_MESSAGE = 1,     /* a message-layer call failed (ZelmErrorNo) */
    ZELM_NE_UNAVAILABLE = 2, /* "The Network Analyzer server is unavailable" */
    ZELM_NE_DATA_FILE = 3,   /* "Network Analyzer server read/write error on data file" */
    ZELM_NE_SERVER = 4,      /* "Network Analyzer server error" */
    ZELM_NE_CLOSED = 5,      /* "The Network Analyzer server connection has been closed" */
    ZELM_NE_DISABLED = 6,    /* "The Network Analyzer server has been disabled" */
    ZELM_NE_HANDLE = 7,      /* "Invalid message handle for the Network Analyzer server" */
    ZELM_NE_MALLOC = 8       /* "Cannot allocate sufficient memory (nwa)" */
};
/* zelm_nwa_query_status's states. Result 1 (error 0), except for
 * ZELM_NWA_UNKNOWN: 0 with error 5, 6 or 7. */
enum { ZELM_NWA_RUNNING = 0, ZELM_NWA_DEAD = 1, ZELM_NWA_NOT_STARTED = 2, ZELM_NWA_UNKNOWN = 3 };

ZELM_API extern int ZelmNwaErrorNo;

ZELM_API int zelm_nwa_invoke(void);
ZELM_API int zelm_nwa_kill(void);
ZELM_API int zelm_nwa_query_status(int* state);
ZELM_API int zelm_nwa_chdir(const char* path);
ZELM_API int zelm_nwa_s1p(const char* path);
ZELM_API int zelm_nwa_s2p(const char* path);
ZELM_API int zelm_nwa_get_version(void);
ZELM_API const char* zelm_nwa_get_error_message(void);

/* ---- Display and dataset server clients ------------------------------------
 * The display server ("corvanedds") opens windows and files. Datasets are
 * served by the display server itself, or by the separate dataset server
 * ("corvanedss") when the environment variable USE_DATASET_SERVER begins
 * with y, Y or a digit 1 to 9 (read once per process).
 * zelm_dds_invoke and zelm_dataset_invoke return the server's handle
 * (found among this process's peers or started), or -1; the window
 * commands are CMDs to `handle`: 1 when sent, else 0 with ZelmErrorNo. */
ZELM_API int zelm_dds_invoke(void);
ZELM_API int zelm_dds_new_win(int handle);
ZELM_API int zelm_dds_close(int handle);
ZELM_API int zelm_dds_open(int handle, const char* file);
ZELM_API int zelm_dataset_is_merged(void);
ZELM_API int zelm_dataset_invoke(void);

/* ---- Help server client and launchers ---------------------------------------
 * The help server ("corvanehelp") opens books and topics of the family's
 * documentation, and URLs. ZelmHelpErrorNo indexes ZelmHelpErrorMessage
 * (ZELM_HELP_ERROR_COUNT texts; "No error" at the start); the client sets
 * 0 (no start), 2, 7 (empty book) and 13 (kill failed). Otherwise results
 * are 1 when sent, 0 with the reason in ZelmErrorNo; request texts of
 * ZELM_HELP_MESSAGE_SIZE bytes or more are refused with ZELM_E_TOO_LONG.
 *
 * zelm_help_open asks for a book ("book!NULL!1") or one of its topics
 * ("book!topic!2") and waits for the answer. *attention becomes 1 when
 * `message` holds something to show: the viewer is busy (VIEWER_BUSY), the
 * server could not be restarted (a dead server is restarted once; once it
 * answers again the flag is 0), the viewer answered with a text (result 1)
 * or an error (result 0). The
 * message buffer holds ZELM_HELP_MESSAGE_SIZE bytes; zelm_help_open_n
 * takes its size. Longer answers are cut to fit. */
#define ZELM_HELP_MESSAGE_SIZE 5800
#define ZELM_HELP_ERROR_COUNT 17

ZELM_API extern int ZelmHelpErrorNo;
ZELM_API extern const char* const ZelmHelpErrorMessage[ZELM_HELP_ERROR_COUNT];
/* The help server's handle, -1 while there is none. */
ZELM_API extern int VlhelpMessageHandle;

/* Starts the server when it does not run, then sends it "Invoke". */
ZELM_API int zelm_help_invoke(void);
ZELM_API int zelm_help_get_handle(void);
/* 1 without a server or once killed; 0 with error 13. */
ZELM_API int zelm_help_kill(void);
ZELM_API int zelm_help_get_version(void);
ZELM_API int zelm_help_open_url(const char* url);
ZELM_API int zelm_help_weblinked_error(const char* text);
ZELM_API int zelm_help_open(const char* book, const char* topic, int* attention, char* message);
ZELM_API int zelm_help_open_n(const char* book, const char* topic, int* attention, char* message,
                              int size);
/* zelm_help_open with the topic "Manuals". */
ZELM_API int zelm_help_manual(const char* book, int* attention, char* message);
/* "" for a number outside the table. */
ZELM_API const char* zelm_help_get_error_message(void);
/* The formatted text (cut to 511 characters) in a block the caller frees
 * with free(); NULL when there is no memory. */
ZELM_API char* zelm_help_get_error_solved_message(const char* fmt, ...);

/* Launchers of programs the library only starts: the handle of the
 * running program (started once, found again while it lives), or 0 when it
 * cannot be started; -1 for zelm_instrument_invoke_old, which shares the
 * instrument server's handle with zelm_instrument_invoke. */
ZELM_API int zelm_dftool_invoke(void);
ZELM_API int zelm_instrument_invoke(void);
ZELM_API int zelm_instrument_invoke_old(void);

/* ---- Timers ----------------------------------------------------------------
 * Wall-clock time in seconds and microseconds (millisecond resolution) and
 * processor time in seconds, since the start mark or the last mark. */
ZELM_API int zelm_start_time(void);
ZELM_API int zelm_elapsed_time(int* seconds, int* microseconds);
ZELM_API int zelm_total_time(int* seconds, int* microseconds);
ZELM_API int zelm_start_cpu_time(void);
ZELM_API int zelm_elapsed_cpu_time(double* seconds);
ZELM_API int zelm_total_cpu_time(double* seconds);

/* ==== 3. Lower-level and compatibility names ============================ *
 * Exported for the family's existing programs and libraries. New programs
 * use the calls above; these give no more than those do, and some only
 * make sense inside the library. */
/* ---- Options ----------------------------------------------------------- */

/* One row of ZelmArgs: a flag (0/1) or a pointer to the owned value string. */
typedef struct ZelmArg {
    char name[256];
    int64_t value;
} ZelmArg;

/* Rows of ZelmArgs, in order. */
enum {
    ZELM_ARG_ASCIIONLY = 0, /* "-dro_asciionly" */
    ZELM_ARG_DEBUG,         /* "-dro_debug" */
    ZELM_ARG_DISABLE,       /* "-dro_disable" program */
    ZELM_ARG_ENABLE,        /* "-dro_enable" program address */
    ZELM_ARG_NOHEADER,      /* "-dro_noheader" */
    ZELM_ARG_OUTFILE,       /* "-dro_outfile" file */
    ZELM_ARG_PARENTID,      /* "-dro_parentid" address */
    ZELM_ARG_PARENTNAME,    /* "-dro_parentname" program */
    ZELM_ARG_DISPLAY,       /* "-dro_display" value */
    ZELM_ARG_SOCKFD,        /* "-dro_sockfd" descriptor */
    ZELM_ARG_NOCHAN,        /* "-dro_nochan" */
    ZELM_ARG_SLEEP,         /* "-dro_sleep" seconds */
    ZELM_ARG_STDERR,        /* "-dro_stderr" */
    ZELM_ARG_CHANNELS,      /* "-dro_channels" count */
    ZELM_ARG_COUNT
};

/* The string value of an option row, or NULL while it is unset. */
#define ZELM_ARG_STRING(row) ((const char*)(intptr_t)ZelmArgs[(row)].value)
/* Globals of the start-up and the input thread. */
ZELM_API extern ZelmArg ZelmArgs[ZELM_ARG_COUNT];
ZELM_API extern int ZelmChanMode;
ZELM_API extern int ZelmSleepSecond;
ZELM_API extern int ZelmIntrSignal;
ZELM_API extern int MultipleIntr;
ZELM_API extern int ZelmRecvedDroStatusIdle;
ZELM_API extern int ZelmSigusr1Caught;
ZELM_API extern int ZelmSigusr1Count;
ZELM_API extern int ZelmWinAddInput;
ZELM_API extern int IfDetachProtocol;

/* ---- Start-up and utilities -------------------------------------------- */
ZELM_API int zelm_num_chan(int n);
ZELM_API int zelm_get_chan_mode(void);
ZELM_API int zelm_init_zelm_line(void);
ZELM_API int zelm_util_compress_args(char** argv, int index, int* argc, int count);
ZELM_API int zelm_util_strcpy(char** field, const char* src);
ZELM_API int zelm_util_strlen(const char* s);
ZELM_API int zelm_util_sleep(int seconds, int milliseconds);
ZELM_API int zelm_sleep(int seconds, int milliseconds);
ZELM_API void zelm_util_sigaction(int handle);

/* ---- Handle table ------------------------------------------------------ */

ZELM_API int zelmP_get_new_zelmHandle(int* handle);
ZELM_API int zelmP_find_entry_exact(const char* address, int exact);
ZELM_API int zelmP_is_connected(const char* program, const char* address);
ZELM_API void zelmP_deinit_entry(int handle);
ZELM_API int zelm_deinit_entry(int handle);
ZELM_API int zelmP_disconnect_process(int handle);
ZELM_API int zelmP_close_chan(void);
ZELM_API int zelm_query_zelm_handle(int* handle, const char* address);
ZELM_API int zelm_query_zelm_handle_byname(int* handle, const char* program);
ZELM_API int zelm_query_handle_address(int handle, char** program, char** address);
ZELM_API void zelm_set_fMyChild(int handle, int flag);
ZELM_API int zelm_get_identification(int handle, int* realHandle, int* serverKind);
ZELM_API int zelm_put_msg_in_queue(int handle, int category, const char* text, int length);
ZELM_API int zelm_flush_queue(void);
ZELM_API int zelm_set_immediate_intr_kill_mode(int handle, int on);

/* ---- Errors ------------------------------------------------------------ */

ZELM_API int zelm_no_memory_msg(size_t threshold, size_t request, char** message);

/* ---- Messaging and runtime --------------------------------------------- */

/* Packets read and written; send_msgCount stays 0. */
ZELM_API extern int send_msgCount;
ZELM_API extern int recv_msgCount;
/* Packets the input thread has handled (forwarded, dropped or urgent). */
ZELM_API extern int stdin_msgCount;
/* Private descriptors of the daemon channel (0, 1, 2 until set up). */
ZELM_API extern int stdin_fildes;
ZELM_API extern int stdout_fildes;
ZELM_API extern int stderr_fildes;

/* Sending (a length of 0 takes the body's text length). */
ZELM_API int zelm_send_init(void);
ZELM_API int zelm_send_packet(const char* destination, const char* source, int category,
                              const char* body, int length);
ZELM_API int zelm_send_packet_dro(const char* destination, const char* source, int category,
                                  const char* body, int length, int socket);
ZELM_API int zelm_send_packet_signal(const char* destination, const char* source, int category,
                                     const char* body, int length);
ZELM_API int zelm_send_send_msg(int handle, int category, const char* body, int length);

/* Receiving and dispatch. */
ZELM_API int zelm_recv_init(void);
ZELM_API int zelm_recv_read_and_parse_message(int notify);
ZELM_API int zelm_recv_read_and_parse_message_dro(int ignored, int socket);
ZELM_API int zelm_recv_parse_message(char* packet, int length, char** destination, char** source,
                                     int* category, char** body, int* bodyLength);
ZELM_API int zelm_recv_parse_message_dro(char* packet, int length, char** destination,
                                         char** source, int* category, char** body,
                                         int* bodyLength);
ZELM_API int zelm_recv_read_data(int handle, int* category, char* buffer, int size, int* length);
ZELM_API int zelm_recv_read_data_from_ZelmInStreamData(int handle, int* category, char* buffer,
                                                       int* length);
ZELM_API int zelm_recv_find_entry_exact(const char* address, int exact);
ZELM_API int zelm_parse_message(const char* source, const char* destination, const char* body,
                                int category, int length);

/* Queue. Wait-category sets are arrays of 58 flags indexed by category. */
ZELM_API int zelm_queue_init(void);
ZELM_API int zelm_queue_put_msg(const char* source, const char* destination, const char* body,
                                int category, int length);
ZELM_API int zelm_queue_get_msg(char** source, char** destination, char** body, int* category,
                                int* length);
ZELM_API int zelm_queue_get_outband_msg(char** source, char** destination, char** body,
                                        int* category, int* length);
ZELM_API int zelm_queue_has_msg(void);
ZELM_API int zelm_queue_get_signal_msg(char** source, char** destination, char** body,
                                       int* category, int* length);
/* Categories follow `set`; the list ends with 0. */
ZELM_API int zelm_queue_set_waitcat(int** set, ...);
ZELM_API int zelm_queue_free_waitcat(int** set);
ZELM_API int zelm_queue_set_outband(int handle, int* set);
ZELM_API int zelm_queue_get_outband(int** copy);
ZELM_API int zelm_queue_reset_outband(void);
ZELM_API int zelm_queue_outband_on(void);
ZELM_API int zelm_queue_is_outband_chan(const char* source, int category);
ZELM_API int zelm_queue_is_signal_msg(const char* source, int category, const char* body,
                                      int length);
ZELM_API int zelm_queue_free_processed_msg(void);
ZELM_API int zelm_queue_flush_queue(void);
ZELM_API int zelm_queue_deinit(void);

/* Debug console mode. */
ZELM_API int zelm_debug_init(int on);
ZELM_API int zelm_debug_true(void);

/* Standard I/O, input thread and main loop. */
ZELM_API int init_stdio(int argc, char** argv);
ZELM_API void deinit_stdio(void);
ZELM_API int zelm_get_stdout_handle(void);
ZELM_API void zelm_set_stdout_handle(int handle);
ZELM_API int zelmDebugMode(void);
ZELM_API int dro_debugMode(void);
ZELM_API void zelm_rad_sock_thread(void* unused);
ZELM_API int startStdinThread2(void);
ZELM_API void zelm_rad_thread(void* unused);
ZELM_API int zelm_stdinMsgCount(int delta);
ZELM_API int zelm_add_sock_input(int socket, int previousChanType);
ZELM_API int zelm_remove_input(void);
ZELM_API int zelm_init_multiple_intr_handler(void);
ZELM_API int zelm_deinit_multiple_intr_handler(void);
ZELM_API int zelm_queueMsgCount(int delta);
ZELM_API int zelm_post_stdin_msg(void);
ZELM_API int zelm_remove_stdin_msg(void);
ZELM_API int zelm_rad_stdin_handler(void);

/* Raw channel I/O: 1 on success with the count moved in *outCount. */
ZELM_API int read_file_win(int handle, void* buffer, unsigned count, unsigned* outCount);
ZELM_API int read_file_win_dro(int socket, void* buffer, unsigned count, unsigned* outCount);
ZELM_API int write_file_win(int handle, const void* buffer, unsigned count, unsigned* outCount);
ZELM_API int write_file_win_dro(int socket, const void* buffer, unsigned count, unsigned* outCount);
ZELM_API int read_file_none_win(void);

/* Callbacks: the global one and one per entry. */
ZELM_API void zelmP_set_callback(ZelmCallback callback);
ZELM_API void zelmP_call_callback(int handle);

/* Starting and restarting an entry's peer. */
ZELM_API int zelmP_invoke_entry(int handle, const char* program, const char* host, const char* args,
                                int fReinvoke, int fNonVelmor, char* errText, int invokeMode,
                                const char* workDir);
ZELM_API int zelmP_invoke_entry_ex(int handle, const char* program, const char* host,
                                   const char* args, int fReinvoke, int fNonVelmor, char* errText,
                                   int invokeMode, const char* workDir);
ZELM_API int zelmP_reinvoke_process(int handle);

/* Serving: enabling and disabling programs, restarts made known. */
ZELM_API int zelm_enable_server(int handle, const char* program, const char* address);
ZELM_API int zelm_disable_server(int handle, const char* program);
ZELM_API int zelmP_enable_server_protocal(const char* program, const char* address);
ZELM_API int zelmP_disable_server_protocal(const char* program);
ZELM_API int zelmP_notify(const char* text);

/* The daemon link and the process's own status. */
ZELM_API int zelm_send_status_to_daemon(int code);
/* A command for the daemon itself, and its verdict: 1 only when the daemon
 * answered that it did it (EDONE). Errors: 69 refused or failed, 65 no
 * daemon, 43 the daemon went away before its verdict. zelm_set_chan_mode
 * records the mode (zelm_get_chan_mode) only when the daemon took it. */
ZELM_API int zelm_send_dro_cmd(const char* command);
ZELM_API int zelm_set_chan_mode(int mode);
ZELM_API int zelm_broadcast(const char* text);
ZELM_API int zelm_send_trace_msg(const char* text);
ZELM_API int zelm_serial_protocol(int handle, int on);
ZELM_API int zelm_get_serial_protocol_state(int handle);
ZELM_API int zelm_connect_to_daemon(int* handle);
ZELM_API int zelmP_connect_to_daemon(int handle);
ZELM_API int zelm_is_child_of_daemon(void);
ZELM_API int zelm_get_parent_info(char* name, char* id);
ZELM_API int zelm_query_own_address(char* buffer);
ZELM_API int zelm_query_server_address(const char* program, char** address);
ZELM_API int zelm_connect_server(int* handle, int owner, const char* server);

/* Sockets to a daemon's port. zelm_sock_create: 1 with an IPv4 stream
   socket in *socket, or 0 (59). zelm_sock_connect: 1, or 0 with 60 (unknown
   host) or 61 (refused); of several addresses of a host the last is used.
   zelm_sock_set_buf sets both buffers to 8192 bytes, zelm_sock_get_buf
   reads them (1 when both succeed). zelm_sock_pmdro_port: the daemon's
   port from "VLDAEMON_SOCKET", else the services entry "vldaemon", else
   1537; -1 when below 1. */
ZELM_API int zelm_sock_create(int* socket);
ZELM_API int zelm_sock_set_buf(int socket);
ZELM_API int zelm_sock_get_buf(int socket);
ZELM_API int zelm_sock_close(int socket);
ZELM_API int zelm_sock_connect(int socket, const char* host, int port);
ZELM_API int zelm_sock_pmdro_port(void);

/* Debug console mode ("-dro_debug", and after a detach): typed lines
   "CATEGORY body" (CMD, BEGIN, KILL, DATA; "#" comments and blank lines
   skipped; LF, CR or CR LF) arrive as messages from "ZelmDebugSrcStr", and
   what the program sends is printed on standard output (and copied to a
   file per started peer). zelm_debug_get_message_str returns a malloc'd
   line that the caller frees; zelm_debug_parse_message splits one in place
   into the fixed addresses, the category (0 for a word that does not
   apply) and the body behind the first space (null without one);
   zelm_debug_read_data wants a size below 1 or of at least 1000000 bytes.
   These stand in for starting a peer and for its status. */
ZELM_API int zelm_debug_send_message(int handle, int category, const char* body, int sendState);
ZELM_API int zelm_debug_get_message_str(char** line, int* length, int ignored);
ZELM_API int zelm_debug_parse_message(char* line, char** destination, char** source, int* category,
                                      char** body);
ZELM_API int zelm_debug_read_data(int handle, int* category, char* buffer, int size, int* length);
ZELM_API int zelm_debug_save_data(int handle, const char* destination, const char* source,
                                  int category, const char* body, int recvState, int sendState);

/* Debug console mode stands in for starting a peer and for its status. */
ZELM_API int zelm_debug_invoke_entry(int handle, const char* program, const char* host,
                                     const char* args, int fReinvoke, const char* outfile,
                                     char* errText);
ZELM_API int zelm_debug_query_status(int handle, int* status, char* text);

#ifdef __cplusplus
}
#endif

#endif /* ZELM_H */
