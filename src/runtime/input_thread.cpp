// The input thread: the only reader of the daemon channel. It frames each
// packet, hands every ordinary one to the reader through the inbox, drops
// PING, and handles KILL and INTR itself.
//
// Urgent handling never stops the application's thread. The input thread
// takes the library lock, which the application's thread holds only while
// it runs library code and gives up whenever it blocks or runs a callback
// (library_lock.h); the callbacks of KILL and INTR then run on this thread
// while the application's own code goes on. While it handles one, further
// packets that the handling waits for (the exit notice's answer) are read
// straight from the channel (the direct source of inbox.h).
//
// KILL ends the process within kKillBound whatever the application's thread
// does: a deadline thread ends it when the handling cannot finish (the
// library lock kept by a call blocked in a write, a callback that never
// returns). Streams are flushed on a helper thread with a deadline, so a
// stream lock that another thread keeps costs time, never a hang.
//
// End of the channel: a read that fails or finds the end never forwards a
// partial packet. The reader is told with SRVR_ERR from "dro", exactly as
// when the daemon reports its own failure, so every wait ends with
// ZELM_E_DAEMON_GONE; then the inbox is closed and the thread ends.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "channel/channel.h"
#include "messaging/dispatch.h"
#include "messaging/inbox.h"
#include "messaging/messaging.h"
#include "messaging/peer_ends.h"
#include "messaging/reader.h"
#include "platform/platform.h"
#include "runtime/channel_framer.h"
#include "runtime/runtime.h"
#include "state/library_lock.h"
#include "state/state.h"
#include "wire/category.h"
#include "wire/packet.h"

namespace platform = zelm::platform;
namespace wire = zelm::wire;
using zelm::channel::ipc_debug;
using zelm::messaging::inbox;
using zelm::runtime::ChannelFramer;
using zelm::state::lib;
using zelm::state::library_lock;

namespace {

constexpr size_t kConsoleLine = 1000000;
// How long the KILL handling may wait for the library lock before it gives
// up the callbacks and the exit notice, and when the process ends at the
// latest, counted from the KILL's arrival.
constexpr auto kKillLockWait = std::chrono::milliseconds(500);
constexpr auto kKillBound = std::chrono::milliseconds(900);

std::atomic<bool> g_started{false};

// The input source and its hand-over (attach, detach). The application's
// thread changes the source and bumps the generation; every blocking wait
// of the input thread polls the wake-up beside its input, so it follows
// at once, whatever its old input does.
std::atomic<unsigned> g_generation{0};
// Typed lines (debug console mode) instead of packets, read from this
// descriptor; after their end the thread waits for a new source.
std::atomic<bool> g_typed_input{false};
std::atomic<int> g_typed_fd{-1};
// A DACK was read: the daemon closes the channel next, which is no end of
// the daemon for us. Nobody reads the channel until the source changes.
std::atomic<bool> g_parked{false};

platform::Wakeup& wakeup() {
    // Never destroyed, like the role: the thread may poll it during exit.
    alignas(platform::Wakeup) static unsigned char storage[sizeof(platform::Wakeup)];
    static platform::Wakeup* instance = ::new (storage) platform::Wakeup();
    return *instance;
}

// The input thread's watch of the channel (and of the wake-up). The
// application's thread pauses it while it blocks in a read of its own and
// then owes a resume, which the library lock's release or a write pays
// (resume_owed); also owed when its read left bytes in the framer, where no
// watch sees them. Pause first, then owe: a resume that runs between the
// two finds nothing owed, and one that runs after finds the pause.
platform::PausableWatch& watch() {
    alignas(platform::PausableWatch) static unsigned char storage[sizeof(platform::PausableWatch)];
    static platform::PausableWatch* instance = ::new (storage) platform::PausableWatch(wakeup());
    return *instance;
}
std::atomic<bool> g_resume_owed{false};
std::atomic<bool> g_bytes_left{false};

void resume_owed() {
    if (!g_resume_owed.load(std::memory_order_acquire) || !g_resume_owed.exchange(false)) return;
    watch().resume();
    if (g_bytes_left.exchange(false)) wakeup().signal();
}

bool source_moved(unsigned generation) {
    return g_generation.load() != generation;
}
// Owned by the input thread (MultipleIntr hold), read by the application's
// thread only under the library lock that the hold keeps.
std::atomic<bool> g_holding_for_intr{false};

// Who reads the channel. The input thread reads it whenever it has bytes,
// but the application's thread, when it waits inside the library with
// nothing in the inbox, takes the reader's role and reads the next packet
// itself: one thread hand-over less per message. The framer and its read
// buffer go with the role (and while it blocks in its read, the input
// thread's watch is paused: see watch()). A holder keeps the role until the packet it read
// has taken effect (pushed into the inbox, or KILL or INTR handled), so the
// other thread never blocks in a read while a packet waits for it; the
// handling may read on under the same role (it is recursive).
//
// Lock order: the role, then the library lock. The application's thread,
// which holds the library lock, only ever tries the role without waiting.
struct ReaderRole {
    std::mutex mutex;
    platform::WaitWord freed; // changes whenever the role comes free
    std::thread::id owner;
    int depth = 0;
    // Counts the outermost takes, so that the input thread can tell whether
    // another thread held the role since it last polled the channel.
    unsigned long takes = 0;
    bool ended = false; // the channel ended
    ChannelFramer framer;
};
ReaderRole& role() {
    // Never destroyed: the input thread may still read while the process
    // runs its exit handlers.
    alignas(ReaderRole) static unsigned char storage[sizeof(ReaderRole)];
    static ReaderRole* instance = ::new (storage) ReaderRole();
    return *instance;
}

// Waits, with the role's mutex held by `lock` (given up meanwhile), while
// `held` says the role is held; it is looked at again whenever the role
// comes free.
template <typename Held> void wait_while(std::unique_lock<std::mutex>& lock, Held held) {
    ReaderRole& r = role();
    while (held()) {
        uint32_t ticket = r.freed.ticket();
        lock.unlock();
        r.freed.wait(ticket);
        lock.lock();
    }
}

// Waits until nobody holds the role.
void wait_until_free(std::unique_lock<std::mutex>& lock) {
    wait_while(lock, [] { return role().depth != 0; });
}

// Takes the role; waits for it unless `wait` is false (then false when
// another thread has it).
bool take_role(bool wait) {
    ReaderRole& r = role();
    auto me = std::this_thread::get_id();
    std::unique_lock lock(r.mutex);
    if (r.depth && r.owner == me) {
        ++r.depth;
        return true;
    }
    if (r.depth && !wait) return false;
    wait_until_free(lock);
    r.owner = me;
    r.depth = 1;
    ++r.takes;
    return true;
}

// For the input thread: takes the role when it is free; when another
// thread holds it, waits until that holder lets it go but does not take it
// (the holder has read what woke us) and returns false, unless the holder
// left bytes in the framer. Taking it for nothing would only hold up the
// application's thread on its way to its next read. It waits for that one
// holder only, not for a moment when nobody holds the role: the
// application's thread takes it again for its next read, mostly before
// this thread runs (it does not preempt), and waiting on would cost a
// hand-over of the role per packet.
// `take` is then the number of this take, or the take count at the moment
// the role was let go.
bool take_role_unless_busy(unsigned long& take) {
    ReaderRole& r = role();
    std::unique_lock lock(r.mutex);
    bool busy = r.depth != 0;
    unsigned long seen = r.takes;
    wait_while(lock, [&r, seen] { return r.depth != 0 && r.takes == seen; });
    // Bytes that the holder's read brought along wait in the framer, where
    // no poll sees them: those are this thread's to read, unless a new
    // holder has come, which reads them.
    if (r.depth == 0 && (!busy || r.framer.has_buffered())) {
        r.owner = std::this_thread::get_id();
        r.depth = 1;
        take = ++r.takes;
        return true;
    }
    take = r.takes;
    return false;
}

void release_role() {
    ReaderRole& r = role();
    bool freed;
    {
        std::lock_guard lock(r.mutex);
        freed = --r.depth == 0;
        if (freed) r.owner = std::thread::id{};
    }
    if (freed) r.freed.wake_all();
}

// Holds the role for a scope.
class RoleHeld {
  public:
    RoleHeld() { take_role(true); }
    ~RoleHeld() { release_role(); }
    RoleHeld(const RoleHeld&) = delete;
    RoleHeld& operator=(const RoleHeld&) = delete;
};

bool channel_has_ended() {
    ReaderRole& r = role();
    std::lock_guard lock(r.mutex);
    return r.ended;
}

// A trace line with the count of handled packets, which the input thread
// and the application's thread both move: read atomically, and only when
// tracing.
void trace(const char* format, const char* text) {
    if (!ipc_debug()) return;
    std::fprintf(stderr, format, std::atomic_ref<int>(stdin_msgCount).load(), text);
    std::fflush(stderr);
}

void trace_text(const char* format, const char* text) {
    if (!ipc_debug()) return;
    std::fprintf(stderr, format, text);
    std::fflush(stderr);
}

void report(const char* format, long n, const char* text) {
    std::fprintf(stderr, format, n, text);
    std::fflush(stderr);
}

bool source_changing() {
    return std::atomic_ref<int>(ZelmWinAddInput).load(std::memory_order_acquire) != 0;
}

// The channel is gone: tell the reader as the daemon would, then close the
// inbox so that every later read finds its end at once.
void channel_ended() {
    if (source_changing()) return;
    {
        // Once, whichever reader finds the end first.
        ReaderRole& r = role();
        std::lock_guard lock(r.mutex);
        if (r.ended) return;
        r.ended = true;
    }
    // The daemon's end is gone: writes must find that out (EPIPE) rather
    // than fill a pipe that only this process still reads.
    zelm::channel::release_output_reader();
    std::string packet;
    wire::append_packet(packet, lib().own_address, "dro", "SRVR_ERR", {});
    std::vector<char> bytes(packet.begin(), packet.end());
    bytes.push_back('\0');
    inbox().push(std::move(bytes));
    inbox().close();
}

// The next well-formed packet from the channel; false when it ends. Broken
// ones are reported and skipped.
bool next_packet(std::vector<char>& packet, long& length, wire::PacketView& view) {
    for (;;) {
        if (ipc_debug()) std::fprintf(stderr, "@@@ ReadFile(1)...\n"), std::fflush(stderr);
        char digits[wire::kLengthDigits];
        switch (role().framer.next(packet, length, digits)) {
        case ChannelFramer::Result::ended:
            return false;
        case ChannelFramer::Result::bad_length:
            std::fprintf(stderr, "@@@ zelm_rad_thread(2): bad packet length received : [%.6s]\n",
                         digits);
            std::fflush(stderr);
            continue;
        case ChannelFramer::Result::too_long:
            report("@@@ zelm_rad_thread(2): packet too long : length=%06ld%s\n", length, "");
            continue;
        case ChannelFramer::Result::packet:
            break;
        }
        char* text = packet.data() + wire::kLengthDigits;
        // The header words are looked for in the first 32768 bytes.
        size_t head = std::min(static_cast<size_t>(length), size_t{32768});
        if (!wire::split_packet(std::string_view(text, head), view)) {
            report("@@@ zelm_rad_thread(2): bad packet received : length=%06ld buffer=%s\n", length,
                   text);
            continue;
        }
        if (view.category == "DACK" && view.src == "dro") g_parked.store(true);
        // A peer's end is known from here on, not only once it is read:
        // sends to that peer need not wait for a reader to fail.
        if (view.category == "SRVR_ERR" && view.src != "dro")
            zelm::messaging::note_peer_end(
                view.src, std::string_view(view.body ? view.body : "",
                                           static_cast<size_t>(view.body ? view.body_len : 0)));
        return true;
    }
}

// Packets that the urgent handling reads itself (the direct source).
bool read_direct(std::vector<char>& packet) {
    long length;
    wire::PacketView view;
    bool got;
    {
        RoleHeld reading;
        got = next_packet(packet, length, view);
    }
    if (!got) {
        channel_ended();
        return false;
    }
    trace_text("@@@ <<< stdin <--- [%s]\n", packet.data());
    return true;
}

// Marks the input thread as reading for itself for the time of a handling.
class UrgentContext {
  public:
    UrgentContext() { zelm::messaging::set_direct_source(read_direct); }
    ~UrgentContext() { zelm::messaging::set_direct_source(nullptr); }
    UrgentContext(const UrgentContext&) = delete;
    UrgentContext& operator=(const UrgentContext&) = delete;
};

void report_failure(int ok) {
    if (!ok && ZelmErrorNo)
        std::fprintf(stderr,
                     "@@@ zelm_rad_thread_stdin(2): INTR processing failed: ZelmErrorNo=%d\n",
                     ZelmErrorNo),
            std::fflush(stderr);
}

// How an INTR from `source` is delivered, and the entry whose record it
// must leave as it found it (-1: none).
enum class IntrDelivery { now, now_keeping_record, in_order };
struct IntrPlan {
    IntrDelivery delivery = IntrDelivery::now;
    int kept_entry = -1;
};

bool entry_of(int handle, std::string_view source) {
    if (handle < 0 || !zelm::state::valid_handle(handle)) return false;
    const ZelmEntry& e = ZelmMessage[handle];
    return e.entryState != ENTRY_FREE && e.address && source == e.address;
}

// An INTR from the peer that zelm_wait waits on goes into the inbox like
// any message, so that the wait takes it in its order: handled here, it
// would overwrite what the wait is about to look at (a DONE, say). From the
// peer of any other wait (an acknowledgement, a status question), or with
// the peer's interrupts handled at once, it is handled here, and the entry
// keeps the record that the wait looks at. So it does for the peer whose
// message the application's thread is handing to a callback: the callback
// reads that message after the lock is given up. Decided under the library
// lock.
IntrPlan intr_delivery(std::string_view source) {
    int waited_on = zelm::messaging::outband_channel();
    if (entry_of(waited_on, source)) {
        const ZelmEntry& e = ZelmMessage[waited_on];
        if (e.fWaiting && !e.fImmediateIntrKill) return {IntrDelivery::in_order, -1};
        return {IntrDelivery::now_keeping_record, waited_on};
    }
    int in_callback = zelm::state::lib().callback_entry;
    if (entry_of(in_callback, source)) return {IntrDelivery::now_keeping_record, in_callback};
    return {};
}

// Splits and dispatches an urgent packet here; the thread holds the lock.
void dispatch_here(std::vector<char>& packet, long length) {
    trace_text("@@@ <<< stdin <--- [%s]\n", packet.data());
    char *dest, *src, *body;
    int category, body_len;
    int ok = zelm::messaging::parse_incoming(packet.data() + wire::kLengthDigits,
                                             static_cast<int>(length), &dest, &src, &category,
                                             &body, &body_len);
    report_failure(ok);
    if (ok) report_failure(zelm::messaging::parse_message(src, dest, body, category, body_len));
}

void kill_deadline(void*) {
    std::this_thread::sleep_for(kKillBound);
    platform::quick_exit_process(0);
}

void handle_kill(std::vector<char>& packet, long length, std::string_view source) {
    if (!zelm::messaging::may_kill_us(source)) {
        // Refused by the dispatch (a NAK to the sender); nothing ends.
        library_lock().lock_urgent();
        dispatch_here(packet, length);
        library_lock().unlock();
        return;
    }
    platform::start_thread(kill_deadline, nullptr);
    // The application's thread keeps the lock only inside library code and
    // never while it waits for input, so it comes free at once unless a
    // call is blocked in a write; then the process ends without the
    // callbacks, and the daemon reports the end to the peers.
    if (!library_lock().try_lock_urgent_for(kKillLockWait)) zelm::runtime::end_process();
    UrgentContext direct;
    dispatch_here(packet, length);
    zelm::runtime::end_process(); // when the dispatch did not end the process already
}

// `on_input_thread` is false when the application's thread read the INTR
// itself: it never holds the lock for MultipleIntr (it does not read then).
void handle_intr(std::vector<char>& packet, long length, std::string_view source,
                 bool on_input_thread = true) {
    library_lock().lock_urgent();
    IntrPlan plan = intr_delivery(source);
    if (plan.delivery == IntrDelivery::in_order) {
        inbox().push(std::move(packet));
        library_lock().unlock();
        return;
    }
    int kept_category = 0, kept_length = 0;
    if (plan.kept_entry >= 0) {
        kept_category = ZelmMessage[plan.kept_entry].lastCategory;
        kept_length = ZelmMessage[plan.kept_entry].lastTextLen;
    }
    int saved_error = ZelmErrorNo;
    {
        UrgentContext direct;
        dispatch_here(packet, length);
    }
    if (plan.kept_entry >= 0) {
        // The callbacks have seen the INTR; the record is as it was.
        ZelmEntry& e = ZelmMessage[plan.kept_entry];
        std::atomic_ref<int>(e.lastCategory).store(kept_category, std::memory_order_relaxed);
        std::atomic_ref<int>(e.lastTextLen).store(kept_length, std::memory_order_relaxed);
    }
    // The application finds its own error number as it left it.
    ZelmErrorNo = saved_error;
    // With interrupts held (MultipleIntr) the lock stays with this thread
    // until an INTR arrives while they are not: the application's library
    // calls wait until then, its own code does not.
    if (MultipleIntr && on_input_thread) {
        if (g_holding_for_intr) library_lock().unlock();
        g_holding_for_intr = true;
        return;
    }
    library_lock().unlock();
    if (!on_input_thread) return;
    if (g_holding_for_intr) library_lock().unlock();
    g_holding_for_intr = false;
}

// Waits for the channel's bytes (unless the application's thread reads
// them), a change of source or bytes left in the framer; true when the
// channel is readable.
bool wait_for_bytes() {
    int ready = watch().wait();
    if (ready == 2) wakeup().clear();
    return ready == 1;
}

// Waits, reading nothing, until the application's thread changes the source.
void wait_for_new_source(unsigned generation) {
    while (!source_moved(generation)) {
        platform::wait_readable(wakeup().fd(), -1);
        wakeup().clear();
    }
}

void count_handled() {
    std::atomic_ref<int>(stdin_msgCount).fetch_add(1, std::memory_order_relaxed);
}

void packet_body(unsigned generation) {
    // Bound to the channel as it is now: a later change of channel never
    // moves a read under way to the new descriptor.
    bool socket = zelm::channel::channel_type() == CHAN_SOCKET;
    int fd = socket ? zelm::channel::socket_fd() : zelm::channel::in_fd();
    {
        RoleHeld binding;
        role().framer.bind(fd, socket);
        watch().watch(fd);
    }
    // The role's take count when this thread last polled: when its next
    // take is the very next one, nobody read in between, and bytes that the
    // poll found are still there (only the role's holder reads).
    unsigned long polled_at = 0, take = 0;
    bool readable = false;
    for (;;) {
        // The role is held only while bytes wait, so that a waiting
        // application thread can take it while this thread sleeps in poll.
        if (!take_role_unless_busy(take)) {
            polled_at = take;
            // The application's thread read; whatever is left, the
            // blocking poll tells at no more cost than a look.
            if (source_moved(generation) || g_parked.load()) return;
            readable = wait_for_bytes();
            continue;
        }
        if (source_moved(generation) || g_parked.load()) {
            release_role();
            return;
        }
        bool bytes_known = role().framer.has_buffered() || (readable && take == polled_at + 1);
        if (!channel_has_ended() && !bytes_known) {
            polled_at = take; // this thread's own take
            release_role();
            readable = wait_for_bytes();
            continue;
        }
        readable = false;
        std::vector<char> packet = inbox().take_buffer();
        long length;
        wire::PacketView view;
        if (!next_packet(packet, length, view)) {
            release_role();
            return channel_ended();
        }
        trace("@@@ + inComing[%d]=%s\n", packet.data());
        int code = wire::category_code(view.category).value_or(0);
        bool pushed = false;
        if (code == ZELM_KILL) {
            handle_kill(packet, length, view.src);
        } else if (code == ZELM_INTR) {
            handle_intr(packet, length, view.src);
        } else if (code == ZELM_PING) {
            trace_text("@@@ <<< stdin <--- [%s]\n", packet.data());
        } else if (code == ZELM_STATUS &&
                   std::atomic_ref<int>(MultipleIntr).load(std::memory_order_relaxed)) {
            // dropped while interrupts are held
        } else {
            trace("@@@ + WriteFile[%d]=%s\n", packet.data());
            inbox().push_unwoken(std::move(packet));
            pushed = true;
        }
        release_role();
        if (pushed) inbox().wake_reader();
        count_handled();
    }
}

// Small whole packets that came in the same read as the one the
// application's thread took go to the inbox here, as the input thread would
// put them: waking that thread for them costs a hand-over per message, and a
// server's ACK and DONE usually come together. Large ones (a stream's) stay
// for the input thread, which frames them on another CPU while this thread
// hands out records. So do KILL and INTR, anything while interrupts are
// held, and a packet the framer would have to report; the input thread then
// gets a wake-up (bytes left).
constexpr size_t kReadAlongLimit = 4096;

void move_read_along_to_inbox() {
    while (!std::atomic_ref<int>(MultipleIntr).load(std::memory_order_relaxed) &&
           !g_holding_for_intr && !g_parked.load()) {
        std::string_view bytes = role().framer.whole_packet();
        if (bytes.empty() || bytes.size() > kReadAlongLimit) return;
        bytes.remove_prefix(wire::kLengthDigits);
        wire::PacketView view;
        if (!wire::split_packet(bytes, view)) return; // small: its words are all here
        int code = wire::category_code(view.category).value_or(0);
        if (code == ZELM_KILL || code == ZELM_INTR) return;
        std::vector<char> packet = inbox().take_buffer();
        long length;
        if (!next_packet(packet, length, view)) return; // cannot fail: all of it is buffered
        trace("@@@ + inComing[%d]=%s\n", packet.data());
        count_handled();
        if (code == ZELM_PING) continue;
        trace("@@@ + WriteFile[%d]=%s\n", packet.data());
        inbox().push_read_along(std::move(packet));
    }
}

// The application's thread waits inside the library with an empty inbox:
// it reads the next packet itself when the role is free (the library lock
// held by the caller, given up while it blocks in the read). 1: a packet
// for the reader in `out`; 0: something was handled or moved to the
// inbox, look again; -1: not now, wait on the inbox.
int read_for_application(std::vector<char>& out) {
    // Interrupts held, typed lines and a changing source stay with the
    // input thread, as does everything after the channel's end.
    if (std::atomic_ref<int>(MultipleIntr).load(std::memory_order_relaxed) || g_holding_for_intr ||
        g_typed_input.load() || g_parked.load() || source_changing() || channel_has_ended())
        return -1;
    if (!take_role(false)) return -1;
    // The input thread may have handed something over just before.
    if (inbox().try_pop(out)) {
        release_role();
        return 1;
    }
    // A read that starts from an empty buffer waits for the next packet,
    // which this thread takes: the input thread need not wake for it. (The
    // rest of a packet already begun is on its way; not worth a pause.)
    if (!role().framer.has_buffered()) {
        watch().pause();
        g_resume_owed.store(true, std::memory_order_release);
    }
    long length;
    wire::PacketView view;
    bool got;
    {
        zelm::state::LibraryUnlocked reading(zelm::state::KeepWatchPaused{});
        got = next_packet(out, length, view);
    }
    int code = got ? wire::category_code(view.category).value_or(0) : 0;
    if (got && code != ZELM_KILL && code != ZELM_INTR) move_read_along_to_inbox();
    if (role().framer.has_buffered()) {
        g_bytes_left.store(true, std::memory_order_relaxed);
        g_resume_owed.store(true, std::memory_order_release);
    }
    if (!got) {
        release_role();
        channel_ended();
        return 0;
    }
    count_handled();
    int result = 1;
    if (code == ZELM_KILL) {
        handle_kill(out, length, view.src);
        result = 0;
    } else if (code == ZELM_INTR) {
        handle_intr(out, length, view.src, false);
        result = 0;
    } else if (code == ZELM_PING) {
        result = 0;
    }
    release_role();
    return result;
}

// A typed line that carries a message: not empty, no comment ("#"), not
// only blanks.
bool carries_message(const std::string& line) {
    if (line.empty() || line[0] == '#') return false;
    return line.find_first_not_of(" \t\f\v") != std::string::npos;
}

// Hands a typed line to the reader: in the inbox as a packet buffer would
// be, six blanks where the length would stand, then the line and a NUL.
void hand_on_line(const std::string& line) {
    if (!carries_message(line)) return;
    trace("@@@ + inComing[%d]=%s\n", line.c_str());
    std::vector<char> item(wire::kLengthDigits + line.size() + 1, ' ');
    std::memcpy(item.data() + wire::kLengthDigits, line.c_str(), line.size() + 1);
    inbox().push(std::move(item));
    count_handled();
}

// Lines typed on the console (debug console mode), each ended by LF, CR or
// CR LF. At the end of the input the reading ends: the reader finds the
// inbox closed (the program can end) and this thread waits for an attach.
void console_line_body(unsigned generation) {
    int fd = g_typed_fd.load();
    std::string line;
    bool after_cr = false, overlong = false;
    char chunk[4096];
    for (;;) {
        int ready = platform::wait_readable_or_woken(fd, wakeup());
        if (source_moved(generation)) return;
        if (ready == 2) {
            wakeup().clear();
            continue;
        }
        long got = ready < 0 ? -1 : platform::read_some(fd, chunk, sizeof chunk);
        if (got <= 0) {
            std::fprintf(stderr, "read failed\n");
            std::fflush(stderr);
            inbox().close();
            return wait_for_new_source(generation);
        }
        for (long i = 0; i < got; ++i) {
            char c = chunk[i];
            if (after_cr) {
                after_cr = false;
                if (c == '\n') continue;
            }
            if (c == '\n' || c == '\r') {
                after_cr = c == '\r';
                if (overlong)
                    std::fprintf(stderr, "typed line longer than %zu characters cut\n",
                                 kConsoleLine - 1),
                        std::fflush(stderr);
                hand_on_line(line);
                line.clear();
                overlong = false;
            } else if (line.size() < kConsoleLine - 1) {
                line.push_back(c);
            } else {
                overlong = true;
            }
        }
    }
}

void input_thread(void*) {
    // Woken by a packet, this thread would take the CPU from the
    // application's thread, which (on a busy or single CPU) mostly is about
    // to read that packet itself, or to take it from the inbox: a stream of
    // large records paid two switches and a hand-over per record. Urgent
    // packets still reach it within a time slice.
    platform::stop_preempting_on_wakeup();
    zelm::runtime::input_thread_main(nullptr);
}

} // namespace

namespace zelm::runtime {

void input_thread_main(void*) {
    for (;;) {
        // Taken before the flag is cleared: a change made after this point
        // moves the generation again and wakes the body.
        unsigned generation = g_generation.load();
        std::atomic_ref<int> add_input(ZelmWinAddInput);
        if (add_input.load()) add_input.store(0);
        if (g_typed_input.load())
            console_line_body(generation);
        else if (std::atomic_ref<int>(ZelmChanType).load() == CHAN_NONE || g_parked.load())
            wait_for_new_source(generation);
        else
            packet_body(generation);
        if (source_moved(generation) || g_parked.load()) continue;
        // The end of the channel of a program that a daemon started ends
        // the thread. A program started by hand may attach (again) after
        // the end of its console (standard input, often /dev/null) or of a
        // daemon's connection, and the thread must be there to read the new
        // channel. (The channel type cannot tell: an attach sets it before
        // it moves the generation.)
        if (ZELM_ARG_STRING(ZELM_ARG_PARENTID) != nullptr) return;
        wait_for_new_source(generation);
    }
}

int start_input_thread(void) {
    if (g_started) return 1;
    // The socket is used through the library's private copy.
    if (ZelmChanType == CHAN_SOCKET && zelm::channel::in_fd() >= 0)
        lib().sock_fd = zelm::channel::in_fd();
    if (zelm::channel::dro_debug()) {
        g_typed_input.store(true);
        g_typed_fd.store(zelm::channel::in_fd());
    }
    zelm::messaging::set_waiting_reader(read_for_application);
    zelm::state::set_watch_resumer(resume_owed);
    if (!platform::start_thread(input_thread, nullptr)) {
        std::fprintf(stderr, "startStdinThread2: _beginthread() failed, aborting...\n");
        std::fflush(stderr);
        return 0;
    }
    g_started = true;
    return 1;
}

int stdin_msg_count(int delta) {
    return inbox().adjust_pending(delta);
}

// A new source: reading starts afresh (no framing, end or packet of the
// old one survives), and the input thread is woken to follow.
void change_source(bool typed, int typed_fd) {
    {
        // The role's holder may be inside a packet of the old source; the
        // library lock is given up meanwhile (lock order: role first).
        zelm::state::LibraryUnlocked waiting;
        take_role(true);
    }
    {
        ReaderRole& r = role();
        std::lock_guard lock(r.mutex);
        r.ended = false;
        r.framer = ChannelFramer();
    }
    inbox().reopen();
    g_typed_fd.store(typed_fd);
    g_typed_input.store(typed);
    g_parked.store(false);
    std::atomic_ref<int>(ZelmWinAddInput).store(1);
    g_generation.fetch_add(1);
    release_role();
    wakeup().signal();
    lib().no_chan_event.set(); // a raw read that waits for a channel
}

int add_sock_input(int, int) {
    // The caller has made the socket the channel (sock_fd, ZelmChanType).
    change_source(false, -1);
    return 1;
}

int remove_input(void) {
    // Detached: typed lines come from standard input (debug console mode).
    std::atomic_ref<int>(ZelmChanType).store(CHAN_NONE);
    change_source(true, 0);
    return 1;
}

int hold_interrupts(void) {
    std::atomic_ref<int>(MultipleIntr).store(1);
    return 1;
}

int release_interrupts(void) {
    std::atomic_ref<int>(MultipleIntr).store(0);
    return 1;
}

int queue_msg_count(int) {
    return 0;
}
int post_stdin_msg(void) {
    return 1;
}
int remove_stdin_msg(void) {
    return 1;
}

} // namespace zelm::runtime
