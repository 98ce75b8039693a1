// Which programs this process may talk to: disabling a program silences
// every peer that runs it and defers its start; enabling brings it back,
// starts it, or connects it at a given address. NOTIFY "reinvoke" moves the
// entries of a restarted peer to its new address.
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "app/app.h"
#include "messaging/sender.h"
#include "state/handles.h"
#include "state/state.h"
#include "state/util.h"
#include "support/kbl.h"

using namespace zelm::state;

namespace {

// The daemon-gone code is checked before ZelmErrorNo is cleared below, so it survives every later
// call and server messages are then dropped with 0.
bool daemon_gone() {
    return ZelmErrorNo == ZELM_E_DAEMON_GONE;
}

// An address without its leading "!" and server letter.
std::string_view bare_address(std::string_view address) {
    // A "!" followed by at least one character loses two characters, the "!" and the letter after
    // it; a lone "!" becomes empty. For example "!xAB" gives "AB", and "AB" stays "AB".
    if (!address.empty() && address[0] == '!') return address.substr(address.size() >= 2 ? 2 : 1);
    return address;
}

// The checks run in this order: a disabled program counts as sent without sending anything, and a
// lost entry must be reinvoked first. The later checks read e again because reinvoke may have
// changed it.
int send_server_message(int handle, int category, const std::string& text) {
    if (daemon_gone()) return 0;
    ZelmErrorNo = 0;
    if (!check_handle(handle)) return 0;
    ZelmEntry& e = ZelmMessage[handle];
    if (is_disabled_program(e)) return 1;
    if (e.entryState == ENTRY_LOST && !zelm::app::reinvoke(handle)) return 0;
    if (e.fNonVelmor) return fail(ZELM_E_NON_VELMOR);
    if (e.entryState != ENTRY_ACTIVE) return fail(ZELM_E_HANDLE);
    return zelm::messaging::send_to_entry(handle, category, text.c_str(),
                                          static_cast<int>(text.size()));
}

// Scans entries in index order and returns the lowest index in any of the given states whose
// program matches, so a lower index wins whatever the order of the list; -1 when none matches.
int first_entry(std::initializer_list<int> states, const char* program) {
    for (int i = 0; i < table_size(); ++i) {
        const ZelmEntry& e = ZelmMessage[i];
        for (int s : states)
            if (e.entryState == s && same_text(e.program, program)) return i;
    }
    return -1;
}

// In "... -dro_enable PROGRAM ADDRESS ...", the address is replaced when it
// names the old process (its "!" and letter kept).
bool redirect_enable_option(ZelmEntry& e, std::string_view old_address,
                            std::string_view new_address) {
    // An entry with no argument string, or without the option, has nothing to redirect and counts
    // as success.
    if (!e.args) return true;
    std::string args(e.args);
    size_t at = args.find("-dro_enable");
    if (at == std::string::npos) return true;
    size_t i = at + std::strlen("-dro_enable");
    auto skip_blanks = [&] {
        while (i < args.size() && args[i] == ' ')
            ++i;
    };
    auto skip_word = [&] {
        while (i < args.size() && args[i] != ' ')
            ++i;
    };
    skip_blanks();
    skip_word(); // program
    skip_blanks();
    size_t start = i;
    // Skips the "!" and its letter, clamped to the string's end, so that only the bare address is
    // compared and replaced.
    if (start < args.size() && args[start] == '!') start = std::min(start + 2, args.size());
    skip_word();
    // old_address is already bare; for "-dro_enable P !xAB" with old "AB" and new "CD", the args
    // become "-dro_enable P !xCD".
    if (std::string_view(args).substr(start, i - start) != old_address) return true;
    args.replace(start, i - start, new_address);
    return zelm::state::assign_string(&e.args, args.c_str());
}

} // namespace

namespace zelm::app {

int enable_server(int handle, const char* program, const char* address) {
    // A null program or address becomes empty, so program "P" with no address sends "P ".
    std::string text = std::string(program ? program : "") + " " + (address ? address : "");
    return send_server_message(handle, ZELM_ENABLE, text);
}

int disable_server(int handle, const char* program) {
    return send_server_message(handle, ZELM_DISABLE, program ? program : "");
}

int enable_program(const char* program, const char* address) {
    // A disabled record of the program is reused; otherwise a new handle is taken.
    int h = first_entry({ENTRY_DISABLED}, program);
    bool was_disabled = h >= 0;
    if (!was_disabled) {
        ZelmErrorNo = 0;
        if (!zelm::state::new_handle(&h)) return 0;
    }
    ZelmEntry& e = ZelmMessage[h];
    // An explicit address other than "default" makes the record an active connection at that
    // address, whether it was disabled or new.
    if (address && *address && kbl_strcmp(address, "default") != 0) {
        e.entryState = ENTRY_ACTIVE;
        if (!zelm::state::assign_string(&e.fromAddress, lib().own_address) ||
            !zelm::state::assign_string(&e.address, address) ||
            !zelm::state::assign_string(&e.program, program))
            return 0;
        e.sendState = STREAM_IDLE;
        e.recvState = STREAM_IDLE;
        e.fEnabledAt = 1;
        return 1;
    }
    // A program that was never disabled and has no explicit address needs nothing more; the new
    // handle stays as new_handle left it.
    if (!was_disabled) return 1;
    e.entryState = ENTRY_ACTIVE;
    if (e.address && *e.address) return 1; // running: only enabled again
    // Its start was deferred while it was disabled.
    return zelm::app::invoke_entry(h, e.program, e.host, e.args, e.fReinvoke, e.fNonVelmor, nullptr,
                                   0, e.workDir);
}

int disable_program(const char* program) {
    lib().some_disabled = true;
    // Only the lowest-index active or disabled record of the program changes state here.
    int h = first_entry({ENTRY_ACTIVE, ENTRY_DISABLED}, program);
    if (h >= 0) {
        ZelmMessage[h].entryState = ENTRY_DISABLED;
        return 1;
    }
    ZelmErrorNo = 0;
    if (!zelm::state::new_handle(&h)) return 0;
    ZelmEntry& e = ZelmMessage[h];
    // Fresh record of a disabled program: no address, so that enabling it
    // later starts it.
    if (!zelm::state::assign_string(&e.program, program) ||
        !zelm::state::assign_string(&e.address, nullptr))
        return 0;
    // disable_program returns 0 on a failed copy with the handle already taken; here it has
    // succeeded.
    e.entryState = ENTRY_DISABLED;
    return 1;
}

// Only "reinvoke OLD NEW" is acted on; any other text, or one with fewer than two spaces, is
// ignored with 1. "reinvoke !xAB CD" gives old "AB" and new "CD".
int apply_notice(const char* text) {
    if (!text) return 1;
    std::string_view t(text);
    size_t first = t.find(' ');
    if (first == std::string_view::npos) return 1;
    size_t second = t.find(' ', first + 1);
    if (second == std::string_view::npos || t.substr(0, first) != "reinvoke") return 1;
    std::string old_address(bare_address(t.substr(first + 1, second - first - 1)));
    std::string new_address(t.substr(second + 1));

    for (int i = 0; i < table_size(); ++i) {
        ZelmEntry& e = ZelmMessage[i];
        // Free entries and entries without an address are skipped entirely, including the args
        // rewrite below.
        if (e.entryState == ENTRY_FREE || !e.address) continue;
        std::string_view address(e.address);
        if (bare_address(address) == old_address) {
            // The "!" and letter of the stored address are kept: "!xAB" becomes "!xCD".
            std::string prefix(address.substr(0, address.size() - bare_address(address).size()));
            if (!zelm::state::assign_string(&e.address, (prefix + new_address).c_str())) return 0;
            // The moved entry becomes active again with idle streams, and its last text length is
            // reset.
            e.entryState = ENTRY_ACTIVE;
            e.lastTextLen = 0;
            e.sendState = STREAM_IDLE;
            e.recvState = STREAM_IDLE;
        }
        // The enable option in args is rewritten for every in-use entry with an address, whether
        // or not that entry's own address matched.
        if (!redirect_enable_option(e, old_address, new_address)) return 0;
    }
    return 1;
}

} // namespace zelm::app
