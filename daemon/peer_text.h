// Text that came from another process, on its way back out: into an answer
// packet, a process listing or the log.
//
// The daemon repeats peer text in several places (a refused program name, the
// address of a process that is not running, a status word in every QUERYP
// answer, STDERR lines in the log). Whatever a peer sent, what the daemon
// repeats has a known maximum, so that an answer never outgrows what the
// asker sent by much and never overruns a reader's fixed buffer; and a log
// line holds exactly one line, so that a peer cannot forge log lines with
// newlines or move the terminal with escape sequences.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelm::daemon {

// Longest address, program name or path repeated in an answer; longer ones
// are cut and the answer says so.
inline constexpr size_t kMaxEchoedName = 255;
// A status word: 1 to 16 printable characters without blanks.
inline constexpr size_t kMaxStatusWord = 16;
// The free text after the status word.
inline constexpr size_t kMaxStatusText = 255;
// Longest piece of peer text in one log line.
inline constexpr size_t kMaxLoggedText = 512;

// `name` if it is at most kMaxEchoedName bytes; else its first
// kMaxEchoedName bytes followed by "... (N bytes)".
std::string echoed_name(std::string_view name);

// The first kMaxEchoedName bytes of an address that is repeated as a
// packet's source (where no note fits).
std::string_view echoed_address(std::string_view address);

// Whether `word` is a valid status word (see kMaxStatusWord).
bool valid_status_word(std::string_view word);

// Printable ASCII only: other bytes (and tabs) become '?', the text cut to `max`.
std::string printable(std::string_view text, size_t max);

// Text for the log: backslash and every byte outside printable ASCII written
// as \\ and \xHH, cut to `max` bytes of input with "..." after it.
std::string loggable(std::string_view text, size_t max = kMaxLoggedText);

} // namespace zelm::daemon
