// Drawing a plot with cairo, as SVG (vector, for the page) and PNG (for
// anything that shows pictures), both of the same fixed size.
#pragma once

#include <string>

#include "plot.h"

namespace dadodav {

constexpr int kPlotWidth = 900;
constexpr int kPlotHeight = 600;

// The whole file in `out`; false with `error` when cairo fails.
bool draw_svg(const Plot& plot, std::string& out, std::string& error);
bool draw_png(const Plot& plot, std::string& out, std::string& error);

// Text made safe for XML and HTML content and attributes.
std::string xml_escape(std::string_view text);

} // namespace dadodav
