// The NATS connection's socket on the daemon's event loop (cnats's external
// event loop mode). cnats then runs no reader and no flusher thread: what
// arrives is parsed in the loop's own pass, with no hand-over between
// threads, and what the pass published leaves in one write at its end.
//
// Threads. cnats still calls from threads of its own: the ping timer asks to
// write, a reconnect attaches a new socket, a close detaches it. Those calls
// only note the request under a lock and wake the loop through an eventfd;
// the loop's thread alone touches its watches. The loop watches a duplicate
// of cnats's socket, so that a number cnats closed and the kernel gave to
// someone else is never taken for it.
//
// Reconnects. In this mode cnats keeps its protocol parser across a
// reconnect: a message cut by the old server's death is completed with the
// new server's first bytes and handed on. The link's CRC (link_message.h)
// refuses such a message.
#pragma once

#include <nats/nats.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "event_loop.h"
#include "unique_fd.h"

namespace zelm::daemon {

class NatsSocket {
  public:
    // `input` runs on the loop's thread after cnats read from the socket.
    NatsSocket(EventLoop& loop, std::function<void()> input);
    ~NatsSocket();
    NatsSocket(const NatsSocket&) = delete;
    NatsSocket& operator=(const NatsSocket&) = delete;

    // Sets the loop's callbacks in `opts`; false with the reason on failure.
    bool configure(natsOptions* opts, std::string& error);
    // Writes what cnats holds for the socket; the end of a pass calls it.
    void flush();
    // Stops watching; the connection is about to close.
    void stop();

    struct Shared; // what cnats asked for, under a lock

  private:
    static natsStatus on_attach(void** data, void* loop, natsConnection* nc, natsSock fd);
    static natsStatus on_read(void* data, bool add);
    static natsStatus on_write(void* data, bool add);
    static natsStatus on_detach(void* data);

    // Brings the watch in line with what cnats asked for.
    void reconcile();
    void on_wake();
    void on_socket(uint32_t events);
    void schedule_flush();

    EventLoop& loop_;
    std::function<void()> input_;
    std::unique_ptr<Shared> shared_;
    UniqueFd watched_;        // duplicate of cnats's socket
    uint64_t watched_of_ = 0; // which attach it duplicates
    uint32_t mask_ = 0;
    bool blocked_ = false; // the socket was full: wait for room
    bool flush_due_ = false;
    bool stopped_ = false;
    std::shared_ptr<NatsSocket*> self_ = std::make_shared<NatsSocket*>(this);
};

} // namespace zelm::daemon
