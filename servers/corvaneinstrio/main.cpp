// corvaneinstrio: the family's instrument I/O server, started by
// zelm_instrument_invoke. It simulates one instrument (instrument.h) and
// answers its text commands, each a CMD answered DONE with the reply or
// ERROR. The library answers status questions and ends it on KILL.
#include "instrument.h"
#include "server_kit.h"

int main(int argc, char** argv) {
    int parent = -1;
    corvaneinstrio::Instrument instrument;
    return kit::serve("corvaneinstrio", &argc, argv, &parent,
                      [&](int, int, std::string_view text) { return instrument.command(text); });
}
