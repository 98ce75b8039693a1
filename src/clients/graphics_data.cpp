// The graphics data stream: BEGIN and END around the protocol, and each
// data row as one DATA record, as text in ASCII-only mode and packed binary
// otherwise.
//
// Numbers are written as the shortest text that reads back as the same
// value (std::to_chars), so a double survives the text mode exactly; a
// fixed 16 significant digits would not. A text column is appended to the
// row directly, so its length is bounded only by the row's size limit. An
// absent integer in a binary row has no value of its own: it is written as
// INT_MIN, which the server reads as absent, as it reads NaN for floats.
// A stream ended before its group is closed still gets its END (with
// "DATA_ERROR"), so the server never keeps a half stream open.
#include <charconv>
#include <climits>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "app/app.h"
#include "clients/graphics.h"
#include "state/library_lock.h"
#include "state/state.h"
#include "state/util.h"
#include "support/kbl.h"
#include "zelm.h"

namespace zelm::clients {
namespace {

// The packet limit of the message layer.
constexpr long kRowLimit = 999488;

enum Type { kChar = 0, kInt = 1, kFloat = 2, kDouble = 3 };

template <typename T> void append_bytes(std::string& row, T value) {
    char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    row.append(bytes, sizeof value);
}

// Appends one column; false with error 5 for a type outside the table.
bool append_text_column(std::string& row, int type, const void* value) {
    row.push_back(' ');
    if (!value) {
        row.append("GRAPHICS_NULL");
        return true;
    }
    switch (type) {
    case kChar:
        row.append("\"").append(static_cast<const char*>(value)).append("\"");
        return true;
    case kInt: {
        char text[16];
        std::snprintf(text, sizeof text, "%11d", *static_cast<const int*>(value));
        row.append(text);
        return true;
    }
    case kFloat:
        row.append(float_text(*static_cast<const float*>(value)));
        return true;
    case kDouble:
        row.append(double_text(*static_cast<const double*>(value)));
        return true;
    default:
        set_graphics_error(GE_TYPE);
        return false;
    }
}

bool append_binary_column(std::string& row, int type, const void* value) {
    const GraphicsClient& g = graphics();
    switch (type) {
    case kChar:
        if (value) row.append(static_cast<const char*>(value));
        row.push_back('\0');
        return true;
    case kInt:
        append_bytes(row, value ? *static_cast<const int*>(value) : INT_MIN);
        return true;
    case kFloat:
        append_bytes(row, value ? *static_cast<const float*>(value) : g.missing_float);
        return true;
    case kDouble:
        append_bytes(row, value ? *static_cast<const double*>(value) : g.missing_double);
        return true;
    default:
        set_graphics_error(GE_TYPE);
        return false;
    }
}

// Encodes the row into graphics().row; false with the error set.
bool encode_row(void** values, bool text) {
    GraphicsClient& g = graphics();
    std::string& row = g.row;
    row.clear();
    long estimate = text ? 14 : 20;
    row.append(text ? "GRAPHICS_DATA" : "GRAPHICS_BINARY ");
    for (size_t i = 0; i < g.column_types.size(); ++i) {
        const void* value = values ? values[i] : nullptr;
        int type = g.column_types[i];
        if (!value) {
            estimate += 18;
        } else if (type == kChar) {
            estimate += static_cast<long>(std::strlen(static_cast<const char*>(value))) + 5;
        } else {
            estimate += text ? 29 : 8;
        }
        if (estimate > kRowLimit) {
            set_graphics_error(GE_SIZE);
            return false;
        }
        if (static_cast<size_t>(estimate) >= row.capacity())
            row.reserve(static_cast<size_t>(estimate) + kCommandSize);
        if (!(text ? append_text_column(row, type, value) : append_binary_column(row, type, value)))
            return false;
    }
    return true;
}

} // namespace

std::string double_text(double value) {
    char text[32];
    auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

std::string float_text(float value) {
    char text[32];
    auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

int graphics_begin_data() {
    GraphicsClient& g = graphics();
    if (g.state != GS_INVOKED && g.state != GS_ENDED) {
        set_graphics_error(GE_BEGIN);
        return 0;
    }
    set_graphics_error(GE_NONE);
    ZelmErrorNo = 0;
    // A busy server is asked again each second until it takes the stream.
    while (!zelm::app::send_message(g.handle, ZELM_BEGIN, "GRAPHICS_DATA", 0) &&
           ZelmErrorNo == ZELM_E_BUSY) {
        {
            zelm::state::LibraryUnlocked unlocked;
            kbl_sleep(1);
        }
        ZelmErrorNo = 0;
    }
    if (ZelmErrorNo != 0) {
        message_failed();
        return 0;
    }
    g.state = GS_BEGUN;
    // The stream is open; a directory refused before it makes the error
    // sticky, so nothing of it is sent and its end says DATA_ERROR.
    return report_refusal(g.handle) ? 0 : 1;
}

void graphics_data(void** values) {
    if (ZelmGraphicsErrorNo != 0) return;
    GraphicsClient& g = graphics();
    if (g.state != GS_IN_GROUP && g.state != GS_ROW_SENT) return set_graphics_error(GE_NO_GROUP);
    if (g.mnames_expected != 0 || g.fnames_expected != 0) return set_graphics_error(GE_SCALARS);
    bool text = zelm::app::ascii_only() != 0;
    if (!text && g.nan_pending) {
        g.missing_float = static_cast<float>(gmath_quiet_nan());
        g.missing_double = gmath_quiet_nan();
        g.nan_pending = false;
    }
    try {
        if (!encode_row(values, text)) return;
    } catch (const std::bad_alloc&) {
        return set_graphics_error(GE_MALLOC);
    }
    int length = text ? 0 : static_cast<int>(g.row.size());
    if (!zelm::app::send_message(g.handle, ZELM_DATA, g.row.c_str(), length))
        return message_failed();
    g.state = GS_ROW_SENT;
}

int graphics_end_data() {
    GraphicsClient& g = graphics();
    std::string().swap(g.row);
    int pending = ZelmGraphicsErrorNo;
    g.column_types.clear();
    if (pending == 0 && g.state != GS_MODE_SET) {
        // A stream left open would carry its records into the next one:
        // it is closed as broken.
        bool open = g.state >= GS_BEGUN && g.state <= GS_ROW_SENT;
        g.state = GS_INVOKED;
        set_graphics_error(GE_NO_BEGIN);
        if (open && zelm::app::send_message(g.handle, ZELM_END, "DATA_ERROR", 0))
            collect_refusals(g.handle);
        return 0;
    }
    g.state = GS_INVOKED;
    if (!zelm::app::send_message(g.handle, ZELM_END, pending ? "DATA_ERROR" : nullptr, 0)) {
        message_failed();
        return 0;
    }
    g.state = GS_ENDED;
    if (pending) {
        // The stream's own error is the one reported; a refusal waits for
        // the next call.
        collect_refusals(g.handle);
        return 0;
    }
    return report_refusal(g.handle) ? 0 : 1;
}

double graphics_nan() {
    return gmath_quiet_nan();
}

} // namespace zelm::clients
