// zelm_init: the process's identity, its channel and the library-wide state,
// set up in a fixed order on the main thread before any other call.
//
// A failure leaves the steps already taken in place; the library counts as
// initialised only once the parent entry, sending and receiving are ready.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/library_lock.h"
#include "core/startup.h"
#include "core/state.h"
#include "files/file_slots.h"
#include "platform/platform.h"
#include "support/kbl.h"

using namespace zelm::core;

namespace {

// Passed to the memory recovery function together with the handler.
constexpr size_t kLowMemoryThreshold = 100000;
constexpr size_t kStdioBufferSize = 32768;

// File-scope buffers, because stdio keeps using them for the life of the streams.
char g_stdin_buffer[kStdioBufferSize];
char g_stdout_buffer[kStdioBufferSize];

void set_process_name(int argc, char** argv) {
    Library& l = lib();
    if (argc >= 1 && argv && argv[0]) {
        // argv[0] is cut to 255 characters; with no argv the name is "Process" and the pid.
        std::snprintf(l.process_name, sizeof l.process_name, "%.255s", argv[0]);
    } else {
        std::snprintf(l.process_name, sizeof l.process_name, "Process %lu",
                      zelm::platform::process_id());
    }
}

// Installs our handler, but keeps one that the program installed earlier in
// force by putting it back.
void install_low_memory_handler() {
    CorvaneMemHandler handler = low_memory_handler;
    size_t threshold = kLowMemoryThreshold;
    corvane_mem_recover_func(&handler, &threshold);
    // When no earlier handler existed, ours stays installed.
    if (handler) corvane_mem_recover_func(&handler, &threshold);
}

// Only the first "-dro_sleep" on the whole line counts for the start-up sleep.
void start_up_sleep(int argc, char** argv) {
    for (int i = 0; argv && i < argc; ++i) {
        if (argv[i] && kbl_strcmp(argv[i], "-dro_sleep") == 0) {
            // The value is read by atoi; a missing value gives 0 and no sleep. "-dro_sleep 3"
            // sleeps 3000 ms. Without the flag, ZelmSleepSecond keeps its previous value.
            ZelmSleepSecond = (i + 1 < argc && argv[i + 1]) ? std::atoi(argv[i + 1]) : 0;
            break;
        }
    }
    if (ZelmSleepSecond >= 1) zelm::platform::sleep_ms(ZelmSleepSecond * 1000L);
}

void set_up_buffering() {
    // stdin and stdout are line-buffered; stderr is unbuffered, so its output appears at once.
    std::setvbuf(stdin, g_stdin_buffer, _IOLBF, kStdioBufferSize);
    std::setvbuf(stdout, g_stdout_buffer, _IOLBF, kStdioBufferSize);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
}

bool set_identity() {
    Library& l = lib();
    std::string host;
    if (!zelm::platform::host_name(host)) return fail(ZELM_E_HOSTNAME);
    l.sockets_started = 1; // sockets need no start-up here
    std::snprintf(l.host_name, sizeof l.host_name, "%s", host.c_str());
    std::snprintf(l.pid_string, sizeof l.pid_string, "%lu", zelm::platform::process_id());
    // The pid is limited to 30 characters and the host to 224, so own_address always fits its
    // buffer.
    std::snprintf(l.own_address, sizeof l.own_address, "%.30s@%.224s", l.pid_string, l.host_name);
    return true;
}

void clear_tables() {
    // Only the first table_size entries are zeroed, string pointers included.
    std::memset(ZelmMessage, 0, sizeof(ZelmEntry) * static_cast<size_t>(table_size()));
    zelm::files::reset_file_slots();
    lib().status_text[0] = '\0';
    ZelmErrorNo = 0;
}

// The parent's entry, when a process (not the daemon) started us.
bool make_parent_entry(char** argv, int* handle) {
    if (!zelmP_get_new_zelmHandle(handle)) return false;
    const char* parent = ZELM_ARG_STRING(ZELM_ARG_PARENTID);
    // With no parent id, or the daemon as parent, the handle is -1 and the free entry found above
    // stays free.
    if (!parent || kbl_strcmp(parent, "dro") == 0) {
        *handle = -1;
        return true;
    }
    ZelmEntry& e = ZelmMessage[*handle];
    e.entryState = ENTRY_ACTIVE;
    if (!zelm_util_strcpy(&e.address, parent) ||
        !zelm_util_strcpy(&e.fromAddress, lib().own_address) ||
        (argv && !zelm_util_strcpy(&e.program, ZELM_ARG_STRING(ZELM_ARG_PARENTNAME)))) {
        e.entryState = ENTRY_FREE;
        return false;
    }
    e.lastCategory = 0;
    e.sendState = STREAM_IDLE;
    e.recvState = STREAM_IDLE;
    return true;
}

} // namespace

extern "C" ZELM_API int zelm_init(int* argc, char** argv, int* handle) {
    zelm::core::LibraryScope library;
    Library& l = lib();
    int dummy_handle;
    if (!handle) handle = &dummy_handle;
    if (l.initialized) {
        *handle = l.parent_handle;
        return 1;
    }
    int dummy_argc = 0;
    if (!argc) argc = &dummy_argc;

    set_process_name(*argc, argv);
    install_low_memory_handler();
    start_up_sleep(*argc, argv);
    set_up_buffering();
    if (!init_stdio(*argc, argv)) return fail(ZELM_E_INITIALIZED);
    bool identified = set_identity();
    // Signalled even when identification failed, so threads waiting for the identity are released
    // either way.
    l.identity_set.set();
    if (!identified) return 0;
    clear_tables();
    // parse_options gets the argc pointer and may change the count.
    if (!parse_options(argc, argv)) return 0;
    zelm_debug_init(ZelmArgs[ZELM_ARG_DEBUG].value != 0);
    if (!make_parent_entry(argv, handle)) return 0;
    zelm_send_init();
    zelm_recv_init();
    l.parent_handle = *handle;
    l.init_thread = std::this_thread::get_id();
    // Set once the parent entry, sending and receiving are ready; the queue, line buffer and stdin
    // thread start after it.
    l.initialized = 1;
    if (!zelm_queue_init()) return 0;
    if (!l.line.data && !zelm_init_zelm_line()) return 0;
    return startStdinThread2();
}

extern "C" ZELM_API int zelm_num_chan(int n) {
    zelm::core::LibraryScope library;
    // -1 only reads the size. Any other value is clamped to the range from ZELM_DEFAULT_ENTRIES to
    // ZELM_MAX_ENTRIES, so 0 gives the default; the table itself is not cleared.
    if (n == -1) return table_size();
    lib().table_size = n < ZELM_DEFAULT_ENTRIES ? ZELM_DEFAULT_ENTRIES
                       : n > ZELM_MAX_ENTRIES   ? ZELM_MAX_ENTRIES
                                                : n;
    return lib().table_size;
}

extern "C" ZELM_API int zelm_chan_type(void) {
    zelm::core::LibraryScope library;
    return ZelmChanType;
}
extern "C" ZELM_API int zelm_get_chan_mode(void) {
    zelm::core::LibraryScope library;
    return ZelmChanMode;
}

extern "C" ZELM_API int zelm_if_asciionly(void) {
    zelm::core::LibraryScope library;
    // Debug mode counts as ASCII-only as well.
    return ZelmArgs[ZELM_ARG_DEBUG].value != 0 || ZelmArgs[ZELM_ARG_ASCIIONLY].value != 0;
}

extern "C" ZELM_API int zelm_init_zelm_line(void) {
    zelm::core::LibraryScope library;
    LineBuffer& line = lib().line;
    // Repeated calls keep the existing buffer; a new one starts empty with kLineBufferStart bytes.
    if (line.data) return 1;
    line.data = static_cast<char*>(kbl_malloc(kLineBufferStart));
    if (!line.data) return 0;
    line.data[0] = '\0';
    line.capacity = kLineBufferStart;
    line.length = 0;
    return 1;
}
