// The simulated two-port that vlnwa measures: a series resistor R and
// capacitor C between port 1 and port 2, each port referred to Z0:
//
//   Z   = R + 1 / (j 2 pi f C)
//   S11 = S22 = Z / (Z + 2 Z0)
//   S21 = S12 = 2 Z0 / (Z + 2 Z0)
//
// swept linearly over kPoints frequencies from kStartHz to kStopHz, and
// written as Touchstone version 1 files (option line "# MHZ S RI R 50").
// A one-port file holds S11 with port 2 matched.
#pragma once

#include <complex>
#include <string>

namespace vlnwa {

constexpr double kResistance = 10.0;    // ohm
constexpr double kCapacitance = 10e-12; // farad
constexpr double kZ0 = 50.0;            // ohm
constexpr double kStartHz = 10e6;
constexpr double kStopHz = 1e9;
constexpr int kPoints = 100;

struct SParameters {
    std::complex<double> s11, s21, s12, s22;
};

double frequency(int point);
SParameters measure(double hz);

// The file's whole text; `ports` is 1 or 2.
std::string touchstone(int ports);

} // namespace vlnwa
