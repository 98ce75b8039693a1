// The cairo renderer.
//
// Design note: plots are drawn with cairo directly (Debian's libcairo2)
// rather than with a plotting package: cairo gives the SVG and PNG
// surfaces from one drawing routine, reads PNG back for the tests, is in
// every Debian system, and the few things a measurement plot needs (axes
// with round ticks, grid, traces with gaps, legend) are short to draw. The
// SVG is cairo's own output; cairo draws text as glyph outlines, so the
// caption and the trace names are added as the document's <title> and
// <desc>, which is what makes the file searchable for what it shows.
#include "render.h"

#include <cairo-svg.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <memory>

namespace dadodav {
namespace {

// Margins around the panels in pixels: the right one holds the legend, the left one the tick
// labels and the turned y label, and kGap parts stacked panels. The plotting width is 900 − 90 −
// 190 = 620.
constexpr double kLeft = 90, kRight = 190, kTop = 46, kBottom = 60, kGap = 36;

// Trace colours as cairo RGB fractions, taken in turn across all panels and repeating after the
// eighth.
const double kColors[][3] = {
    {0.12, 0.47, 0.71}, {0.84, 0.15, 0.16}, {0.17, 0.63, 0.17}, {1.00, 0.50, 0.05},
    {0.58, 0.40, 0.74}, {0.55, 0.34, 0.29}, {0.89, 0.47, 0.76}, {0.50, 0.50, 0.50},
};

struct SurfaceDeleter {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextDeleter {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;
using Context = std::unique_ptr<cairo_t, ContextDeleter>;

// Cairo and fontconfig keep font caches for the life of the process; they
// are given back at exit, so that a leak check sees only real leaks.
struct CacheRelease {
    ~CacheRelease() {
        cairo_debug_reset_static_data();
        FcFini();
    }
} g_cache_release;

// cairo's write callback for both surfaces: each chunk is appended to the string given as closure,
// which must outlive the surface. It never reports failure.
cairo_status_t append_to(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// Starts inverted (lo = +inf, hi = -inf) so the first finite value sets both ends; NaN and
// infinities are skipped.
struct Range {
    double lo = INFINITY, hi = -INFINITY;
    void add(double v) {
        if (!std::isfinite(v)) return;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    // Makes the range drawable, since px/py divide by its width: no values give 0..1, and one
    // value v widens by 10% of |v| each side, e.g. 5 gives 4.5..5.5 and 0 gives -1..1.
    void settle() {
        if (lo > hi) lo = 0, hi = 1;
        if (lo == hi) {
            double pad = lo == 0 ? 1 : std::fabs(lo) * 0.1;
            lo -= pad, hi += pad;
        }
    }
    // Room above and below, so no trace runs along the frame.
    void pad() {
        double room = (hi - lo) * 0.05;
        lo -= room, hi += room;
    }
};

// Round tick steps: 1, 2 or 5 times a power of ten, about six ticks.
double tick_step(const Range& r) {
    // E.g. 0..1: raw is 0.1667 and power 0.1; 1×0.1 is too small, so the step is 0.2. Needs hi >
    // lo.
    double raw = (r.hi - r.lo) / 6;
    double power = std::pow(10, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (raw <= m * power) return m * power;
    return 10 * power;
}

std::string tick_text(double v, double step) {
    // Repeated addition can leave 1e-17 where zero is meant; anything under a billionth of a step
    // prints as 0.
    if (std::fabs(v) < step * 1e-9) v = 0;
    char text[32];
    std::snprintf(text, sizeof text, "%.4g", v);
    return text;
}

void show_text(cairo_t* cr, const std::string& text, double x, double y, double align_x,
               double align_y) {
    // Aligns the ink box, not the origin: align 0 puts the left (top) edge at the point, 0.5
    // centres it, 1 puts the right (bottom) edge there.
    cairo_text_extents_t e;
    cairo_text_extents(cr, text.c_str(), &e);
    cairo_move_to(cr, x - e.x_bearing - e.width * align_x, y - e.y_bearing - e.height * align_y);
    cairo_show_text(cr, text.c_str());
}

struct Frame {
    double x0, y0, x1, y1; // pixels of the panel's plotting area
    Range xr, yr;
    // py is flipped because cairo's y grows downward, so yr.lo lands on the bottom edge y1.
    double px(double x) const { return x0 + (x - xr.lo) / (xr.hi - xr.lo) * (x1 - x0); }
    double py(double y) const { return y1 - (y - yr.lo) / (yr.hi - yr.lo) * (y1 - y0); }
};

void draw_axes(cairo_t* cr, const Frame& f, const Plot& plot, bool bottom) {
    cairo_set_line_width(cr, 1);
    cairo_set_font_size(cr, 11);
    double ys = tick_step(f.yr);
    // Starts from the lowest step multiple inside the range; the 1e-9 step tolerance keeps the top
    // tick when accumulated rounding puts it just past hi.
    for (double v = std::ceil(f.yr.lo / ys) * ys; v <= f.yr.hi + ys * 1e-9; v += ys) {
        double y = f.py(v);
        cairo_set_source_rgb(cr, 0.88, 0.88, 0.88);
        cairo_move_to(cr, f.x0, y);
        cairo_line_to(cr, f.x1, y);
        cairo_stroke(cr);
        cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
        show_text(cr, tick_text(v, ys), f.x0 - 6, y, 1, 0.5);
    }
    if (plot.categories.empty()) {
        double xs = tick_step(f.xr);
        for (double v = std::ceil(f.xr.lo / xs) * xs; v <= f.xr.hi + xs * 1e-9; v += xs) {
            double x = f.px(v);
            cairo_set_source_rgb(cr, 0.88, 0.88, 0.88);
            cairo_move_to(cr, x, f.y0);
            cairo_line_to(cr, x, f.y1);
            cairo_stroke(cr);
            cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
            // x tick labels go only on the bottom panel; the panels above share its scale.
            if (bottom) show_text(cr, tick_text(v, xs), x, f.y1 + 6, 0.5, 0);
        }
    } else if (bottom) {
        // Names sit at x = index, thinned to about twelve: 30 categories show every second one, 15
        // labels, each cut to 16 bytes.
        size_t every = std::max<size_t>(1, plot.categories.size() / 12);
        for (size_t i = 0; i < plot.categories.size(); i += every)
            show_text(cr, plot.categories[i].substr(0, 16), f.px(static_cast<double>(i)), f.y1 + 6,
                      0.5, 0);
    }
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_rectangle(cr, f.x0, f.y0, f.x1 - f.x0, f.y1 - f.y0);
    cairo_stroke(cr);
}

// True when the finite values never decrease, gaps skipped; stroke_trace merges by pixel column
// only then, as unsorted x would revisit a column already drawn.
bool ascending(const std::vector<double>& x) {
    double last = -INFINITY;
    for (double v : x) {
        if (!std::isfinite(v)) continue;
        if (v < last) return false;
        last = v;
    }
    return true;
}

// A trace as one path with gaps at absent values. Far more points than
// pixel columns (with x ascending) are drawn as each column's first,
// lowest, highest and last value: the same picture, a bounded file.
void stroke_trace(cairo_t* cr, const Plot& plot, const Trace& t, const Frame& f) {
    size_t n = std::min(t.y.size(), plot.x.size());
    // Dense means more than four points per pixel column, about 2480 points over the 620-pixel
    // width.
    bool dense = static_cast<double>(n) > 4 * (f.x1 - f.x0) && ascending(plot.x);
    bool drawing = false;
    // LONG_MIN means no column is pending; first/low/high/last are the pending column's pixel y
    // values.
    long column = LONG_MIN;
    double first = 0, low = 0, high = 0, last = 0;
    auto to = [&](double px, double py) {
        if (drawing) {
            cairo_line_to(cr, px, py);
        } else {
            cairo_move_to(cr, px, py);
            drawing = true;
        }
    };
    // Draws the pending column as a vertical run through its first, extreme and last y, so spikes
    // stay visible.
    auto flush = [&] {
        if (column == LONG_MIN) return;
        double px = static_cast<double>(column);
        to(px, first);
        to(px, low);
        to(px, high);
        to(px, last);
        column = LONG_MIN;
    };
    for (size_t i = 0; i < n; ++i) {
        double x = plot.x[i], y = t.y[i];
        // An absent x or y draws the pending column and breaks the line; the next point starts a
        // new sub-path.
        if (!std::isfinite(x) || !std::isfinite(y)) {
            flush();
            drawing = false;
            continue;
        }
        double px = f.px(x), py = f.py(y);
        if (!dense) {
            to(px, py);
            continue;
        }
        long c = std::lround(px);
        if (c != column) {
            flush();
            column = c;
            first = low = high = last = py;
        } else {
            low = std::min(low, py);
            high = std::max(high, py);
            last = py;
        }
    }
    flush();
    cairo_stroke(cr);
}

void draw_panel(cairo_t* cr, const Plot& plot, const Panel& panel, const Frame& f, bool bottom,
                size_t& color) {
    draw_axes(cr, f, plot, bottom);
    // Traces are clipped to the frame; the clip is lifted before the legend and y label, which lie
    // outside it.
    cairo_save(cr);
    cairo_rectangle(cr, f.x0, f.y0, f.x1 - f.x0, f.y1 - f.y0);
    cairo_clip(cr);
    // Markers are drawn only for 60 x positions or fewer.
    bool markers = plot.x.size() <= 60;
    // color runs on across panels by reference so every trace gets the next colour; it is rewound
    // for the legend so the swatches match.
    size_t first_color = color;
    for (const Trace& t : panel.traces) {
        const double* rgb = kColors[color++ % std::size(kColors)];
        cairo_set_source_rgb(cr, rgb[0], rgb[1], rgb[2]);
        cairo_set_line_width(cr, 1.6);
        stroke_trace(cr, plot, t, f);
        if (markers) {
            for (size_t i = 0; i < t.y.size() && i < plot.x.size(); ++i) {
                if (!std::isfinite(plot.x[i]) || !std::isfinite(t.y[i])) continue;
                cairo_arc(cr, f.px(plot.x[i]), f.py(t.y[i]), 2.5, 0, 2 * M_PI);
                cairo_fill(cr);
            }
        }
    }
    cairo_restore(cr);
    // Legend to the right of the panel.
    cairo_set_font_size(cr, 12);
    double y = f.y0 + 8;
    color = first_color;
    for (const Trace& t : panel.traces) {
        const double* rgb = kColors[color++ % std::size(kColors)];
        cairo_set_source_rgb(cr, rgb[0], rgb[1], rgb[2]);
        cairo_rectangle(cr, f.x1 + 12, y, 18, 4);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
        show_text(cr, t.label.substr(0, 22), f.x1 + 36, y + 2, 0, 0.5);
        y += 18;
    }
    // The y label, turned.
    cairo_save(cr);
    cairo_set_font_size(cr, 12);
    // Centred on the panel, 18 pixels from the left edge, reading bottom to top.
    cairo_translate(cr, 18, (f.y0 + f.y1) / 2);
    cairo_rotate(cr, -M_PI / 2);
    show_text(cr, panel.y_label, 0, 0, 0.5, 0.5);
    cairo_restore(cr);
}

void draw(cairo_t* cr, const Plot& plot) {
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, 16);
    cairo_set_source_rgb(cr, plot.has_error ? 0.7 : 0, 0, 0);
    show_text(cr, plot.title, kPlotWidth / 2.0, 14, 0.5, 0);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);

    Range xr;
    for (double x : plot.x)
        xr.add(x);
    // Half a position each side keeps the first and last names off the frame.
    if (!plot.categories.empty()) xr.lo -= 0.5, xr.hi += 0.5;
    xr.settle();
    // At least one panel, so a plot without any still gets axes. Two panels get (600 − 46 − 60 −
    // 36) / 2 = 229 pixels each.
    size_t panels = std::max<size_t>(1, plot.panels.size());
    double height = (kPlotHeight - kTop - kBottom - kGap * static_cast<double>(panels - 1)) /
                    static_cast<double>(panels);
    size_t color = 0;
    for (size_t p = 0; p < panels; ++p) {
        Frame f{kLeft,
                kTop + static_cast<double>(p) * (height + kGap),
                kPlotWidth - kRight,
                kTop + static_cast<double>(p) * (height + kGap) + height,
                xr,
                {}};
        bool bottom = p + 1 == panels;
        // Each panel's y range spans all its traces' values.
        if (p < plot.panels.size()) {
            for (const Trace& t : plot.panels[p].traces)
                for (double y : t.y)
                    f.yr.add(y);
            f.yr.settle();
            f.yr.pad();
            draw_panel(cr, plot, plot.panels[p], f, bottom, color);
        } else {
            f.yr.settle();
            draw_axes(cr, f, plot, bottom);
        }
    }
    cairo_set_font_size(cr, 13);
    cairo_set_source_rgb(cr, 0, 0, 0);
    show_text(cr, plot.x_label, (kLeft + kPlotWidth - kRight) / 2, kPlotHeight - 22, 0.5, 0);
}

bool finish(cairo_t* cr, cairo_surface_t* surface, std::string& error) {
    cairo_status_t status = cairo_status(cr);
    if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        error = cairo_status_to_string(status);
        return false;
    }
    return true;
}

} // namespace

// Quotes are escaped too, so the text fits attribute values.
std::string xml_escape(std::string_view text) {
    std::string out;
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (ch) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            // Control characters are not allowed in XML 1.0.
            if (c < 0x20 && c != '\t' && c != '\n') {
                out += ' ';
            } else {
                out += ch;
            }
        }
    }
    return out;
}

bool draw_svg(const Plot& plot, std::string& out, std::string& error) {
    std::string svg;
    {
        Surface surface(
            cairo_svg_surface_create_for_stream(append_to, &svg, kPlotWidth, kPlotHeight));
        Context cr(cairo_create(surface.get()));
        draw(cr.get(), plot);
        // Checked before finishing for drawing errors and after it for stream errors.
        if (!finish(cr.get(), surface.get(), error)) return false;
        cairo_surface_finish(surface.get());
        if (!finish(cr.get(), surface.get(), error)) return false;
    }
    // The title and desc are inserted right after the root's opening tag, as its first children;
    // desc lists one trace label per line after "traces:".
    size_t root = svg.find("<svg");
    size_t open_end = root == std::string::npos ? root : svg.find('>', root);
    if (open_end == std::string::npos) {
        error = "cairo wrote no svg element";
        return false;
    }
    std::string meta = "\n<title>" + xml_escape(plot.title) + "</title>\n<desc>traces:";
    for (const std::string& label : trace_labels(plot))
        meta += "\n" + xml_escape(label);
    meta += "</desc>";
    svg.insert(open_end + 1, meta);
    out = std::move(svg);
    return true;
}

bool draw_png(const Plot& plot, std::string& out, std::string& error) {
    Surface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, kPlotWidth, kPlotHeight));
    Context cr(cairo_create(surface.get()));
    draw(cr.get(), plot);
    if (!finish(cr.get(), surface.get(), error)) return false;
    // append_to appends, so out is emptied first; after a write error it may hold part of a file.
    out.clear();
    cairo_status_t status = cairo_surface_write_to_png_stream(surface.get(), append_to, &out);
    if (status != CAIRO_STATUS_SUCCESS) {
        error = cairo_status_to_string(status);
        return false;
    }
    return true;
}

} // namespace dadodav
