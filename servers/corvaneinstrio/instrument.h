// The one instrument that corvaneinstrio simulates: a signal source that
// takes a few SCPI-like text commands.
//
//   *IDN?            "ZELM,SIMSOURCE,0,1.0"
//   *RST             frequency 1e9 Hz, power -10 dBm, output off
//   FREQ <hz>        1 Hz to 20 GHz           FREQ?   the frequency
//   POW <dbm>        -120 to 20 dBm           POW?    the power
//   OUTP ON|OFF                               OUTP?   "ON" or "OFF"
#pragma once

#include <string_view>

#include "server_kit.h"

namespace corvaneinstrio {

class Instrument {
  public:
    kit::Reply command(std::string_view text);

  private:
    double frequency_ = 1e9;
    double power_ = -10;
    bool output_ = false;
};

} // namespace corvaneinstrio
