// Read ahead for sequential remote reads: FREADs that stay in flight from
// one read call to the next, so that the daemon reads the next bytes while
// the caller handles the last ones, and a large read rarely waits a whole
// round trip.
//
// Per handle (a slot of the daemon request table), on the application's
// thread under the library lock like the rest of the table. The requests
// wait in free slots lent for the time of one request (marked waiting, so
// nothing else takes them); the handle's own slot stays open for the
// handle's other requests, whose answers come after the ones in flight
// (the daemon answers a process's requests in order).
//
// What was read ahead is the caller's next bytes: a read of the handle
// takes them first. The daemon's position is past the caller's while
// anything is held or in flight, so a seek, tell or rewind settles first
// (forget()); the daemon's end-of-file flag is kept here as the daemon
// would have it had nothing been read ahead: set when a read of the caller
// came up short at the end, cleared by a seek or rewind.
#pragma once

namespace zelm::files {
// Bytes one FREAD asks for at most (the most one answer carries).
constexpr long kReadLimit = 30208;
} // namespace zelm::files

namespace zelm::files::read_ahead {

// Something was read ahead on `handle` since it was opened or last reset:
// its reads and its end-of-file flag go through here.
bool engaged(int handle);

// Up to `total` bytes into `buffer`: held bytes first, then the answers of
// the FREADs in flight, asking more as needed. With `keep_going`, FREADs
// are left in flight past `total` for the next call; without, no more is
// asked than `total`. The bytes read: fewer at the end of the file (0 with
// ZELM_E_EOF), -1 on failure with the error set.
long read(int handle, char* buffer, long total, bool keep_going);

// The end-of-file flag of an engaged handle.
bool at_end(int handle);

// Waits for the answers in flight and keeps their bytes; the lent slots
// are free again. False when the daemon went away first.
bool settle(int handle);
// Settles, then the bytes held for the caller (the daemon's position less
// the caller's); -1 when the daemon went away first.
long held(int handle);
// Settles every handle: frees the lent slots for an open.
void settle_all();

// Settles and forgets what was read ahead; the handle is as if nothing
// had been. The number of bytes the daemon read past the caller, or -1
// when the daemon went away first.
long forget(int handle);

} // namespace zelm::files::read_ahead
