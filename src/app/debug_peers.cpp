// Debug console mode stands in for starting a peer and for asking its
// status: the person at the console plays every peer, and what the program
// sends a peer is also kept in a transcript file of that peer's.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/app.h"
#include "platform/platform.h"
#include "state/state.h"
#include "state/util.h"
#include "support/kbl.h"

using namespace zelm::state;

namespace {

// The transcript "<outfile>.<program>", or a new "<program>.XXXXXX".
FILE* open_transcript(const char* program, const char* outfile, std::string& name) {
    if (outfile && *outfile) {
        name = std::string(outfile) + "." + program;
        return kbl_fopen(name.c_str(), "a+");
    }
    name = std::string(program) + ".XXXXXX";
    return zelm::platform::create_unique_file(name, "a+");
}

} // namespace

namespace zelm::app {

int debug_invoke_entry(int handle, const char* program, const char*, const char*, int,
                       const char* outfile, char*) {
    if (!valid_handle(handle) || !program) return 0;
    ZelmEntry& e = ZelmMessage[handle];
    e.entryState = ENTRY_ACTIVE;
    e.sendState = e.recvState = STREAM_IDLE;
    e.lastCategory = 0;
    e.fMyChild = 1;
    std::string name;
    if (FILE* f = open_transcript(program, outfile, name)) {
        std::fprintf(stderr, "Program %s's input goes to file: %s\n", program, name.c_str());
        if (e.debugFile && e.debugFile != stderr) std::fclose(e.debugFile);
        e.debugFile = f;
    } else {
        std::fprintf(stderr, "Warning: can't open %s\n", name.c_str());
        std::fprintf(stderr, "Program %s's input goes to stderr\n", program);
    }
    std::fflush(stderr);
    return assign_string(&e.program, program) && assign_string(&e.fromAddress, lib().own_address) &&
                   assign_string(&e.address, name.c_str())
               ? 1
               : 0;
}

int debug_query_status(int, int* status, char* text) {
    if (status) *status = ZELM_STATUS_IDLE;
    if (text) std::strcpy(text, "In Debug Mode");
    return 1;
}

} // namespace zelm::app
