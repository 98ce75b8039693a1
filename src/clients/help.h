// The help server client: starts and kills the family's help server
// "corvanehelp", asks it to open books and topics and reports the viewer's
// answer, opens URLs and sends web-linked errors. Internal; the C interface
// is in zelm.h (zelm_help_*), whose names these mirror.
#pragma once

namespace zelm::clients {

// Indexes of ZelmHelpErrorMessage that the client sets.
enum HelpError {
    HE_INVOKE = 0,
    HE_NO_ENV_FILE = 2,
    HE_NO_BOOK = 7,
    HE_KILL = 13,
    HE_NONE = 16,
    HE_COUNT = 17,
};

// Room the requests are built in, and that zelm_help_open's message has.
constexpr int kHelpTextSize = 5800;
// Room for zelm_help_get_error_solved_message's text and its NUL.
constexpr int kSolvedMessageSize = 512;

int help_invoke();
int help_get_handle();
int help_kill();
int help_get_version();
int help_open_url(const char* url);
int help_weblinked_error(const char* text);
// `size` bounds what is written to `message`, NUL included; longer texts
// are cut.
int help_open(const char* book, const char* topic, int* attention, char* message, int size);
const char* help_error_message();

// The launch-only programs (launchers.cpp).
int dftool_invoke();
int instrument_invoke();
int instrument_invoke_old();

} // namespace zelm::clients
