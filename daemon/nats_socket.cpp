// cnats's socket on the event loop; see nats_socket.h for the design.
#include "nats_socket.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log.h"

namespace zelm::daemon {

// What cnats asked for, from whichever thread it asked.
struct NatsSocket::Shared {
    std::mutex lock;
    natsConnection* nc = nullptr;
    int fd = -1;           // cnats's socket; -1 once detached
    // reconcile drops its duplicate when this count differs from watched_of_, so a reattach that
    // got the same descriptor number still gets a fresh duplicate.
    uint64_t attached = 0; // counts attaches: a new socket may reuse a number
    bool want_read = false;
    bool want_write = false;
    UniqueFd wake;
    // The Shared block is made in the constructor, so the thread that constructs the NatsSocket is
    // taken as the loop's thread; callbacks on any other thread only wake the loop.
    std::thread::id loop_thread = std::this_thread::get_id();
    NatsSocket* owner = nullptr; // used on the loop's thread only
};

namespace {

// On the loop's thread the request is taken at once; from another thread
// the loop is woken to take it.
template <typename Change> natsStatus request(void* data, Change change) {
    // `data` is the Shared pointer that configure handed to natsOptions_SetEventLoop, returned by
    // cnats on every callback.
    auto* shared = static_cast<NatsSocket::Shared*>(data);
    bool here;
    {
        std::lock_guard guard(shared->lock);
        change(*shared);
        here = std::this_thread::get_id() == shared->loop_thread;
    }
    if (!here) {
        // Each wake adds one to the eventfd counter, and on_wake reads the whole counter at once,
        // so several requests made before the loop runs fold into one wake and one reconcile from
        // the latest state.
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(shared->wake.get(), &one, sizeof one);
    }
    // The change has already been recorded, so the callback reports NATS_OK in every case.
    return NATS_OK;
}

} // namespace

NatsSocket::NatsSocket(EventLoop& loop, std::function<void()> input)
    : loop_(loop), input_(std::move(input)), shared_(std::make_unique<Shared>()) {
    // owner lets the static callbacks, which receive only the Shared pointer, reach this object.
    shared_->owner = this;
}

NatsSocket::~NatsSocket() {
    // stop removes the socket watch first; self_ goes with the members afterwards, so a flush
    // still deferred on the loop finds its weak pointer expired and does nothing.
    stop();
    if (shared_->wake) loop_.remove(shared_->wake.get());
}

bool NatsSocket::configure(natsOptions* opts, std::string& error) {
    // Non-blocking, so the read in on_wake cannot stall the loop.
    shared_->wake.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!shared_->wake) {
        error = std::string("eventfd: ") + std::strerror(errno);
        return false;
    }
    if (!loop_.add(shared_->wake.get(), EPOLLIN, [this](uint32_t) { on_wake(); })) {
        error = "cannot watch the link's eventfd";
        return false;
    }
    // shared_.get() is the `loop` argument cnats passes back to on_attach, which stores it as the
    // data for every later callback.
    natsStatus s =
        natsOptions_SetEventLoop(opts, shared_.get(), on_attach, on_read, on_write, on_detach);
    if (s != NATS_OK) {
        error = std::string("NATS event loop: ") + natsStatus_GetText(s);
        return false;
    }
    return true;
}

natsStatus NatsSocket::on_attach(void** data, void* loop, natsConnection* nc, natsSock fd) {
    *data = loop;
    natsStatus s = request(loop, [&](Shared& shared) {
        shared.nc = nc;
        shared.fd = fd;
        ++shared.attached;
        // A fresh socket starts out wanting to read and not to write.
        shared.want_read = true;
        shared.want_write = false;
    });
    auto* shared = static_cast<Shared*>(loop);
    // On the loop's thread the watch changes at once; from elsewhere request has already woken the
    // loop, which reconciles in on_wake.
    if (std::this_thread::get_id() == shared->loop_thread) shared->owner->reconcile();
    return s;
}

natsStatus NatsSocket::on_read(void* data, bool add) {
    auto* shared = static_cast<Shared*>(data);
    natsStatus s = request(data, [&](Shared& sh) { sh.want_read = add; });
    if (std::this_thread::get_id() == shared->loop_thread) shared->owner->reconcile();
    return s;
}

natsStatus NatsSocket::on_write(void* data, bool add) {
    auto* shared = static_cast<Shared*>(data);
    natsStatus s = request(data, [&](Shared& sh) { sh.want_write = add; });
    // Written at the end of the pass, with whatever else the pass publishes.
    if (std::this_thread::get_id() == shared->loop_thread) {
        // Adding a write leaves the watch alone and defers the write to the end of the pass;
        // dropping it reconciles so that any EPOLLOUT watch goes.
        if (add)
            shared->owner->schedule_flush();
        else
            shared->owner->reconcile();
    }
    return s;
}

natsStatus NatsSocket::on_detach(void* data) {
    auto* shared = static_cast<Shared*>(data);
    natsStatus s = request(data, [](Shared& sh) {
        sh.fd = -1;
        sh.want_read = sh.want_write = false;
    });
    if (std::this_thread::get_id() == shared->loop_thread) shared->owner->reconcile();
    return s;
}

void NatsSocket::reconcile() {
    int fd;
    uint64_t attached;
    bool read, write;
    {
        std::lock_guard guard(shared_->lock);
        fd = shared_->fd;
        attached = shared_->attached;
        read = shared_->want_read;
        write = shared_->want_write;
    }
    // With nothing left to write the full-socket state is forgotten, so the next write request
    // goes through the deferred flush rather than waiting for EPOLLOUT.
    if (!write) blocked_ = false;
    // A full socket is watched for room; otherwise the end of the pass writes.
    uint32_t mask = (read ? EPOLLIN : 0u) | (write && blocked_ ? EPOLLOUT : 0u);
    // Nothing is watched after stop, after a detach (fd -1) or when neither reading nor writing is
    // wanted.
    bool watch = !stopped_ && fd >= 0 && mask != 0;
    // A duplicate of an earlier attach is dropped even when the wanted mask is unchanged.
    if (watched_ && (!watch || attached != watched_of_)) {
        loop_.remove(watched_.get());
        watched_.reset();
    }
    if (!watch) return;
    if (!watched_) {
        // The duplicate keeps the underlying socket open even after cnats closes its own
        // descriptor.
        watched_.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        if (!watched_ || !loop_.add(watched_.get(), mask, [this](uint32_t ev) { on_socket(ev); })) {
            // watched_ is left empty, so the next reconcile tries again.
            Log::event("cluster: cannot watch the NATS socket: %s", std::strerror(errno));
            watched_.reset();
            return;
        }
        watched_of_ = attached;
        mask_ = mask;
    } else if (mask != mask_) {
        loop_.modify(watched_.get(), mask);
        mask_ = mask;
    }
}

void NatsSocket::on_wake() {
    uint64_t count;
    // Reading an eventfd returns the whole counter and resets it to zero, taking every pending
    // wake at once.
    [[maybe_unused]] ssize_t n = ::read(shared_->wake.get(), &count, sizeof count);
    reconcile();
    bool write;
    {
        std::lock_guard guard(shared_->lock);
        write = shared_->want_write;
    }
    // A write asked for from another thread, such as by the ping timer, is written at the end of
    // this pass.
    if (write) schedule_flush();
}

void NatsSocket::on_socket(uint32_t events) {
    natsConnection* nc;
    {
        std::lock_guard guard(shared_->lock);
        nc = shared_->nc;
    }
    // No connection has been attached yet.
    if (!nc) return;
    // Hang-up and error are also handed to cnats's read processing so that it notices the failure.
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        natsConnection_ProcessReadEvent(nc);
        input_();
    }
    if (events & EPOLLOUT) {
        // EPOLLOUT means there is room again; flush sets blocked_ anew from what cnats still
        // holds.
        blocked_ = false;
        flush();
    }
    // Applies the new blocked_ state and anything the processing changed.
    reconcile();
}

void NatsSocket::schedule_flush() {
    // flush_due_ collapses any number of requests in one pass into one deferred flush.
    if (flush_due_) return;
    flush_due_ = true;
    // The callback holds only a weak pointer to self_, so it does nothing if this object is gone
    // when the loop runs it.
    loop_.defer([self = std::weak_ptr<NatsSocket*>(self_)] {
        if (auto socket = self.lock()) (*socket)->flush();
    });
}

void NatsSocket::flush() {
    // Cleared first so that a write request made during this flush schedules another one.
    flush_due_ = false;
    natsConnection* nc;
    {
        std::lock_guard guard(shared_->lock);
        // Nothing is written when cnats wants no write or the socket was detached.
        if (!shared_->want_write || shared_->fd < 0) return;
        nc = shared_->nc;
    }
    natsConnection_ProcessWriteEvent(nc);
    {
        std::lock_guard guard(shared_->lock);
        // If cnats still wants to write after the write event, the socket took only part of the
        // data, and reconcile then watches for EPOLLOUT.
        blocked_ = shared_->want_write; // the socket took only part of it
    }
    reconcile();
}

void NatsSocket::stop() {
    // reconcile removes the watch and, with stopped_ set, never adds one again.
    stopped_ = true;
    reconcile();
}

} // namespace zelm::daemon
