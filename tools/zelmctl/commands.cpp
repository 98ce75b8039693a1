// The commands that act on processes: listing, starting, sending, asking,
// ending and waiting; and the table of every command (monitor's is in
// monitor.cpp) that main() runs them from.
#include "commands.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "output.h"
#include "zelm.h"

namespace zelmctl {
namespace {

// Room for any text a peer can send.
std::vector<char> g_text(ZELM_MAX_TEXT_SIZE);

// Implements zelmctl's process commands on a Session and holds the command table. Each run_
// function checks its argument count with want_args and reaches the daemon through the session, by
// join or, for an address argument, by connect through target. It then calls the library and
// returns an exit status such as kOk, kUsage, kNoDaemon or kFailed. Replies from peers land in the
// shared g_text buffer through wait_for or zelm_query_status, so its text holds only until the
// next wait. main() uses find_command to pick a command from kCommands.
std::string category_name(int code) {
    char word[ZELM_CATEGORY_WORD_SIZE] = "";
    if (!zelm_util_int_to_category(code, word)) return std::to_string(code);
    return word;
}

// A category as a word ("DATA") or a code ("11").
bool parse_category(const std::string& text, int& code) {
    char* end = nullptr;
    long n = std::strtol(text.c_str(), &end, 10);
    // An all-digit text is taken as a code, which must be 1 to 999 and have a word from
    // zelm_util_int_to_category. Empty text fails this test and falls through to the word lookup,
    // which refuses any word mapping to ZELM_NONE.
    if (!text.empty() && *end == '\0') {
        char word[ZELM_CATEGORY_WORD_SIZE];
        code = static_cast<int>(n);
        return n > 0 && n < 1000 && zelm_util_int_to_category(code, word);
    }
    return zelm_util_category_to_int(text.c_str(), &code) && code != ZELM_NONE;
}

bool want_args(const Options& o, size_t least, size_t most) {
    if (o.args.size() >= least && o.args.size() <= most) return true;
    // Both bounds are inclusive. The complaint ends with the command's usage.
    complain(o.command + ": " + (o.args.size() < least ? "missing" : "too many") + " arguments\n" +
             usage(o.command));
    return false;
}

// A handle for the address given as the first argument; -1 after complaining.
int target(const Options& o, Session& s, int& exit_code) {
    std::string error;
    // On failure, connect sets exit_code, and the callers return it unchanged.
    int handle = s.connect(o.args[0], error, exit_code);
    if (handle < 0) complain(error);
    return handle;
}

// Waits on `handle` for one of `wanted` (or the peer's end); the category
// that came, with the text in g_text, or -1 when the wait failed.
int wait_for(int handle, std::initializer_list<int> wanted) {
    for (;;) {
        int category = 0, length = 0;
        // Cleared before each wait, so text from an earlier packet cannot be read as this one's.
        g_text[0] = '\0';
        int ok = zelm_wait_n(handle, &category, g_text.data(), static_cast<int>(g_text.size()),
                             &length, 0, 1);
        // A failed wait still counts when it reports ZELM_SRVR_ERR, the peer's end; any other
        // failure returns -1.
        if (!ok && category != ZELM_SRVR_ERR) return -1;
        // SRVR_ERR and NAK end every wait, whatever was wanted. Other categories not in wanted are
        // skipped and the loop waits again, so with an empty list only those two, or a failure,
        // return.
        if (category == ZELM_SRVR_ERR || category == ZELM_NAK) return category;
        for (int w : wanted)
            if (category == w) return category;
    }
}

} // namespace

int run_ps(const Options& o, Session& s) {
    if (!want_args(o, 0, 0)) return kUsage;
    std::vector<ProcessRecord> records;
    std::string error;
    if (!s.list(records, error)) {
        complain(error);
        return kNoDaemon;
    }
    std::string text = o.json ? process_json(records) : process_table(records, is_terminal(stdout));
    std::fputs(text.c_str(), stdout);
    return kOk;
}

int run_invoke(const Options& o, Session& s) {
    // The program name plus at most 999 arguments.
    if (!want_args(o, 1, 1000)) return kUsage;
    std::string error;
    if (!s.join(error)) {
        complain(error);
        return kNoDaemon;
    }
    // The daemon splits the argument string at blanks; quotes keep a word.
    std::string args;
    for (size_t i = 1; i < o.args.size(); ++i) {
        const std::string& a = o.args[i];
        // Double quotes are what group a word here, so an argument that contains one is refused.
        if (a.find('"') != std::string::npos) {
            complain("invoke: an argument may not contain '\"'");
            return kUsage;
        }
        if (!args.empty()) args.push_back(' ');
        // Empty arguments and those with a space or tab get quoted: the arguments a b, an empty
        // one and c become "a b" "" c.
        bool quote = a.empty() || a.find_first_of(" \t") != std::string::npos;
        args += quote ? "\"" + a + "\"" : a;
    }
    int handle = -1;
    char err[1024] = "";
    // With no arguments, null is passed instead of an empty string.
    if (!zelm_invoke(&handle, o.args[0].c_str(), nullptr, args.empty() ? nullptr : args.c_str(), 0,
                     err, nullptr) ||
        handle < 0) {
        // The message the library left in err comes first; library_error is used when err stays
        // empty.
        std::string why = err[0] ? escaped(err) : library_error();
        complain("invoke " + escaped(o.args[0]) + ": " + why);
        return kFailed;
    }
    // ZelmMessage is indexed by the handle that zelm_invoke filled in; an entry without an address
    // prints an empty line.
    const char* address = ZelmMessage[handle].address;
    std::printf("%s\n", address ? address : "");
    return kOk;
}

int run_send(const Options& o, Session& s) {
    if (!want_args(o, 2, 3)) return kUsage;
    int code = 0;
    if (!parse_category(o.args[1], code)) {
        complain("send: unknown category '" + escaped(o.args[1]) + "'");
        return kUsage;
    }
    int exit_code = kFailed;
    int handle = target(o, s, exit_code);
    if (handle < 0) return exit_code;
    const std::string body = o.args.size() > 2 ? o.args[2] : "";
    // One packet and no exchange around it: no wait for an acknowledgement.
    char own[256] = "";
    // The packet goes straight to the target's address with zelmctl's own address as its source.
    zelm_query_own_address(own);
    if (!zelm_send_packet(ZelmMessage[handle].address, own, code, body.c_str(),
                          static_cast<int>(body.size()))) {
        complain("send " + category_name(code) + " to " + o.args[0] + ": " + library_error());
        return kFailed;
    }
    return kOk;
}

int run_cmd(const Options& o, Session& s) {
    if (!want_args(o, 2, 2)) return kUsage;
    int exit_code = kFailed;
    int handle = target(o, s, exit_code);
    if (handle < 0) return exit_code;
    if (!zelm_send_msg(handle, ZELM_CMD, o.args[1].c_str(), static_cast<int>(o.args[1].size()))) {
        complain("cmd to " + o.args[0] + ": " + library_error());
        return kFailed;
    }
    // Only DONE and ERROR are wanted. wait_for also returns SRVR_ERR on the target's end, NAK on a
    // refusal, or -1 on failure, each handled below.
    int category = wait_for(handle, {ZELM_DONE, ZELM_ERROR});
    if (category == ZELM_DONE || category == ZELM_ERROR) {
        std::printf("%s %s\n", category == ZELM_DONE ? "DONE" : "ERROR",
                    escaped(g_text.data()).c_str());
        // ERROR exits with kNegative, the status the cmd usage text calls 1.
        return category == ZELM_DONE ? kOk : kNegative;
    }
    if (category == ZELM_SRVR_ERR)
        complain("cmd: " + o.args[0] + " ended: " + escaped(g_text.data()));
    else if (category == ZELM_NAK)
        complain("cmd: " + o.args[0] + " refused: " + escaped(g_text.data()));
    else
        complain("cmd: no answer from " + o.args[0] + ": " + library_error());
    return kFailed;
}

int run_status(const Options& o, Session& s) {
    if (!want_args(o, 1, 1)) return kUsage;
    int exit_code = kFailed;
    int handle = target(o, s, exit_code);
    if (handle < 0) return exit_code;
    int status = 0;
    if (!zelm_query_status(handle, &status, g_text.data())) {
        complain("status of " + o.args[0] + ": " + library_error());
        return kFailed;
    }
    // Only 0 to 2 are used as indexes into ZelmStatusFlagString; any other status prints "?".
    const char* word = status >= 0 && status <= 2 ? ZelmStatusFlagString[status] : "?";
    std::string text = escaped(g_text.data());
    // The text may already begin with the word.
    if (text.rfind(word, 0) == 0)
        std::printf("%s\n", text.c_str());
    else
        std::printf("%s%s%s\n", word, text.empty() ? "" : " ", text.c_str());
    return kOk;
}

int run_kill(const Options& o, Session& s) {
    if (!want_args(o, 1, 1)) return kUsage;
    int exit_code = kFailed;
    int handle = target(o, s, exit_code);
    if (handle < 0) return exit_code;
    if (!zelm_kill(handle)) {
        // A ZELM_E_KILL failure gets its own explanation; every other failure shows the library's
        // message.
        if (zelm_get_error_no() == ZELM_E_KILL)
            complain("kill " + o.args[0] +
                     ": refused; the daemon passes KILL only from the process's invoker (the "
                     "process that started it), and zelmctl did not start it");
        else
            complain("kill " + o.args[0] + ": " + library_error());
        return kFailed;
    }
    return kOk;
}

int run_wait(const Options& o, Session& s) {
    if (!want_args(o, 1, 1)) return kUsage;
    int exit_code = kFailed;
    std::string error, notice;
    int handle = s.connect(o.args[0], error, exit_code);
    if (handle < 0) {
        // Ended before the wait began: the daemon remembers how.
        if (exit_code == kFailed && s.ended_notice(o.args[0], notice)) {
            std::printf("%s ended: %s\n", o.args[0].c_str(), escaped(notice).c_str());
            return kOk;
        }
        complain(error);
        return exit_code;
    }
    // The daemon tells a process's end to those it exchanged packets with: a
    // status question makes zelmctl one of them. A busy program does not
    // answer it; its end then comes in place of the answer, with the notice.
    int status = 0;
    if (!zelm_query_status(handle, &status, g_text.data())) {
        // A failed status question still means the process ended when the entry's last category is
        // SRVR_ERR or the library reports ZELM_E_CLOSED. This path prints no notice.
        if (ZelmMessage[handle].lastCategory == ZELM_SRVR_ERR ||
            zelm_get_error_no() == ZELM_E_CLOSED) {
            std::printf("%s ended\n", o.args[0].c_str());
            return kOk;
        }
        complain("wait for " + o.args[0] + ": " + library_error());
        return kFailed;
    }
    // The end may already have come in place of the status answer, with its notice left in g_text.
    // Otherwise wait_for with no wanted categories blocks until SRVR_ERR, and a NAK or a failure
    // is reported as an error.
    bool ended = ZelmMessage[handle].lastCategory == ZELM_SRVR_ERR;
    if (!ended && wait_for(handle, {}) != ZELM_SRVR_ERR) {
        complain("wait for " + o.args[0] + ": " + library_error());
        return kFailed;
    }
    std::printf("%s ended: %s\n", o.args[0].c_str(), escaped(g_text.data()).c_str());
    return kOk;
}

namespace {

// Each entry pairs a command word with its synopsis, help text and run function.
constexpr Command kCommands[] = {
    {"ps", "zelmctl ps [--json]",
     "Lists the daemon's processes: program, address, status word and pid.\n"
     "--json writes one JSON array of objects instead of a table.\n",
     run_ps},
    {"invoke", "zelmctl invoke PROGRAM [ARGS...]",
     "Starts PROGRAM (from the daemon's --path) as a family program and prints\n"
     "its address. zelmctl is its invoker: it leaves the daemon right after, so\n"
     "the program learns that its invoker detached and nobody may KILL it.\n",
     run_invoke},
    {"send", "zelmctl send ADDRESS CATEGORY [BODY]",
     "Sends one packet of CATEGORY (a word such as DATA or a code such as 11)\n"
     "with BODY to the process at ADDRESS, and waits for nothing.\n",
     run_send},
    {"cmd", "zelmctl cmd ADDRESS TEXT",
     "Sends CMD TEXT to ADDRESS and prints the answer, \"DONE text\" or\n"
     "\"ERROR text\". Exit status 0 for DONE, 1 for ERROR.\n",
     run_cmd},
    {"status", "zelmctl status ADDRESS",
     "Asks the process at ADDRESS for its status and prints \"WORD text\".\n", run_status},
    {"kill", "zelmctl kill ADDRESS",
     "Asks the daemon to end the process at ADDRESS. The daemon passes KILL on\n"
     "only from the process's invoker, so this fails for any process that this\n"
     "zelmctl run did not start.\n",
     run_kill},
    {"wait", "zelmctl wait ADDRESS",
     "Waits until the process at ADDRESS ends and prints its exit notice.\n", run_wait},
    {"monitor", "zelmctl monitor [--address A] [--category C] [--pcap FILE] [--count N]",
     "Prints every packet the daemon routes, one line each: time, source,\n"
     "destination, category and a printable preview of the body. --address\n"
     "keeps packets from or to A, --category those of category C, --pcap\n"
     "also writes them (unfiltered) to FILE as pcapng, --count stops after N\n"
     "printed packets. Needs a connection as the daemon's own user or root.\n",
     run_monitor},
};

} // namespace

const Command* find_command(std::string_view name) {
    // A linear scan that compares whole names, so a prefix such as "st" matches nothing; null when
    // no name matches.
    for (const Command& c : kCommands)
        if (c.name == name) return &c;
    return nullptr;
}

} // namespace zelmctl
