// The exported globals and the library-wide state.
#include "core/state.h"

#include <new>

extern "C" {
ZelmArg ZelmArgs[ZELM_ARG_COUNT] = {
    {"-dro_asciionly", 0}, {"-dro_debug", 0},    {"-dro_disable", 0},  {"-dro_enable", 0},
    {"-dro_noheader", 0},  {"-dro_outfile", 0},  {"-dro_parentid", 0}, {"-dro_parentname", 0},
    {"-dro_display", 0},   {"-dro_sockfd", 0},   {"-dro_nochan", 0},   {"-dro_sleep", 0},
    {"-dro_stderr", 0},    {"-dro_channels", 0},
};
int ZelmChanType = CHAN_CONSOLE;
int ZelmChanMode = 0;
int ZelmErrorNo = 0;
int ZelmSleepSecond = 0;
int ZelmIntrSignal = 0;
int MultipleIntr = 0;
int ZelmRecvedDroStatusIdle = 0;
int ZelmSigusr1Caught = 0;
int ZelmSigusr1Count = 0;
int ZelmWinAddInput = 0;
int IfDetachProtocol = 0;
const char* ZelmStatusFlagString[3] = {"IDLE", "BUSY", "DEAD"};
ZelmEntry ZelmMessage[ZELM_MAX_ENTRIES];
}

namespace zelm::core {

Library& lib() {
    // Never destroyed: the input thread may still use the locks while the
    // process runs its exit handlers.
    alignas(Library) static unsigned char storage[sizeof(Library)];
    static Library* instance = ::new (storage) Library();
    return *instance;
}

int table_size() {
    int n = lib().table_size;
    return n ? n : ZELM_DEFAULT_ENTRIES;
}

bool on_init_thread() {
    std::thread::id init = lib().init_thread;
    return init == std::thread::id{} || init == std::this_thread::get_id();
}

int send_to_daemon(int category, std::string_view text) {
    // An empty text is no body (a length of 0 would ask for its strlen).
    if (text.empty()) return zelm_send_packet("dro", lib().own_address, category, nullptr, 0);
    return zelm_send_packet("dro", lib().own_address, category, text.data(),
                            static_cast<int>(text.size()));
}

int fail(int code) {
    ZelmErrorNo = code;
    return 0;
}

} // namespace zelm::core
