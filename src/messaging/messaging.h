// What the parts of messaging share with each other and with the runtime:
// the received-stream buffer, the own status, the raw send of the stderr
// thread and the peer that the application's thread waits on.
// Internal; the C interface is in zelm.h.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace zelm::messaging {

// Received stream (ZelmInStreamData).
void stream_reset();
// Claims the buffer for the stream that `source` opens with BEGIN.
void stream_claim(const char* source);
// Appends a packed DATA body; false with ZELM_E_MALLOC.
bool stream_append(const char* source, const char* body, int length);
// Lends the buffer of the packet being dispatched on this thread to an
// empty received stream, which then takes it (swapping its own in) rather
// than copying the DATA body out of it. The buffer's bytes stay where they
// are, so pointers into the packet remain valid for the dispatch.
class PacketLoan {
  public:
    explicit PacketLoan(std::vector<char>& packet);
    ~PacketLoan();
    PacketLoan(const PacketLoan&) = delete;
    PacketLoan& operator=(const PacketLoan&) = delete;

  private:
    std::vector<char>* previous_;
};
// Keeps a copy of the END text (null frees it); false when it cannot.
bool stream_set_end_text(const char* text);

// The process's own status, reported on STATUS?.
void set_own_status(int code);

// Writes one packet without the library lock and without touching
// ZelmErrorNo: for threads that run no library code (the stderr thread).
bool send_raw(const char* destination, const char* source, int category, std::string_view body);

// The entry the main thread waits on (the queue's out-of-band channel), or
// -1; safe to read from the input thread.
int outband_channel();

} // namespace zelm::messaging
