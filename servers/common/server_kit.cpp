// See server_kit.h.
#include "server_kit.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "zelm.h"

namespace kit {
namespace {

const char* g_program = "server";
Handler g_handler;
std::vector<char> g_text(ZELM_MAX_TEXT_SIZE + 1);

// Runs for each incoming message. Handlers get a view into the shared buffer, so their `text` is
// valid only until the next message is read.
void on_message(int handle) {
    if (handle < 0) return; // the daemon is gone; the library ends the process
    int category = 0;
    // The buffer holds one byte more than ZELM_MAX_TEXT_SIZE. `category` starts at 0 so a failed
    // read leaves it at a value that is neither CMD nor DATA.
    if (!zelm_recv_msg_n(handle, &category, g_text.data(), static_cast<int>(g_text.size()))) {
        log_line("message not readable: " +
                 std::string(zelm_get_error_message(zelm_get_error_no())));
        // Only a CMD gets an ERROR answer when its text cannot be read; other categories get no
        // answer.
        if (category == ZELM_CMD) zelm_send_msg(handle, ZELM_ERROR, "message not readable", 0);
        return;
    }
    // Any category other than CMD or DATA is dropped without a log line or an answer.
    if (category != ZELM_CMD && category != ZELM_DATA) return;
    std::string_view text(g_text.data());
    Reply reply = g_handler(handle, category, text);
    // Only the first 200 characters of a failed request are logged, next to the handler's reason.
    if (!reply.ok) log_line(std::string(text.substr(0, 200)) + ": " + reply.text);
    // A CMD is always answered; a DATA is answered only when the handler sets answer_data.
    if (category == ZELM_CMD || reply.answer_data)
        zelm_send_msg(handle, reply.ok ? ZELM_DONE : ZELM_ERROR, reply.text.c_str(), 0);
}

} // namespace

int serve(const char* program, int* argc, char** argv, int* parent, Handler handler) {
    g_program = program;
    if (!zelm_init(argc, argv, parent)) {
        std::fprintf(stderr, "%s: zelm_init: %s\n", program,
                     zelm_get_error_message(zelm_get_error_no()));
        return 1;
    }
    // The handler is stored before the callback is registered, so on_message never calls an empty
    // handler.
    g_handler = std::move(handler);
    zelm_set_callback(on_message);
    log_line("ready");
    VLnvtMainLoop();
    // Reached only if the main loop returns.
    return 0;
}

void log_line(const std::string& line) {
    std::fprintf(stderr, "%s: %s\n", g_program, line.c_str());
    std::fflush(stderr);
}

bool safe_name(std::string_view name) {
    // A leading dot rejects ".", ".." and hidden files. The length limit is in bytes, so 255 is
    // the largest accepted size.
    if (name.empty() || name.size() >= 256 || name.front() == '.') return false;
    for (char c : name)
        if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    return true;
}

bool write_file(const std::string& name, std::string_view content, std::string& why) {
    if (!safe_name(name)) {
        why = "not a plain file name: " + name;
        return false;
    }
    // O_NOFOLLOW makes the open fail when `name` is a symbolic link. O_TRUNC replaces any old
    // content. The file mode is 0644, less the umask.
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        why = name + ": " + std::strerror(errno);
        return false;
    }
    bool ok = true;
    // write may take only part of the content, so the loop removes what was written and retries
    // until nothing is left; EINTR retries without consuming anything.
    while (!content.empty()) {
        ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            why = name + ": " + std::strerror(errno);
            ok = false;
            break;
        }
        content.remove_prefix(static_cast<size_t>(n));
    }
    // A close error is reported only when the writes succeeded, so an earlier reason in `why` is
    // kept.
    if (::close(fd) != 0 && ok) {
        why = name + ": " + std::strerror(errno);
        ok = false;
    }
    return ok;
}

std::pair<std::string_view, std::string_view> split_word(std::string_view text) {
    size_t space = text.find(' ');
    // "open_file a b" gives {"open_file", "a b"}. Text without a space is all word with an empty
    // rest, and a leading space gives an empty word.
    if (space == std::string_view::npos) return {text, {}};
    return {text.substr(0, space), text.substr(space + 1)};
}

bool parse_int(std::string_view text, int& value) {
    if (text.empty()) return false;
    // from_chars accepts no leading '+' or whitespace and fails on overflow. The end check rejects
    // trailing characters, so "12x" fails.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

} // namespace kit
