// The plot model: which panels and traces a table becomes, and the CSV
// form of a table, written and read back.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "csv.h"
#include "plot.h"

using namespace dadodav;

namespace {

// meas and kind fill measurement and measurement_kind, which the plot cases use to group fields
// and to treat MEAS_COMPLEX pairs.
Column column(const char* name, ColumnType type, Role role = Role::field, const char* unit = "",
              const char* meas = "", const char* kind = "") {
    Column c;
    c.name = name;
    c.type = type;
    c.role = role;
    c.unit = unit;
    c.measurement = meas;
    c.measurement_kind = kind;
    return c;
}

// Rows go in through append_row, so rows and the per-column vectors are filled the way the decoder
// fills them.
Table table_of(std::vector<Column> columns, const std::vector<std::vector<Cell>>& rows) {
    Table t;
    t.caption = "cap";
    t.columns = std::move(columns);
    for (const auto& r : rows)
        append_row(t, r);
    return t;
}

Cell num(double v) {
    return Cell{true, v, {}};
}
// The cell holds only a string_view, so its text must outlive the cell; the literals used here do.
Cell text(std::string_view v) {
    return Cell{true, 0, v};
}
// Default-built and used throughout as the absent cell.
const Cell absent{};

// "y_label: trace, trace | y_label: trace".
std::string layout(const Plot& p) {
    std::string out;
    for (const Panel& panel : p.panels) {
        if (!out.empty()) out += " | ";
        out += panel.y_label + ":";
        for (const Trace& t : panel.traces)
            out += " " + t.label;
    }
    return out;
}

// The cases pin the panel rules. Fields with one unit share a panel labelled with that unit in
// brackets, and unitless fields go to "value". Fields of a named measurement are labelled
// measurement.name, and a MEAS_COMPLEX pair becomes magnitude and phase panels. Text fields are
// not drawn, and with no sweep the x axis is the row, labelled "row".
TEST(Plot, panels_and_traces_from_the_declarations) {
    const ColumnType D = ColumnType::real64, T = ColumnType::text, I = ColumnType::integer;
    struct Case {
        const char* name;
        Table table;
        std::string layout;
        std::string x_label;
    } cases[] = {
        {"same_unit_shares_a_panel",
         table_of({column("f", D, Role::sweep, "Hz"), column("a", D, Role::field, "dB", "m"),
                   column("b", D, Role::field, "dB", "m")},
                  {{num(1), num(2), num(3)}}),
         "[dB]: m.a m.b", "f [Hz]"},
        {"units_split_panels",
         table_of({column("f", D, Role::sweep), column("a", D, Role::field, "V"),
                   column("n", I, Role::field, "")},
                  {{num(1), num(2), num(3)}}),
         "[V]: a | value: n", "f"},
        {"complex_magnitude_phase",
         table_of({column("f", D, Role::sweep, "Hz"),
                   column("re", D, Role::field, "", "S21", "MEAS_COMPLEX"),
                   column("im", D, Role::field, "", "S21", "MEAS_COMPLEX")},
                  {{num(1), num(0), num(2)}}),
         "magnitude: |S21| | phase [deg]: arg S21", "f [Hz]"},
        {"text_fields_are_not_drawn",
         table_of(
             {column("corner", T, Role::sweep), column("d", D, Role::field, "ps"), column("s", T)},
             {{text("tt"), num(1), text("ok")}}),
         "[ps]: d", "corner"},
        {"no_sweep_uses_the_row", table_of({column("d", D)}, {{num(1)}, {num(2)}}), "value: d",
         "row"},
    };
    for (const Case& c : cases) {
        Plot p = make_plot(c.table, "");
        EXPECT_EQ(layout(p), c.layout) << c.name;
        EXPECT_EQ(p.x_label, c.x_label) << c.name;
        // x holds one entry per table row in every case.
        EXPECT_EQ(p.x.size(), c.table.rows) << c.name;
    }
}

TEST(Plot, values_of_complex_and_text_sweeps) {
    const ColumnType D = ColumnType::real64;
    Table t = table_of(
        {column("f", D, Role::sweep), column("re", D, Role::field, "", "S", "MEAS_COMPLEX"),
         column("im", D, Role::field, "", "S", "MEAS_COMPLEX")},
        {{num(1), num(3), num(4)}, {num(2), num(0), num(-1)}, {num(3), absent, num(1)}});
    // The second argument is the stream error. When it is not empty, the plot is marked and its
    // title says "stream error".
    Plot p = make_plot(t, "row 3: broken");
    EXPECT_TRUE(p.has_error);
    EXPECT_NE(p.title.find("stream error"), std::string::npos);
    ASSERT_EQ(p.panels.size(), 2u);
    // Row 1 is 3 + 4i, magnitude sqrt(9 + 16) = 5. Row 2 is 0 − 1i, phase atan2(−1, 0) = −90
    // degrees. Row 3 lacks its real part, so its magnitude is NaN, a gap.
    EXPECT_DOUBLE_EQ(p.panels[0].traces[0].y[0], 5);
    EXPECT_DOUBLE_EQ(p.panels[1].traces[0].y[1], -90);
    EXPECT_TRUE(std::isnan(p.panels[0].traces[0].y[2])); // absent stays a gap
    // With "RI" the real and imaginary parts become two traces of one panel named after the
    // measurement.
    t.complex_view = "RI";
    p = make_plot(t, "");
    ASSERT_EQ(p.panels.size(), 1u);
    EXPECT_EQ(layout(p), "S: S.re S.im");

    Table named = table_of({column("corner", ColumnType::text, Role::sweep), column("d", D)},
                           {{text("tt"), num(1)}, {absent, num(2)}});
    p = make_plot(named, "");
    // A text sweep turns into categories, one per row, with an absent cell as an empty name; x
    // holds the positions 0 and 1.
    EXPECT_EQ(p.categories, (std::vector<std::string>{"tt", ""}));
    EXPECT_EQ(p.x, (std::vector<double>{0, 1}));
}

TEST(Csv, a_table_reads_back_as_it_was_written) {
    const ColumnType D = ColumnType::real64;
    // The table holds values that must survive a round trip: INT_MIN and INT_MAX, float values,
    // 1e-300 and negative zero. It also has a header with quotes and a comma, a text with quotes,
    // a comma and a newline, and an empty text alongside absent cells.
    Table t = table_of({column("freq", D, Role::sweep, "Hz"), column("n", ColumnType::integer),
                        column("f", ColumnType::real32, Role::field, "A", "m", "MEAS_SCALAR"),
                        column("say \"x\", y", ColumnType::text)},
                       {{num(0.1), num(INT_MIN), num(double(1.1f)), text("a \"q\",\nline")},
                        {num(1e-300), absent, absent, text("")},
                        {num(-0.0), num(INT_MAX), num(double(3.4e38f)), absent}});
    t.bench = "b";
    t.complex_view = "RI";
    std::string csv = to_csv(t);
    // Inner quotes are doubled. double(1.1f) is written as 1.1, so a real32 column prints at float
    // precision.
    EXPECT_NE(csv.find("\n0.1,-2147483648,1.1,\"a \"\"q\"\",\nline\"\n"), std::string::npos) << csv;
    // An absent cell is an empty field, while an empty text is "", so the two stay apart.
    EXPECT_NE(csv.find("\n1e-300,,,\"\"\n"), std::string::npos) << csv;
    Table back;
    std::string error;
    ASSERT_TRUE(from_csv(csv, back, error)) << error;
    // Writing the read-back table must give the same bytes, which checks every field at once.
    EXPECT_EQ(to_csv(back), csv);
    EXPECT_EQ(back.rows, 3u);
    EXPECT_EQ(back.columns[2].measurement, "m");
    EXPECT_EQ(back.columns[3].texts[0], "a \"q\",\nline");
}

TEST(Csv, a_one_column_window_keeps_its_absent_rows) {
    // With one column, an absent row writes nothing in its field; reading back must keep those
    // rows rather than skip them.
    Table t = table_of({column("d", ColumnType::real64)}, {{num(1)}, {absent}, {absent}});
    Table back;
    std::string error;
    ASSERT_TRUE(from_csv(to_csv(t), back, error)) << error;
    EXPECT_EQ(back.rows, 3u);
    EXPECT_EQ(back.columns[0].present, (std::vector<std::uint8_t>{1, 0, 0}));
}

TEST(Csv, files_that_are_not_a_window_are_refused) {
    // Each case pairs an input with a fragment of its expected error. The header lines #role,
    // #type, #unit, #measurement and #kind come before the quoted names and the data rows.
    const char* cases[][2] = {
        {"", "no #role"},
        {"#role,sweep\n#type,TYPE_DOUBLE\n#unit,\"\"\n#measurement,\"\"\n#kind,\"\"\n\"x\"\n1,2\n",
         "row 1: 2 values"},
        {"#role,sweep\n#type,TYPE_DOUBLE\n#unit,\"\"\n#measurement,\"\"\n#kind,\"\"\n\"x\"\nabc\n",
         "not a number"},
        {"#role,sweep\n#type,TYPE_WHAT\n", "bad type"},
        {"#role,sweep\n#type,TYPE_INT\n#unit,\"open\n", "without its end"},
        {"#role,middle\n", "bad role"},
    };
    for (const auto& c : cases) {
        Table t;
        std::string error;
        EXPECT_FALSE(from_csv(c[0], t, error)) << c[0];
        EXPECT_NE(error.find(c[1]), std::string::npos) << c[0] << ": " << error;
    }
}

} // namespace
