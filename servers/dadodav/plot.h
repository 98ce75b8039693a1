// The plot of a window: what is drawn, worked out from its table before any
// drawing. Fields are plotted against the first sweep variable (or the row
// number without one; a text sweep variable gives named positions).
// Numeric fields share a panel per unit and are labelled traces; a complex
// measurement (two numeric fields) becomes a magnitude and a phase panel,
// or one real/imaginary panel when its uname asks for "RI". Text fields
// are kept in the data, not drawn.
#pragma once

#include <string>
#include <vector>

#include "table.h"

namespace dadodav {

struct Trace {
    std::string label;
    std::vector<double> y; // NaN where the value is absent
};

struct Panel {
    std::string y_label;
    std::vector<Trace> traces;
};

struct Plot {
    std::string title;
    std::string x_label;
    std::vector<double> x;               // NaN where absent
    std::vector<std::string> categories; // the x positions' names for a text sweep
    std::vector<Panel> panels;
    bool has_error = false;
};

Plot make_plot(const Table& table, const std::string& error);

// Every trace label, for the description that goes with a drawing.
std::vector<std::string> trace_labels(const Plot& plot);

} // namespace dadodav
