// Plays the daemon for one library process: starts a test program with its
// channel on pipes (or a socketpair passed with "-dro_sockfd"), writes raw
// packet bytes to it and reads back whole packets, with timeouts (poll, no
// sleeping). The program's standard error is collected for checks.
//
// A program that meets an unknown peer asks the daemon for its process list
// (QUERYP? to "dro"). With answer_process_queries() the harness answers
// every such question itself, whenever it reads from the program (also in
// wait_exit), and next_packet() never returns them.
//
//   PeerHarness peer;
//   ASSERT_TRUE(peer.start(PEER_PROGRAM, {"serve"}));
//   auto p = peer.next_packet();          // STATUS IDLE to "dro"
//   peer.send(peer.address(), "1@test", "STATUS?");
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace zelm::test {

struct Packet {
    std::string dest, src, category;
    std::string body; // padding removed
    std::string raw;  // every byte, the six digits included
};

class PeerHarness {
  public:
    enum class Mode { pipe, socket };
    static constexpr const char* kParent = "1@harness";

    PeerHarness() = default;
    PeerHarness(const PeerHarness&) = delete;
    PeerHarness& operator=(const PeerHarness&) = delete;
    ~PeerHarness(); // kills a program still running

    // Runs `program scenario_args... -dro_parentid 1@harness` (and the socket
    // option in socket mode).
    bool start(const std::string& program, const std::vector<std::string>& args,
               Mode mode = Mode::pipe);

    // The program's own address, "pid@host".
    std::string address() const;
    pid_t pid() const { return pid_; }

    bool send_raw(std::string_view bytes);
    bool send(std::string_view dest, std::string_view src, std::string_view category,
              std::string_view body = {});
    // Sends from the parent to the program.
    bool send_from_parent(std::string_view category, std::string_view body = {}) {
        return send(address(), kParent, category, body);
    }

    // The next whole packet, or nothing when none comes in time or the
    // channel ends.
    std::optional<Packet> next_packet(int timeout_ms = 10000);

    // Answers each QUERYP? with QUERYP `records` ("program address word
    // number", separated by single spaces) from "dro" to the asker.
    void answer_process_queries(std::string records) { process_list_ = std::move(records); }
    // The QUERYP? packets answered so far.
    const std::vector<Packet>& process_queries() const { return queries_; }

    // Waits until the program's standard error holds `needle`; everything
    // read so far is in stderr_text().
    bool wait_stderr(std::string_view needle, int timeout_ms = 10000);
    const std::string& stderr_text() const { return err_; }

    // Ends the channel as a dying daemon would.
    void close_channel();
    // Closes only the reading end of the program's output: its next write
    // finds no reader while its input stays open.
    void stop_reading();
    // The exit status (or 128 + signal), or -1 when it does not end in time
    // (the program is then killed).
    int wait_exit(int timeout_ms = 10000);

  private:
    // Waits up to `timeout_ms` for the program's output and frames what
    // came; false when the channel has ended.
    enum class Pumped { read, timeout, ended };
    Pumped pump(int timeout_ms);
    void frame();
    void drain_stderr(int timeout_ms);

    pid_t pid_ = -1;
    int to_fd_ = -1;   // we write the program's input
    int from_fd_ = -1; // we read its output
    int err_fd_ = -1;
    std::string in_;             // bytes read from the program, not yet a packet
    std::deque<Packet> packets_; // framed, not yet taken
    bool broken_ = false;        // bad length digits: no further framing
    bool ended_ = false;         // the program's output reached its end
    std::optional<std::string> process_list_;
    std::vector<Packet> queries_;
    std::string err_;
    std::string host_;
};

} // namespace zelm::test
