// Debug console mode: a program run by hand plays against a person at its
// console. Incoming messages are typed lines ("CATEGORY body"), outgoing
// ones are printed on standard output and copied to a file per started
// peer. The operations of sending, reading and recording call these first
// while the mode is on (state::debug_on()).
#pragma once

namespace zelm::messaging {

// The fixed addresses every typed message carries.
inline constexpr const char* kTypedSource = "ZelmDebugSrcStr";
inline constexpr const char* kTypedDestination = "ZelmDebugDesStr";
// A typed line holds at most this many characters.
inline constexpr int kTypedLineMax = 999999;

// Prints what the application sends to the peer `handle` and plays the
// peer's part (a CMD is done at once). 1. SRVR_ERR ends the process.
int debug_send_message(int handle, int category, const char* body, int send_state);
// The next typed line, malloc'd (the caller frees it), and its length;
// 0 when the typed input has ended.
int debug_get_line(char** line, int* length);
// Splits a typed line in place: "CATEGORY body". Categories other than
// CMD, BEGIN, KILL and DATA are reported and given as 0. 1.
int debug_parse_line(char* line, char** destination, char** source, int* category, char** body,
                     int* length);
// The next typed line as a stream item: END with the rest as the end text
// when it begins with "END", else DATA. A size from 1 to kTypedLineMax
// cannot hold every line: ZELM_E_TOO_LONG with the length 1000000.
int debug_read_data(int handle, int* category, char* buffer, int size, int* length);
// Records a typed message in the entry in place of the usual recording.
int debug_save_data(int handle, const char* destination, const char* source, int category,
                    const char* body, int recv_state, int send_state);

} // namespace zelm::messaging
