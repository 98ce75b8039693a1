// Sending packets: one packet to the channel, the answers of dispatch, a
// packet on a socket that talks to a daemon directly, and the application
// level send to a peer with its acknowledgement wait. Internal; the C
// interface is in zelm.h (zelm_send_*).
#pragma once

#include <string_view>

namespace zelm::messaging {

// Forgets the DATA records that wait for their packet.
int send_init();
// One packet; END first flushes the stream's packed records.
int send_packet(const char* destination, const char* source, int category, const char* body,
                int length);
int send_packet_to_socket(const char* destination, const char* source, int category,
                          const char* body, int length, int socket);
// An answer sent from dispatch (STATUS, QUERY): never the shared buffer.
int send_packet_signal(const char* destination, const char* source, int category, const char* body,
                       int length);
// A message to the peer of `handle`, with what its category asks for (the
// acknowledgement wait, the stream state, the own status).
int send_to_entry(int handle, int category, const char* body, int length);

// One packet to the daemon from the process's own address.
int send_to_daemon(int category, std::string_view text);

} // namespace zelm::messaging
