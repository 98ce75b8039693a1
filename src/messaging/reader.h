// Reading messages on the application's thread: one packet split in place
// into the message record and dispatched, by lane. Internal; the C
// interface is in zelm.h (zelm_recv_*).
#pragma once

namespace zelm::messaging {

// Splits a packet (without its length digits) in place.
int parse_packet(char* packet, int length, char** destination, char** source, int* category,
                 char** body, int* bodyLength);
// As parse_packet: typed lines of debug console mode are packets too.
int parse_incoming(char* packet, int length, char** destination, char** source, int* category,
                   char** body, int* bodyLength);
// Reads and dispatches one message: a queued one first, or with a peer
// waited on only that peer's; others are queued.
int read_and_dispatch_one(int notify);
int read_and_dispatch_from_socket(int ignored, int socket);
int recv_find_entry(const char* address, int exact);

} // namespace zelm::messaging
