// See instrument.h. Numbers are read whole: trailing characters, NaN and
// values out of range are refused.
#include "instrument.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

namespace corvaneinstrio {
namespace {

// Accepts only text that std::from_chars consumes whole and that gives a finite value, so "12abc",
// "" and a value out of double's range all return false. A leading '+' or space is not read, so
// "+5" is refused.
bool parse_number(std::string_view text, double& value) {
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && std::isfinite(value);
}

std::string number_text(double value) {
    char buf[32];
    // Ten significant digits are kept, so 1e9 is written as "1000000000" but 2e10 has eleven
    // digits and is written as "2e+10".
    std::snprintf(buf, sizeof buf, "%.10g", value);
    return buf;
}

} // namespace

kit::Reply Instrument::command(std::string_view text) {
    auto [word, rest] = kit::split_word(text);
    // A word ending in '?' is a query, and every query, *IDN? included, refuses an argument before
    // its own word is matched.
    bool query = !word.empty() && word.back() == '?';
    if (query && !rest.empty()) return kit::error("a query takes no argument");
    if (word == "*IDN?") return kit::done("ZELM,SIMSOURCE,0,1.0");
    if (word == "*RST") {
        if (!rest.empty()) return kit::error("takes no argument");
        *this = Instrument();
        return kit::done();
    }
    if (word == "FREQ?") return kit::done(number_text(frequency_));
    if (word == "POW?") return kit::done(number_text(power_));
    if (word == "OUTP?") return kit::done(output_ ? "ON" : "OFF");
    double value = 0;
    if (word == "FREQ") {
        // A refused value leaves frequency_ unchanged. For example, "FREQ 0.5" parses but fails
        // the lower bound.
        if (!parse_number(rest, value) || value < 1 || value > 20e9)
            return kit::error("frequency from 1 Hz to 20 GHz");
        frequency_ = value;
        return kit::done();
    }
    if (word == "POW") {
        if (!parse_number(rest, value) || value < -120 || value > 20)
            return kit::error("power from -120 to 20 dBm");
        power_ = value;
        return kit::done();
    }
    if (word == "OUTP") {
        // Only the exact uppercase words are taken, so "on" is an error.
        if (rest != "ON" && rest != "OFF") return kit::error("ON or OFF");
        output_ = rest == "ON";
        return kit::done();
    }
    return kit::error("unknown command");
}

} // namespace corvaneinstrio
