// Debug console mode (see debug_console.h). Typed lines come from the input
// thread through the inbox, each in a packet-shaped buffer whose six length
// characters are blanks.
#include "messaging/debug_console.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "messaging/application_hooks.h"
#include "messaging/callbacks.h"
#include "messaging/inbox.h"
#include "messaging/reader.h"
#include "state/library_lock.h"
#include "state/state.h"
#include "state/util.h"
#include "wire/category.h"
#include "wire/packet.h"

using namespace zelm::state;
namespace wire = zelm::wire;

namespace {

// The next typed line into `buf` (blanks, the line, NUL); false at the end
// of the typed input.
bool next_line(std::vector<char>& buf) {
    auto& inbox = zelm::messaging::inbox();
    if (!inbox.try_pop(buf)) {
        // Only when no line is ready does the read block, and the library lock is given up through
        // `waiting` for the time of that wait.
        LibraryUnlocked waiting;
        if (!inbox.pop(buf)) return false;
    }
    // The buffer is the blank length field, the line and a NUL, so "CMD x" fills 6 + 5 + 1 = 12
    // bytes; a buffer no longer than the length field carries no line and counts as the end of the
    // typed input.
    return buf.size() > wire::kLengthDigits;
}

// The next typed line's text, kept in `buf`; null at the end of the typed
// input, which is reported with `report`.
const char* take_line(std::vector<char>& buf, const char* report) {
    // The text points into `buf`, so it stays valid only while the caller keeps that buffer.
    if (next_line(buf)) return buf.data() + wire::kLengthDigits;
    std::fputs(report, stderr);
    std::fflush(stderr);
    return nullptr;
}

// Writes `text` to standard output and, for the words marked so, to the
// peer's transcript file.
struct Transcript {
    // Null when the entry has no transcript or its transcript is stderr, and then both() writes to
    // standard output alone.
    FILE* file;
    void both(const std::string& text) const {
        std::fputs(text.c_str(), stdout);
        if (file) std::fputs(text.c_str(), file);
    }
    void screen(const std::string& text) const { std::fputs(text.c_str(), stdout); }
};

// A null or empty body gives the bare word: "DONE" rather than "DONE ok".
std::string with_body(const char* word, const char* body) {
    return body && *body ? std::string(word) + " " + body : std::string(word);
}

// The only categories a typed line may carry; debug_parse_line gives any other as 0.
bool is_accepted(int category) {
    return category == ZELM_CMD || category == ZELM_BEGIN || category == ZELM_KILL ||
           category == ZELM_DATA;
}

} // namespace

namespace zelm::messaging {

int debug_send_message(int handle, int category, const char* body, int send_state) {
    if (!valid_handle(handle)) return fail(ZELM_E_HANDLE);
    ZelmEntry& e = ZelmMessage[handle];
    // A debugFile that is stderr counts as no transcript.
    Transcript out{e.debugFile && e.debugFile != stderr ? e.debugFile : nullptr};
    // Every category but DATA ends both streams; DATA leaves them as they are.
    if (category != ZELM_DATA) e.sendState = e.recvState = STREAM_IDLE;
    const char* text = body ? body : "";
    bool call = false;
    switch (category) {
    // The peer is played as gone: its entry is freed and lastCategory says SRVR_ERR for the
    // callback below.
    case ZELM_KILL:
        out.both("KILL");
        e.sendState = e.recvState = STREAM_CLOSED;
        e.entryState = ENTRY_FREE;
        e.lastCategory = ZELM_SRVR_ERR;
        call = true;
        break;
    case ZELM_INTR:
        out.screen("INTR");
        break;
    // The peer's part is played at once: the command counts as done before the callback runs.
    case ZELM_CMD:
        out.both(std::string("CMD ") + text);
        e.lastCategory = ZELM_DONE;
        e.sendState = STREAM_IDLE;
        call = true;
        break;
    case ZELM_DONE:
    case ZELM_ERROR:
        // Our own status goes back to idle with no status text.
        out.screen(with_body(category == ZELM_DONE ? "DONE" : "ERROR", body));
        lib().status_code = ZELM_STATUS_IDLE;
        lib().status_text[0] = '\0';
        break;
    case ZELM_BEGIN:
        out.both(std::string("BEGIN ") + text);
        e.sendState = STREAM_DATA;
        break;
    case ZELM_END:
        out.both(with_body("END", body));
        e.lastCategory = ZELM_DONE;
        e.sendState = STREAM_IDLE;
        call = true;
        break;
    case ZELM_DATA:
        // Inside a stream the text shows bare and only on screen; outside one it carries the DATA
        // word and goes to the transcript too.
        if (send_state == STREAM_DATA) {
            out.screen(text);
            e.sendState = STREAM_DATA;
        } else {
            out.both(std::string("DATA ") + text);
        }
        break;
    case ZELM_SRVR_ERR:
        std::fputs("SRVR_ERR\n", stdout);
        std::fflush(stdout);
        e.sendState = e.recvState = STREAM_CLOSED;
        application_hooks().end_process();
    default:
        break;
    }
    // Each printed word ends its line and is flushed at once, in the transcript as well.
    std::fputs("\n", stdout);
    std::fflush(stdout);
    if (out.file) {
        std::fputs("\n", out.file);
        std::fflush(out.file);
    }
    // The callback runs only after all the output is flushed, and only for KILL, CMD and END.
    if (call) call_callback(handle);
    return 1;
}

int debug_get_line(char** line, int* length) {
    std::vector<char> buf;
    const char* text = take_line(buf, "read failed\n");
    if (!text) return fail(ZELM_E_DAEMON_GONE);
    size_t n = std::strlen(text);
    // The copy comes from malloc, so the caller releases it with free.
    char* copy = static_cast<char*>(std::malloc(n + 1));
    if (!copy) return fail(ZELM_E_MALLOC);
    std::memcpy(copy, text, n + 1);
    *line = copy;
    if (length) *length = static_cast<int>(n);
    return 1;
}

int debug_parse_line(char* line, char** destination, char** source, int* category, char** body,
                     int* length) {
    *destination = const_cast<char*>(kTypedDestination);
    *source = const_cast<char*>(kTypedSource);
    // Split at the first space: "CMD run x" gives the category "CMD", the body "run x" and the
    // length 5; a line with no space gives a null body and the length 0.
    char* space = std::strchr(line, ' ');
    if (space) *space = '\0';
    *body = space ? space + 1 : nullptr;
    *length = *body ? static_cast<int>(std::strlen(*body)) : 0;
    auto code = wire::category_code(line);
    *category = 0;
    // An unknown or refused category is reported and leaves the category at 0, yet the call still
    // returns 1.
    if (!code) {
        std::fprintf(stderr, "invalid category %s, line ignored\n", line);
    } else if (!is_accepted(*code)) {
        std::fprintf(stderr, "category %s does not apply in debug mode line ignored\n", line);
    } else {
        *category = *code;
    }
    std::fflush(stderr);
    return 1;
}

int debug_read_data(int handle, int* category, char* buffer, int size, int* length) {
    // Any size from 1 to kTypedLineMax is refused before a line is read, and the length is set to
    // the room a longest line needs: a size of 500 gives 1000000.
    if (size >= 1 && size <= kTypedLineMax) {
        if (length) *length = kTypedLineMax + 1;
        return fail(ZELM_E_TOO_LONG);
    }
    std::vector<char> buf;
    const char* text = take_line(buf, "read failed\nzelm_debug_read_data\n");
    if (!text) return fail(ZELM_E_DAEMON_GONE);
    size_t n = std::strlen(text);
    std::memcpy(buffer, text, n + 1);
    if (length) *length = static_cast<int>(n);
    // Only "END" alone or "END " with text ends the stream; "ENDX" is DATA.
    if (std::strncmp(text, "END", 3) == 0 && (text[3] == '\0' || text[3] == ' ')) {
        *category = ZELM_END;
        if (valid_handle(handle)) {
            ZelmEntry& e = ZelmMessage[handle];
            // "END done" stores "done" with the length 4; a bare "END" stores a null text with the
            // length 0.
            const char* rest = text[3] ? text + 4 : "";
            assign_string(&e.lastText, *rest ? rest : nullptr);
            e.lastTextLen = static_cast<int>(std::strlen(rest));
        }
    } else {
        *category = ZELM_DATA;
    }
    return 1;
}

int debug_save_data(int handle, const char* destination, const char* source, int category,
                    const char* body, int recv_state, int send_state) {
    if (!valid_handle(handle)) return 0;
    ZelmEntry& e = ZelmMessage[handle];
    // The destination goes into fromAddress and the source into address, as the ordinary recording
    // does; a failed copy returns 0 and may leave the earlier fields already changed.
    if (!assign_string(&e.fromAddress, destination) || !assign_string(&e.address, source) ||
        !assign_string(&e.lastText, body))
        return 0;
    e.lastCategory = category;
    // The length is taken from the body itself, since the caller gives none.
    e.lastTextLen = body ? static_cast<int>(std::strlen(body)) : 0;
    e.recvState = recv_state;
    e.sendState = send_state;
    return 1;
}

} // namespace zelm::messaging
