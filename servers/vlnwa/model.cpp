// See model.h.
#include "model.h"

#include <cmath>
#include <cstdio>
#include <numbers>

namespace vlnwa {

// Points are evenly spaced, so with 100 points from 10 MHz to 1 GHz the step is 990e6 / 99 = 10
// MHz: point 0 gives 10 MHz, point 1 gives 20 MHz and point 99 gives 1 GHz. The product is a
// double before the division, so no integer rounding occurs.
double frequency(int point) {
    return kStartHz + (kStopHz - kStartHz) * point / (kPoints - 1);
}

SParameters measure(double hz) {
    // The capacitor's reactance is negative and shrinks with frequency: at 10 MHz it is about
    // -1591.5 ohm, so z is about 10 - j1591.5 ohm.
    std::complex<double> z(kResistance, -1.0 / (2 * std::numbers::pi * hz * kCapacitance));
    std::complex<double> d = z + 2 * kZ0;
    std::complex<double> reflect = z / d, pass = 2 * kZ0 / d;
    return {reflect, pass, pass, reflect};
}

std::string touchstone(int ports) {
    std::string out;
    char line[256];
    std::snprintf(line, sizeof line,
                  "! vlnwa simulated %d-port: series R %g ohm, C %g F, Z0 %g ohm\n", ports,
                  kResistance, kCapacitance, kZ0);
    out += line;
    out += "# MHZ S RI R 50\n";
    for (int i = 0; i < kPoints; ++i) {
        double hz = frequency(i);
        SParameters s = measure(hz);
        // Any ports value other than 1 takes the two-port branch.
        if (ports == 1) {
            std::snprintf(line, sizeof line, "%.6f %.9e %.9e\n", hz / 1e6, s.s11.real(),
                          s.s11.imag());
        } else {
            // Version 1 order: S11 S21 S12 S22.
            std::snprintf(line, sizeof line, "%.6f %.9e %.9e %.9e %.9e %.9e %.9e %.9e %.9e\n",
                          hz / 1e6, s.s11.real(), s.s11.imag(), s.s21.real(), s.s21.imag(),
                          s.s12.real(), s.s12.imag(), s.s22.real(), s.s22.imag());
        }
        out += line;
    }
    return out;
}

} // namespace vlnwa
