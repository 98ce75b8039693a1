// Error codes and their sentences, and the low-memory check that the support
// library's allocator calls when memory runs short.
#include "state/errors.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "platform/platform.h"
#include "state/state.h"
#include "support/kbl.h"

namespace {

// Indexed by code; the texts are part of the interface, blanks included.
constexpr const char* kMessages[] = {
    "No error.",                                                                       // 0
    "ZELM internal table is full.",                                                    // 1
    "Failed reading size of incoming message packet.",                                 // 2
    "Failed parsing the incoming message.",                                            // 3
    "Invalid message category.",                                                       // 4
    "Failed reading the full message packet from stdin.",                              // 5
    "The ZELM message library has already been initialized.",                          // 6
    "The ZELM message library has not been initialized yet.",                          // 7
    "Bad status code.",                                                                // 8
    "Failed to determine local hostname for the Velmor daemon.",                       // 9
    "Daemon error.",                                                                   // 10
    "Failed to invoke the process.",                                                   // 11
    "Unable to kill the process.",                                                     // 12
    "The connection has been closed.",                                                 // 13
    "The process has been killed or is exiting.",                                      // 14
    "Nothing to interrupt.",                                                           // 15
    "Unable to send DONE, not in CMD loop.",                                           // 16
    "Unable to send ERROR, not in CMD loop.",                                          // 17
    "Unable to send END, not in DATA stream.",                                         // 18
    "Server is busy, not ready for CMD.",                                              // 19
    "Must send BEGIN before sending DATA.",                                            // 20
    "Not expecting NAK.",                                                              // 21
    "Not expecting ACK.",                                                              // 22
    "Must send DATA or END after BEGIN.",                                              // 23
    "Can't send unrecognized category.",                                               // 24
    "Write failure on standard out.",                                                  // 25
    "The process is not a direct child.",                                              // 26
    "Specified server not found.",                                                     // 27
    "Should not receive QUERY.",                                                       // 28
    "Failed to reinvoke the process.",                                                 // 29
    "Should not receive STATUS.",                                                      // 30
    "Invalid message handle.",                                                         // 31
    "Unable to match source address of the incoming message.",                         // 32
    "Unable to send data now.",                                                        // 33
    "Message is too long.",                                                            // 34
    "Malloc failed.",                                                                  // 35
    "END does not apply.",                                                             // 36
    "Not in DATA stream.",                                                             // 37
    "Can't wait during data stream.",                                                  // 38
    "Non-Velmor program.",                                                             // 39
    "The process has been disabled.",                                                  // 40
    "Stream DATA source does not match BEGIN source.",                                 // 41
    "The receiving process is busy.",                                                  // 42
    "Daemon is either dead or has closed all it's sockets.",                           // 43
    "Can't perform a remote fopen",                                                    // 44
    "Can't perform a remote fclose",                                                   // 45
    "Legal file types are TEXT and BINARY",                                            // 46
    "Legal file modes are READ, WRITE and APPEND",                                     // 47
    "Invalid remote file handle: may need to be opened first",                         // 48
    "Buffer size may not be negative ",                                                // 49
    "Conflicting file operations: reading from a file opened for write or vice versa", // 50
    "Remote file is open",                                                             // 51
    "ZELM internal remote file table is full.",                                        // 52
    "Can't perform a remote fread",                                                    // 53
    "Can't perform a remote fwrite",                                                   // 54
    "Can't perform a remote frewind",                                                  // 55
    "Can't perform a remote funlink",                                                  // 56
    "End of file",                                                                     // 57
    "Exceed remote file buffer size = 4096",                                           // 58
    "Unable to create a socket",                                                       // 59
    "Wrong hostname",                                                                  // 60
    "Failed to connect a socket",                                                      // 61
    "The correct format for address is pid@host",                                      // 62
    "Cannot query remote processes",                                                   // 63
    "The process is not a standalone ZELM process",                                    // 64
    "The process is a standalone ZELM process not attached to dro",                    // 65
    "Failed to attach a process to a PG Dro",                                          // 66
    "Failed to detach a process from a PG Dro",                                        // 67
    "Failed to get the right version of winsock",                                      // 68
    "Dro failed to executed the sent command",                                         // 69
    "Failed to broadcast",                                                             // 70
    "Can't perform a remote stat",                                                     // 71
    "Can't perform a remote feof",                                                     // 72
    "Can't perform a remote fseek",                                                    // 73
    "Can't perform a remote ftell",                                                    // 74
    "Unable to allocate a new zelm handle",                                            // 75
};
// One sentence for every code: a missing one would leave a code without text.
static_assert(std::size(kMessages) == ZELM_E_COUNT, "one message for every ZELM_E_ code");

// Returned by error_message for any code below 0 or at or above ZELM_E_COUNT, so a caller always
// gets a printable text.
constexpr const char* kUnknownCode = "Unknown error code.";
// The second argument to terminal_confirm, shown after the message when a user at the controlling
// terminal has to acknowledge it.
constexpr const char* kPrompt = "<Press <Enter> key to continue>";

// Kept with the library's state (state.h).
char* message_buffer() {
    // The buffer belongs to the library's state, so the handler and zelm_no_memory_msg share one
    // text; each snprintf below bounds its write by the size of that member, so a long process
    // name truncates the sentence rather than overrunning it.
    return zelm::state::lib().memory_message;
}

// The check itself; the handler shows the message, zelm_no_memory_msg only
// hands it back. The handler is out of service meanwhile, so the probe
// allocation cannot call it again.
int check_memory(size_t threshold, size_t request) {
    // Emptied first so that a caller can tell, by the first byte, whether this check produced a
    // message at all.
    message_buffer()[0] = '\0';
    CorvaneMemHandler handler = nullptr;
    size_t ignored_threshold = 0;
    // Hands in a null handler and a zero threshold and gets back the handler in place; the second
    // call at the end reinstates that same handler, so the probe allocation in between does not
    // re-enter this code.
    corvane_mem_recover_func(&handler, &ignored_threshold);

    const char* name = zelm::state::lib().process_name;
    // The size to test: the pending request when there is one, otherwise the threshold itself.
    // With threshold 1000 and request 200 the probe is 200; with request 0 it is 1000.
    size_t probe = request ? request : threshold;
    size_t new_threshold = 0;
    int result = 0;
    // Nothing to probe when both are zero: an error text is written at once, the result stays 0
    // and the reinstated threshold is 0.
    if (request == 0 && threshold == 0) {
        std::snprintf(message_buffer(), sizeof zelm::state::Library::memory_message,
                      "%s: Error-- unable to allocate %u bytes, process may terminate without "
                      "further warning.\n",
                      name, 2u);
    } else if (void* block = kbl_malloc(probe)) {
        std::free(block);
        std::snprintf(message_buffer(), sizeof zelm::state::Library::memory_message,
                      "%s: Warning-- less than %d bytes of memory remain\n", name,
                      static_cast<int>(threshold));
        // The next warning is set halfway into the margin that is left. Threshold 1000 and request
        // 200 give (1000 - 200) / 2 = 400; a probe equal to or above the threshold, as when
        // request is 0, gives 0.
        new_threshold = probe < threshold ? (threshold - probe) / 2 : 0;
        // 1 tells the allocator that the request can go ahead.
        result = 1;
    } else {
        // The probe failed: the text names the probe size, the result stays 0 and the threshold
        // goes back as 0.
        std::snprintf(message_buffer(), sizeof zelm::state::Library::memory_message,
                      "%s: Error-- unable to allocate %u bytes, process may terminate without "
                      "further warning.\n",
                      name, static_cast<unsigned>(probe));
    }
    // Runs on every path, so the handler is back in place whichever branch was taken.
    corvane_mem_recover_func(&handler, &new_threshold);
    return result;
}

} // namespace

namespace zelm::state {

// The entry point the allocator calls: it runs the same check as no_memory_message and
// additionally shows the text.
int low_memory_handler(size_t threshold, size_t request) {
    int result = check_memory(threshold, request);
    // An empty buffer means no text was produced, and then the user is not bothered.
    if (message_buffer()[0]) {
        std::fputs(message_buffer(), stderr);
        // Flushed before the confirmation, so the text is on stderr even if the process stops
        // while waiting at the terminal.
        std::fflush(stderr);
        // There is no console to pop up: a user at the controlling terminal
        // confirms, a process without one goes on at once.
        zelm::platform::terminal_confirm(message_buffer(), kPrompt);
    }
    // The allocator gets the check's verdict unchanged; showing the message does not affect it.
    return result;
}

int error_number() {
    // The last code set by fail() or cleared by a call that resets it; a plain read of the
    // exported global.
    return ZelmErrorNo;
}

const char* error_message(int code) {
    // The range test keeps negative and too-large codes away from the array; the static_assert
    // above keeps the array and ZELM_E_COUNT in step.
    if (code < 0 || code >= ZELM_E_COUNT) return kUnknownCode;
    return kMessages[code];
}

// The same check as low_memory_handler, but the text is only handed back, never printed or
// confirmed.
int no_memory_message(size_t threshold, size_t request, char** message) {
    int result = check_memory(threshold, request);
    // The pointer goes into the library's own buffer: it stays valid, but the next memory check
    // overwrites its text. A null `message` is allowed and just skips the hand-back.
    if (message) *message = message_buffer();
    return result;
}

} // namespace zelm::state
