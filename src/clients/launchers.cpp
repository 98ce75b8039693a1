// The launchers of two family programs that the library only starts and
// never talks to: the tool "velmordftool" and the instrument I/O server
// "corvaneinstrio". A launcher starts its program once and hands back the
// same handle while it lives. The instrument server's two launchers share
// one handle, so either finds the server the other started.
#include <vector>

#include "app/app.h"
#include "clients/help.h"
#include "clients/server_start.h"
#include "zelm.h"

namespace zelm::clients {
namespace {

struct Launched {
    int handle = 0;
    bool started = false;
};

Launched& dftool() {
    static Launched program;
    return program;
}

Launched& instrument() {
    static Launched program;
    return program;
}

int launch(Launched& p, const char* program) {
    if (p.started) {
        int status = ZELM_STATUS_DEAD;
        if (ask_server_status(p.handle, &status) && status != ZELM_STATUS_DEAD) return p.handle;
        zelm::app::kill(p.handle);
        p.started = false;
        p.handle = 0;
    }
    if (!start_server(&p.handle, program, nullptr, 1)) {
        p.started = false;
        p.handle = 0;
        return 0;
    }
    p.started = true;
    return p.handle;
}

} // namespace

int dftool_invoke() {
    return launch(dftool(), "velmordftool");
}

int instrument_invoke() {
    return launch(instrument(), "corvaneinstrio");
}

int instrument_invoke_old() {
    Launched& p = instrument();
    if (p.started) {
        int status = 0;
        if (ask_server_status(p.handle, &status)) return p.handle;
        zelm::app::kill(p.handle);
        p.started = false;
    }
    if (!start_server(&p.handle, "corvaneinstrio", "", 0)) return -1;
    p.started = true;
    return p.handle;
}

} // namespace zelm::clients
