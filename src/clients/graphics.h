// The graphics server client: starts and stops the family's graphics server
// "dadodav", sends it window commands, and drives the data protocol (a
// stream of declarations and rows, grouped). Internal; the C interface is
// in zelm.h (zelm_graphics_*), whose names these mirror.
//
// The client state is process-wide and meant for one thread, like the
// calls themselves; every call runs under the library lock.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zelm::clients {

// Protocol states, in the order a stream passes them.
enum GraphicsState {
    GS_NOT_INVOKED = 0,
    GS_INVOKED = 1,
    GS_BEGUN = 2,
    GS_IDENTIFIED = 3,
    GS_MODE_SET = 4,
    GS_IN_GROUP = 5,
    GS_ROW_SENT = 6,
    GS_ENDED = 7,
    GS_KILLED = 8,
};

// The client's error numbers (ZelmGraphicsErrorNo).
enum GraphicsError {
    GE_NONE = 0,
    GE_MESSAGE = 1,
    GE_NO_BEGIN = 2,
    GE_NO_GROUP = 3,
    GE_SCALARS = 4,
    GE_TYPE = 5,
    GE_NOT_SENDING = 6,
    GE_INVOKED = 7,
    GE_NOTHING_TO_KILL = 8,
    GE_BEGIN = 9,
    GE_MORE_MNAMES = 10,
    GE_TOO_MANY_MNAMES = 11,
    GE_MORE_FNAMES = 12,
    GE_TOO_MANY_FNAMES = 13,
    GE_BENCH_NULL = 14,
    GE_UNAME_NULL = 15,
    GE_UNAME_BENCH = 16,
    GE_SWPNAME_NULL = 17,
    GE_UNAME_FORMAT = 18,
    GE_CHDIR = 19,
    GE_SIZE = 20,
    GE_MALLOC = 21,
};

// The command texts stay below this size.
constexpr int kCommandSize = 5800;
// Close, clear, minimize and restore: keyword, space and name.
constexpr int kWindowCommandSize = 80;

struct GraphicsClient {
    int handle = -1;
    int state = GS_NOT_INVOKED;
    std::vector<int> column_types; // data type of each declared column
    int mnames_expected = 0;
    int fnames_expected = 0;
    std::string bench_id;
    bool has_bench_id = false;
    std::string row; // the row being encoded, kept between rows
    bool nan_pending = true;
    float missing_float = 0;
    double missing_double = 0;
    // Reports of the server's own (graphics.cpp) not yet reported, in the
    // order they came, the latest of each kind: the kind and the text.
    std::vector<std::pair<int, std::string>> refusals;
    // The text of the error that reported one, while it is the error.
    int refusal_code = 0;
    std::string refusal_message;
};

GraphicsClient& graphics();

// Sets the sticky error; the core error stays as the failed call left it.
void set_graphics_error(int code);
// Records the failure of a message-layer call (error 1).
void message_failed();

// The server reports what has no answer of its own with a DATA: a CHDIR it
// refused, a stream it refused for its memory limit, a stream's file it
// could not write. The report arrives before anything the server answers
// after it. A call that heard from the server (`handle`, when that is the
// graphics server) takes the reports waiting in the queue (collect) and,
// when it has nothing else to report, fails with the oldest one (report:
// true then): error 19 naming the directory, or 21 for the stream.
void collect_refusals(int handle);
bool report_refusal(int handle);

// Server control and window commands (graphics.cpp).
int graphics_invoke();
int graphics_kill();
int graphics_get_handle();
int graphics_chdir(const char* path);
int graphics_save(int handle, const char* name);
int graphics_load(int handle, const char* name);
// `size` bounds what the answer may write to `reply` (-1: the caller gives
// ZELM_MAX_TEXT_SIZE bytes).
int graphics_open(int handle, char* reply, int size);
int graphics_open_test_only();
int graphics_close(int handle, const char* name);
int graphics_clear(int handle, const char* name);
int graphics_minimize(int handle, const char* name);
int graphics_restore(int handle, const char* name);
const char* graphics_error_message();

// Data protocol declarations (graphics_protocol.cpp).
void graphics_identify(const char* benchId);
void graphics_mode(int mode);
void graphics_mgbegin();
void graphics_caption(const char* text);
void graphics_swpvar(const char* swpName, const char* text, int value1, int dataType, int dataForm,
                     int value2);
void graphics_swptol(const char* name, double a, double b);
void graphics_auxvar(const char* name1, const char* name2, double a, double b);
void graphics_uname(const char* uname, const char* text2, const char* text3, int mnameCount);
void graphics_mname(const char* name, int meas, int fnameCount);
void graphics_fname(const char* name, const char* text2, int dataType, int dataForm, int value);
void graphics_grid_topology_length(int length);
void graphics_mgend();

// The stream and its rows (graphics_data.cpp).
int graphics_begin_data();
void graphics_data(void** values);
int graphics_end_data();
double graphics_nan();

// Numbers as the protocol writes them: the shortest text that reads back
// as the same value (at most 24 characters for a double, 16 for a float).
std::string double_text(double value);
std::string float_text(float value);

} // namespace zelm::clients
