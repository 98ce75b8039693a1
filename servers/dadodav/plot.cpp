// Building a plot from a window's table.
#include "plot.h"

#include <cmath>
#include <limits>

namespace dadodav {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string with_unit(const std::string& name, const std::string& unit) {
    return unit.empty() ? name : name + " [" + unit + "]";
}

// Absent cells become NaN, which the drawing code can skip, rather than zeros that would look like
// data.
std::vector<double> values_of(const Column& c) {
    std::vector<double> out(c.numbers.size());
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = c.present[i] ? c.numbers[i] : kNaN;
    return out;
}

std::string label_of(const Column& c) {
    return c.measurement.empty() ? c.name : c.measurement + "." + c.name;
}

bool is_complex(const std::string& kind) {
    return kind.find("COMPLEX") != std::string::npos;
}

// Panels are found by their y label, so fields with the same unit share one panel. Panels keep the
// order of first use.
Panel& panel_for(Plot& plot, const std::string& y_label) {
    for (Panel& p : plot.panels)
        if (p.y_label == y_label) return p;
    plot.panels.push_back(Panel{y_label, {}});
    return plot.panels.back();
}

} // namespace

// The title is built from caption, bench and error: caption "Gain", bench "amp1" and an error give
// "Gain - amp1 (stream error)".
Plot make_plot(const Table& table, const std::string& error) {
    Plot plot;
    plot.title = table.caption.empty() ? "(no caption)" : table.caption;
    if (!table.bench.empty()) plot.title += " - " + table.bench;
    plot.has_error = !error.empty();
    if (plot.has_error) plot.title += " (stream error)";

    // Only the first sweep column becomes the x axis.
    const Column* sweep = nullptr;
    for (const Column& c : table.columns)
        if (c.role == Role::sweep) {
            sweep = &c;
            break;
        }
    // A text sweep is plotted by row index from 0, with its texts kept as category labels; absent
    // texts become "".
    if (sweep && sweep->type == ColumnType::text) {
        plot.x_label = with_unit(sweep->name, sweep->unit);
        for (size_t i = 0; i < table.rows; ++i) {
            plot.x.push_back(static_cast<double>(i));
            plot.categories.push_back(sweep->present[i] ? sweep->texts[i] : "");
        }
    } else if (sweep && is_numeric(sweep->type)) {
        plot.x_label = with_unit(sweep->name, sweep->unit);
        plot.x = values_of(*sweep);
    } else {
        plot.x_label = "row";
        for (size_t i = 0; i < table.rows; ++i)
            plot.x.push_back(static_cast<double>(i + 1));
    }

    // Fields in declaration order, a complex measurement's pair together.
    const auto& cols = table.columns;
    for (size_t i = 0; i < cols.size(); ++i) {
        const Column& c = cols[i];
        if (&c == sweep || !is_numeric(c.type)) continue;
        // A complex field takes the next column as its imaginary part only when that column is a
        // numeric field of the same measurement. Otherwise the column is plotted on its own.
        if (is_complex(c.measurement_kind) && i + 1 < cols.size() && is_numeric(cols[i + 1].type) &&
            cols[i + 1].measurement == c.measurement && cols[i + 1].role == Role::field) {
            const Column& im = cols[i + 1];
            std::vector<double> re_v = values_of(c), im_v = values_of(im);
            // "RI" puts both parts on one panel. Any other view gives magnitude and phase in
            // degrees: re 0, im 1 gives magnitude 1 and phase 90. A NaN in either part makes both
            // results NaN.
            if (table.complex_view == "RI") {
                Panel& p = panel_for(plot, with_unit(c.measurement, c.unit));
                p.traces.push_back(Trace{label_of(c), re_v});
                p.traces.push_back(Trace{label_of(im), im_v});
            } else {
                std::vector<double> mag(re_v.size()), phase(re_v.size());
                for (size_t k = 0; k < re_v.size(); ++k) {
                    mag[k] = std::hypot(re_v[k], im_v[k]);
                    phase[k] = std::atan2(im_v[k], re_v[k]) * 180.0 / M_PI;
                }
                panel_for(plot, with_unit("magnitude", c.unit))
                    .traces.push_back(Trace{"|" + c.measurement + "|", mag});
                panel_for(plot, "phase [deg]")
                    .traces.push_back(Trace{"arg " + c.measurement, phase});
            }
            // Skips the imaginary column, which the pair has already used.
            ++i;
            continue;
        }
        // Fields without a unit all share the "value" panel.
        panel_for(plot, c.unit.empty() ? "value" : "[" + c.unit + "]")
            .traces.push_back(Trace{label_of(c), values_of(c)});
    }
    return plot;
}

// The labels come out in panel order, then trace order within each panel, matching the order of
// the traces in the plot.
std::vector<std::string> trace_labels(const Plot& plot) {
    std::vector<std::string> out;
    for (const Panel& p : plot.panels)
        for (const Trace& t : p.traces)
            out.push_back(t.label);
    return out;
}

} // namespace dadodav
