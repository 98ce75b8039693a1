// Start-up: the process's identity, its channel and the library-wide state,
// set up in a fixed order on the main thread before any other call.
//
// A failure leaves the steps already taken in place; the library counts as
// initialised only once the parent entry, sending and receiving are ready.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/app.h"
#include "messaging/application_hooks.h"
#include "messaging/daemon_requests.h"
#include "messaging/queue.h"
#include "messaging/sender.h"
#include "messaging/stream_buffer.h"
#include "platform/platform.h"
#include "runtime/runtime.h"
#include "state/errors.h"
#include "state/handles.h"
#include "state/state.h"
#include "state/util.h"
#include "support/kbl.h"

using namespace zelm::state;

namespace {

constexpr size_t kLowMemoryThreshold = 100000;
constexpr size_t kStdioBufferSize = 32768;

char g_stdin_buffer[kStdioBufferSize];
char g_stdout_buffer[kStdioBufferSize];

void set_process_name(int argc, char** argv) {
    Library& l = lib();
    if (argc >= 1 && argv && argv[0]) {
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
    if (handler) corvane_mem_recover_func(&handler, &threshold);
}

// Only the first "-dro_sleep" on the whole line counts for the start-up sleep.
void start_up_sleep(int argc, char** argv) {
    for (int i = 0; argv && i < argc; ++i) {
        if (argv[i] && kbl_strcmp(argv[i], "-dro_sleep") == 0) {
            ZelmSleepSecond = (i + 1 < argc && argv[i + 1]) ? std::atoi(argv[i + 1]) : 0;
            break;
        }
    }
    if (ZelmSleepSecond >= 1) zelm::platform::sleep_ms(ZelmSleepSecond * 1000L);
}

void set_up_buffering() {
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
    std::snprintf(l.own_address, sizeof l.own_address, "%.30s@%.224s", l.pid_string, l.host_name);
    return true;
}

void clear_tables() {
    std::memset(ZelmMessage, 0, sizeof(ZelmEntry) * static_cast<size_t>(table_size()));
    zelm::messaging::requests::reset_file_slots();
    lib().status_text[0] = '\0';
    ZelmErrorNo = 0;
}

// The parent's entry, when a process (not the daemon) started us.
bool make_parent_entry(char** argv, int* handle) {
    if (!zelm::state::new_handle(handle)) return false;
    const char* parent = ZELM_ARG_STRING(ZELM_ARG_PARENTID);
    if (!parent || kbl_strcmp(parent, "dro") == 0) {
        *handle = -1;
        return true;
    }
    ZelmEntry& e = ZelmMessage[*handle];
    e.entryState = ENTRY_ACTIVE;
    if (!zelm::state::assign_string(&e.address, parent) ||
        !zelm::state::assign_string(&e.fromAddress, lib().own_address) ||
        (argv && !zelm::state::assign_string(&e.program, ZELM_ARG_STRING(ZELM_ARG_PARENTNAME)))) {
        e.entryState = ENTRY_FREE;
        return false;
    }
    e.lastCategory = 0;
    e.sendState = STREAM_IDLE;
    e.recvState = STREAM_IDLE;
    return true;
}

} // namespace

namespace zelm::app {

void install_application_hooks() {
    messaging::set_application_hooks(
        {shutdown, enable_program, disable_program, apply_notice, runtime::end_process});
}

int init(int* argc, char** argv, int* handle) {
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
    if (!zelm::runtime::init_stdio(*argc, argv)) return fail(ZELM_E_INITIALIZED);
    bool identified = set_identity();
    // The stderr thread sends its first line once the address and the
    // channel type (set by the options) are final: it reads both unlocked.
    if (!identified) {
        l.identity_set.set();
        return 0;
    }
    clear_tables();
    bool parsed = parse_options(argc, argv);
    l.identity_set.set();
    if (!parsed) return 0;
    zelm::state::debug_init(ZelmArgs[ZELM_ARG_DEBUG].value != 0);
    if (const char* parent = ZELM_ARG_STRING(ZELM_ARG_PARENTID))
        std::snprintf(l.parent_address, sizeof l.parent_address, "%s", parent);
    if (!make_parent_entry(argv, handle)) return 0;
    zelm::messaging::send_init();
    zelm::messaging::recv_init();
    l.parent_handle = *handle;
    l.init_thread = std::this_thread::get_id();
    l.initialized = 1;
    if (!zelm::messaging::queue_init()) return 0;
    if (!l.line.data && !zelm::app::init_line_buffer()) return 0;
    return zelm::runtime::start_input_thread();
}

int num_chan(int n) {
    if (n == -1) return table_size();
    lib().table_size = n < ZELM_DEFAULT_ENTRIES ? ZELM_DEFAULT_ENTRIES
                       : n > ZELM_MAX_ENTRIES   ? ZELM_MAX_ENTRIES
                                                : n;
    return lib().table_size;
}

int chan_type() {
    return ZelmChanType;
}
int chan_mode() {
    return ZelmChanMode;
}

int ascii_only() {
    return ZelmArgs[ZELM_ARG_DEBUG].value != 0 || ZelmArgs[ZELM_ARG_ASCIIONLY].value != 0;
}

int init_line_buffer() {
    LineBuffer& line = lib().line;
    if (line.data) return 1;
    line.data = static_cast<char*>(kbl_malloc(kLineBufferStart));
    if (!line.data) return 0;
    line.data[0] = '\0';
    line.capacity = kLineBufferStart;
    line.length = 0;
    return 1;
}

} // namespace zelm::app
