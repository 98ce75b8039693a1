// Closing channels after their queue is written (linger.h).
#include "linger.h"

#include <sys/socket.h>
#include <unistd.h>

namespace zelm::daemon {

void Linger::close_after_flush(std::unique_ptr<Channel> channel, std::chrono::milliseconds limit) {
    if (!channel) return;
    // Its own callbacks may be running now: they are replaced only where a
    // call is deferred, and a channel that does not read never calls on_readable.
    channel->set_reading(false);
    uint64_t id = next_id_++;
    channel->on_flushed = [this, id] { close(id); };
    channel->on_write_error = [this, id] { close(id); };
    bool empty = channel->queued() == 0;
    Entry& entry = channels_[id];
    entry.channel = std::move(channel);
    if (empty) {
        loop_.defer([this, id] { close(id); });
        return;
    }
    entry.timer = loop_.add_timer(limit, [this, id] {
        if (auto it = channels_.find(id); it != channels_.end()) it->second.timer = 0;
        close(id);
    });
}

void Linger::close(uint64_t id) {
    auto it = channels_.find(id);
    if (it == channels_.end()) return;
    if (it->second.timer) loop_.cancel_timer(it->second.timer);
    // Unread input at close would make the kernel reset the connection, and
    // the peer could lose the answer it has not read yet: end the sending
    // side first and take what is still buffered.
    int fd = it->second.channel->input_fd();
    if (fd >= 0) {
        ::shutdown(fd, SHUT_WR);
        char sink[4096];
        for (int i = 0; i < 16 && ::read(fd, sink, sizeof sink) > 0; ++i) {
        }
    }
    // Freed after this round: a callback of its own may be running.
    auto owned = std::make_shared<std::unique_ptr<Channel>>(std::move(it->second.channel));
    channels_.erase(it);
    loop_.defer([owned] { owned->reset(); });
}

} // namespace zelm::daemon
