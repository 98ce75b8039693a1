// See sessions.h. The display command is "KEYWORD n" followed by three
// texts, each after a 0x0F byte; anything else in that place is refused.
#include "sessions.h"

namespace corvanesess {
namespace {

struct Kind {
    std::string_view keyword;
    const char* label;
};
// The labels are all eight characters wide, so the texts after them line up on the output, for
// example "INFO    " against "PROGRESS".
constexpr Kind kKinds[] = {
    {"DISPLAY_WARNING__DE", "WARNING "},
    {"DISPLAY_PROGRESS_DE", "PROGRESS"},
    {"DISPLAY_INFO_DE", "INFO    "},
};

} // namespace

void Sessions::show(const std::string& line) {
    // The flush after every line sends each message out at once, so a reply sent after this call
    // follows the line onto the output.
    std::fprintf(out_, "%s\n", line.c_str());
    std::fflush(out_);
}

kit::Reply Sessions::display(std::string_view label, std::string_view rest) {
    // The session number is everything before the first 0x0F byte. With no such byte, or a
    // non-number in front of it, the command is refused before anything is stored.
    size_t sep = rest.find('\x0f');
    int session = 0;
    if (sep == std::string_view::npos || !kit::parse_int(rest.substr(0, sep), session))
        return kit::error("expected a session number and three texts");
    std::string_view texts = rest.substr(sep + 1);
    std::vector<std::string_view> parts;
    // Splits on every remaining 0x0F and keeps empty pieces. For example, "a\x0f\x0fc" gives "a",
    // "", "c", and a trailing 0x0F adds an empty last piece, which makes four.
    for (;;) {
        size_t next = texts.find('\x0f');
        parts.push_back(texts.substr(0, next));
        if (next == std::string_view::npos) break;
        texts.remove_prefix(next + 1);
    }
    // The shape is checked before the session lookup, so a malformed message to an unknown session
    // reports the missing texts.
    if (parts.size() != 3) return kit::error("expected three texts");
    auto found = sessions_.find(session);
    if (found == sessions_.end()) return kit::error("no session " + std::to_string(session));
    std::string line(label);
    for (size_t i = 0; i < parts.size(); ++i) {
        // Empty texts are dropped. The first kept text follows the label after a space and later
        // ones after " | ", so "INFO    " with "a", "", "c" gives "INFO     a | c".
        if (parts[i].empty()) continue;
        line.append(line.size() == label.size() ? " " : " | ").append(parts[i]);
    }
    // The history keeps the line without its "[n] " tag, which only the shown copy carries.
    found->second.push_back(line);
    show("[" + std::to_string(session) + "] " + line);
    return kit::done();
}

kit::Reply Sessions::command(std::string_view text) {
    auto [word, rest] = kit::split_word(text);
    for (const Kind& k : kKinds)
        if (word == k.keyword) return display(k.label, rest);
    // The window commands only set two flags. Each one shows the combined state, for example
    // MAP_TO_FRONT_ON while unmapped shows "window unmapped, to front".
    if (word == "MAP_WIN" || word == "UNMAP_WIN" || word == "MAP_TO_FRONT_ON" ||
        word == "MAP_TO_FRONT_OFF") {
        if (!rest.empty()) return kit::error("takes no argument");
        if (word == "MAP_WIN" || word == "UNMAP_WIN") {
            mapped_ = word == "MAP_WIN";
        } else {
            to_front_ = word == "MAP_TO_FRONT_ON";
        }
        show(std::string("window ") + (mapped_ ? "mapped" : "unmapped") +
             (to_front_ ? ", to front" : ""));
        return kit::done();
    }
    // SYNC changes nothing. Lines from commands handled before it have already been flushed by
    // show.
    if (word == "SYNC") return rest.empty() ? kit::done() : kit::error("takes no argument");
    int session = 0;
    // Every remaining command needs one session number. So an unknown word with a number reaches
    // "unknown command", while one without a number gets this error.
    if (!kit::parse_int(rest, session)) return kit::error("expected a session number");
    if (word == "SS_NEW_STATUS_HANDLE") {
        // emplace leaves an existing session untouched, so opening a number twice is an error and
        // keeps that session's messages.
        if (!sessions_.emplace(session, std::vector<std::string>{}).second)
            return kit::error("session " + std::to_string(session) + " exists");
        show("[" + std::to_string(session) + "] session opened");
        return kit::done();
    }
    auto found = sessions_.find(session);
    if (word != "SS_NEW_STATUS_HANDLE" && word != "SS_SHOW_SESSION" && word != "SS_CLOSE_SESSION" &&
        word != "CLEAR" && word != "SS_HISTORY")
        return kit::error("unknown command");
    // After the name check, the session must exist for CLEAR, SS_HISTORY, SS_SHOW_SESSION and
    // SS_CLOSE_SESSION alike.
    if (found == sessions_.end()) return kit::error("no session " + std::to_string(session));
    std::string tag = "[" + std::to_string(session) + "] ";
    if (word == "CLEAR") {
        found->second.clear();
        show(tag + "cleared");
        return kit::done();
    }
    // The history goes back in the reply and is not shown on the output.
    if (word == "SS_HISTORY") return kit::done(history(session));
    if (word == "SS_SHOW_SESSION") {
        show(tag + "history:");
        for (const std::string& line : found->second)
            show(tag + "  " + line);
        return kit::done();
    }
    // Only SS_CLOSE_SESSION reaches this point. Erasing drops its messages, and the same number
    // can then be opened again.
    sessions_.erase(found);
    show(tag + "session closed");
    return kit::done();
}

std::string Sessions::history(int session) const {
    std::string out;
    auto found = sessions_.find(session);
    // An unknown session gives the same empty text as a session with no messages.
    if (found == sessions_.end()) return out;
    for (const std::string& line : found->second)
        out.append(line).append("\n");
    return out;
}

} // namespace corvanesess
