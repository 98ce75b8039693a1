// Read ahead for sequential remote reads; see read_ahead.h.
//
// Each answer becomes a chunk in the handle's queue, in the order of the
// requests: file bytes (the slot's reply body, taken over, not copied; a
// short answer is no end, its rest is asked again), the end of the file
// (FNAK "0"), or a failure. A read takes chunks from the front; an end or a
// failure stops it where the caller reaches it, never earlier.
#include "files/read_ahead.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "messaging/daemon_requests.h"
#include "messaging/outband_wait.h"
#include "messaging/sender.h"
#include "state/state.h"
#include "state/util.h"

using zelm::state::fail;
using zelm::state::lib;
namespace requests = zelm::messaging::requests;

namespace zelm::files::read_ahead {
namespace {

// FREADs in flight per handle: enough to keep the daemon busy over the
// round trip and over a scheduling delay on a busy machine, and to let it
// answer several at a time (with 4 the processes switched twice as often
// as with 16). Slots are lent only while free, and an open takes them back.
constexpr size_t kDepth = 16;

struct FreeBody {
    void operator()(char* p) const { std::free(p); }
};

struct Chunk {
    enum class Kind { bytes, end, failure };
    explicit Chunk(Kind k = Kind::bytes) : kind(k) {}
    Kind kind;
    std::unique_ptr<char, FreeBody> body;
    long length = 0;
    long taken = 0;
    int error = 0; // failure
};

struct InFlight {
    int slot;
    long asked;
};

struct Pipeline {
    std::deque<InFlight> flight; // oldest first
    std::deque<Chunk> chunks;    // answered, not yet taken by the caller
    long held = 0;               // bytes in chunks, not yet taken
    long asked = 0;              // bytes asked by the FREADs in flight
    bool stopped = false;        // an end or failure waits in chunks: ask nothing more
    bool engaged = false;
    bool eof = false; // the daemon's flag, as without read ahead
};

Pipeline& pipeline(int handle) {
    static Pipeline pipelines[requests::kFileSlots];
    return pipelines[handle];
}

bool answered(const requests::RequestSlot& s) {
    return s.reply_category == ZELM_FACK || s.reply_category == ZELM_FNAK ||
           s.reply_category == ZELM_SRVR_ERR;
}

// Turns the answer in slot `index` to a request of `asked` bytes into
// chunks.
void take_answer(Pipeline& p, int index, long asked) {
    requests::RequestSlot& s = requests::slot(index);
    if (s.reply_category == ZELM_FACK) {
        Chunk c;
        c.length = std::clamp<long>(s.reply_length, 0, asked);
        c.body.reset(s.reply_body);
        s.reply_body = nullptr;
        p.held += c.length;
        p.chunks.push_back(std::move(c));
    } else if (s.reply_category == ZELM_FNAK && s.reply_length >= 1 && s.reply_body &&
               std::strcmp(s.reply_body, "0") == 0) {
        p.chunks.push_back(Chunk(Chunk::Kind::end));
        p.stopped = true;
    } else {
        Chunk c(Chunk::Kind::failure);
        c.error = ZELM_E_FREAD;
        p.chunks.push_back(std::move(c));
        p.stopped = true;
    }
}

// Waits for the oldest answer in flight. False when the daemon went away
// first (the error set).
bool receive(Pipeline& p) {
    InFlight f = p.flight.front();
    requests::RequestSlot& s = requests::slot(f.slot);
    if (!zelm::messaging::read_until([&s] { return answered(s); })) {
        if (!ZelmErrorNo) ZelmErrorNo = ZELM_E_FREAD;
        return false;
    }
    p.flight.pop_front();
    p.asked -= f.asked;
    take_answer(p, f.slot, f.asked);
    std::free(s.reply_body);
    s.reply_body = nullptr;
    s.state = requests::kSlotFree;
    return true;
}

// Sends an FREAD of `want` bytes of `handle`'s file, answered in slot
// `index`, which waits for it.
bool send_fread(int index, int handle, long want) {
    requests::begin_wait(index, requests::SlotAnswer::file);
    std::string body = std::to_string(requests::slot(handle).file_id) + " " + std::to_string(want);
    return zelm::messaging::send_packet("dro", lib().own_address, ZELM_FREAD, body.c_str(),
                                        static_cast<int>(body.size())) != 0;
}

enum class Asked { sent, no_slot, failed };

// Sends one FREAD of `want` bytes from a free slot.
Asked ask(Pipeline& p, int handle, long want) {
    int index = requests::free_file_slot();
    if (index < 0) return Asked::no_slot;
    if (!send_fread(index, handle, want)) {
        requests::slot(index).state = requests::kSlotFree;
        if (!ZelmErrorNo) ZelmErrorNo = ZELM_E_FREAD;
        return Asked::failed;
    }
    p.flight.push_back({index, want});
    p.asked += want;
    return Asked::sent;
}

// One FREAD in the handle's own slot, waited for at once: the way on when
// no slot is free to lend.
bool ask_and_wait(Pipeline& p, int handle, long want) {
    requests::RequestSlot& s = requests::slot(handle);
    bool ok = send_fread(handle, handle, want) &&
              zelm::messaging::read_until([&s] { return answered(s); });
    if (ok) take_answer(p, handle, want);
    s.state = requests::kSlotOpen;
    if (!ok && !ZelmErrorNo) ZelmErrorNo = ZELM_E_FREAD;
    return ok;
}

// Keeps FREADs in flight: for what the caller still needs, never more
// (a short answer is asked again for the rest); with `keep_going`, whole
// ones up to kDepth for the reads to come.
bool top_up(Pipeline& p, int handle, long need, bool keep_going) {
    while (!p.stopped && p.flight.size() < kDepth) {
        long covered = p.held + p.asked;
        long want;
        if (covered < need)
            want = std::min(kReadLimit, need - covered);
        else if (keep_going && !p.eof)
            want = kReadLimit;
        else
            break;
        Asked a = ask(p, handle, want);
        if (a == Asked::failed) return false;
        if (a == Asked::no_slot) {
            if (p.flight.empty() && p.chunks.empty() && covered < need)
                return ask_and_wait(p, handle, want);
            break;
        }
    }
    return true;
}

void reset(Pipeline& p) {
    p = Pipeline{};
}

} // namespace

bool engaged(int handle) {
    return pipeline(handle).engaged;
}

bool at_end(int handle) {
    return pipeline(handle).eof;
}

long read(int handle, char* buffer, long total, bool keep_going) {
    Pipeline& p = pipeline(handle);
    p.engaged = true;
    ZelmErrorNo = 0;
    long got = 0;
    while (got < total) {
        if (p.chunks.empty()) {
            if (!top_up(p, handle, total - got, false)) return fail(ZelmErrorNo) - 1;
            if (p.chunks.empty() && (p.flight.empty() || !receive(p)))
                return fail(ZelmErrorNo ? ZelmErrorNo : ZELM_E_FREAD) - 1;
            continue;
        }
        Chunk& c = p.chunks.front();
        if (c.kind == Chunk::Kind::bytes) {
            long n = std::min(c.length - c.taken, total - got);
            if (n > 0) std::memcpy(buffer + got, c.body.get() + c.taken, static_cast<size_t>(n));
            c.taken += n;
            got += n;
            p.held -= n;
            if (c.taken == c.length) p.chunks.pop_front();
            continue;
        }
        Chunk stop = std::move(c);
        p.chunks.pop_front();
        p.stopped = false;
        for (const Chunk& rest : p.chunks)
            p.stopped = p.stopped || rest.kind != Chunk::Kind::bytes;
        if (stop.kind == Chunk::Kind::failure) return fail(stop.error) - 1;
        p.eof = true;
        if (got == 0) return fail(ZELM_E_EOF), 0;
        return got;
    }
    // Asks for the next call's bytes now, while the caller works on these.
    // These bytes are the caller's whatever happens: a send that fails is
    // tried again, and reported, by the next read.
    if (keep_going && !top_up(p, handle, 0, true)) ZelmErrorNo = 0;
    return got;
}

bool settle(int handle) {
    Pipeline& p = pipeline(handle);
    while (!p.flight.empty())
        if (!receive(p)) return false;
    return true;
}

void settle_all() {
    for (int i = 0; i < requests::kFileSlots; ++i)
        if (!pipeline(i).flight.empty() && !settle(i)) return;
}

long held(int handle) {
    return settle(handle) ? pipeline(handle).held : -1;
}

long forget(int handle) {
    Pipeline& p = pipeline(handle);
    bool ok = settle(handle);
    long ahead = p.held;
    reset(p);
    return ok ? ahead : -1;
}

} // namespace zelm::files::read_ahead
