// The server's row decoder and stream model: tables of text and binary
// rows (good rows, padding, quotes inside texts, bad quoting, wrong
// counts, cut binary rows, NaN and absent values), and what a malformed
// record does to its group and the next one.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "decoder.h"
#include "model.h"

using namespace dadodav;

namespace {

// The one-letter aliases keep each case below on one line. U checks what the decoder does with a
// column whose type it does not know.
constexpr ColumnType D = ColumnType::real64, I = ColumnType::integer, T = ColumnType::text,
                     F = ColumnType::real32, U = ColumnType::unknown;

// A cell as the tables write it: "-" absent, "t:..." a text, else a number.
std::string show(const Cell& c, ColumnType type) {
    // Absence is checked before the type, so an absent text and an absent number both show as "-".
    if (!c.present) return "-";
    if (type == T) return "t:" + std::string(c.text);
    // NaN is shown as a fixed word before formatting, because printf may write a NaN with a sign,
    // as "-nan".
    if (std::isnan(c.number)) return "nan";
    char text[64];
    // %.17g prints enough digits to tell any two doubles apart, so "0.30000000000000004" is
    // compared exactly; infinities print as "inf" and "-inf".
    std::snprintf(text, sizeof text, "%.17g", c.number);
    return text;
}

// A case expects failure when cells is empty, except a case with no columns, which must succeed
// with no cells.
struct RowCase {
    const char* name;
    std::vector<ColumnType> types;
    std::string row;                // after "GRAPHICS_DATA "
    std::vector<std::string> cells; // empty: the row must fail
    const char* error = "";         // a part of the error
};

TEST(TextRows, decode_or_say_why) {
    // The quote cases expect a text to end only at a closing quote that leaves the rest of the row
    // fitting the remaining columns. In inner_quotes, "a" "b" becomes the single text a" "b so
    // that 3 is left for the float. Where two splits fit, as in two_texts_first_reading, the first
    // text takes the earliest closing quote. A quoted GRAPHICS_NULL is text, while a bare one is
    // absent, even in an unknown column.
    const RowCase cases[] = {
        {"plain", {D, I, T, F}, "0.5 -2147483648 \"a\" 1.5", {"0.5", "-2147483648", "t:a", "1.5"}},
        {"padded_ints", {I, I}, "         0  2147483647", {"0", "2147483647"}},
        {"nulls",
         {D, I, T, F},
         "GRAPHICS_NULL GRAPHICS_NULL GRAPHICS_NULL GRAPHICS_NULL",
         {"-", "-", "-", "-"}},
        {"quoted_null_is_text", {T}, "\"GRAPHICS_NULL\"", {"t:GRAPHICS_NULL"}},
        {"inner_quotes", {D, T, F}, "1 \"a\" \"b\" 3", {"1", "t:a\" \"b", "3"}},
        {"inner_quote_last", {T}, "\"say \"hi\"\"", {"t:say \"hi\""}},
        {"empty_text", {T, I}, "\"\"           5", {"t:", "5"}},
        {"two_texts_first_reading", {T, T}, "\"a\" \"b\" \"c\"", {"t:a", "t:b\" \"c"}},
        {"nan_and_inf", {D, F}, "nan -inf", {"nan", "-inf"}},
        {"exact_double", {D}, "0.30000000000000004", {"0.30000000000000004"}},
        {"no_columns", {}, "", {}},
        {"missing_open_quote", {D, T}, "1 abc", {}, "column 2: text without its opening quote"},
        {"missing_close_quote", {T, D}, "\"abc 1", {}, "column 1: text without its closing quote"},
        {"too_few", {D, D, D}, "1 2", {}, "column 3: missing"},
        {"too_many", {D, D}, "1 2 3", {}, "more values than the 2 columns"},
        {"bad_number", {D, I}, "1 x2", {}, "column 2: not a number"},
        {"int_overflow", {I}, "2147483648", {}, "not a number"},
        {"float_for_int", {I}, "1.5", {}, "not a number"},
        {"empty_row", {D}, "", {}, "column 1: missing"},
        {"unknown_type_value", {U}, "1", {}, "unknown type"},
        {"unknown_type_null", {U}, "GRAPHICS_NULL", {"-"}},
    };
    for (const RowCase& c : cases) {
        std::vector<Cell> cells;
        std::string error;
        bool ok = decode_text_row(c.row, c.types, cells, error);
        // no_columns is the one case that expects success with an empty cells list: an empty row
        // against zero columns.
        bool want_ok = !c.cells.empty() || c.types.empty();
        ASSERT_EQ(ok, want_ok) << c.name << ": " << error;
        if (!ok) {
            // Only a fragment of the message is checked, so the wording around it may change
            // without breaking the test.
            EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
            continue;
        }
        // Success must give exactly one cell per declared column before the cells are compared one
        // by one.
        ASSERT_EQ(cells.size(), c.types.size()) << c.name;
        for (size_t i = 0; i < cells.size(); ++i)
            EXPECT_EQ(show(cells[i], c.types[i]), c.cells[i]) << c.name << " column " << i;
    }
}

TEST(TextRows, ambiguous_rows_end_within_the_bound) {
    // Many text columns and many quote candidates: refused, not searched
    // for ever.
    std::vector<ColumnType> types(200, T);
    std::string row;
    // Each of the 2000 "\" " pairs could open or close a text. The number of ways to cut the row
    // into 200 texts is far beyond what can be tried, so the test only passes if the decoder gives
    // up and returns.
    for (int i = 0; i < 2000; ++i)
        row += "\" ";
    std::vector<Cell> cells;
    std::string error;
    EXPECT_FALSE(decode_text_row(row, types, cells, error));
    EXPECT_FALSE(error.empty());
}

// Gives the bytes of a value as it lies in memory, sizeof v of them in host order, which is the
// form binary rows carry numbers in.
template <typename V> std::string raw(V v) {
    return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

TEST(BinaryRows, decode_or_say_why) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A text column ends at its NUL, so "ab\0" is all of column 1; the int, the float and the
    // double follow with no separators.
    const std::string full = std::string("ab\0", 3) + raw(7) + raw(2.5f) + raw(1e-300);
    const std::vector<ColumnType> types = {T, I, F, D};
    // Binary rows code absence by value: INT_MIN for an integer and NaN for a float or double read
    // as absent. A lone NUL is a present empty text. By contrast, a text row's "nan" stays a
    // number.
    const RowCase cases[] = {
        {"full", types, full, {"t:ab", "7", "2.5", "1e-300"}},
        {"absent",
         types,
         std::string(1, '\0') + raw(INT_MIN) + raw(float(nan)) + raw(nan),
         {"t:", "-", "-", "-"}},
        {"int_max", {I}, raw(INT_MAX), {"2147483647"}},
        {"cut_double", types, full.substr(0, full.size() - 1), {}, "cut short in column 4 of 4"},
        {"cut_int", types, full.substr(0, 5), {}, "cut short in column 2"},
        {"text_without_nul", {T}, "abc", {}, "cut short in column 1"},
        {"empty_for_a_column", {D}, "", {}, "cut short in column 1"},
        {"extra_bytes", {I}, raw(1) + "x", {}, "1 bytes after the last of 1 columns"},
        {"unknown_type", {U}, raw(1.0), {}, "unknown type"},
    };
    for (const RowCase& c : cases) {
        std::vector<Cell> cells;
        std::string error;
        bool ok = decode_binary_row(c.row, c.types, cells, error);
        // cut_int keeps 5 bytes: the 3 of "ab\0" and only part of the int, so the decoder must
        // stop in column 2. extra_bytes adds one byte past the last column, which must also fail.
        ASSERT_EQ(ok, !c.cells.empty()) << c.name << ": " << error;
        if (!ok) {
            EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
            continue;
        }
        for (size_t i = 0; i < cells.size(); ++i)
            EXPECT_EQ(show(cells[i], c.types[i]), c.cells[i]) << c.name << " column " << i;
    }
}

// Quoted texts lose their quotes, "" gives an empty argument and bare words such as 0 stay as they
// are. A quote inside a text is kept when a later quote can still close it: "a "b" c" gives a "b"
// c. An opening quote with no close fails with a message.
TEST(Arguments, quoted_texts_bare_words_and_an_unclosed_quote) {
    std::vector<std::string_view> args;
    std::string error;
    ASSERT_TRUE(parse_arguments("\"freq\" \"\" \"1\" \"TYPE_DOUBLE\" 0", args, error));
    EXPECT_EQ(args, (std::vector<std::string_view>{"freq", "", "1", "TYPE_DOUBLE", "0"}));
    ASSERT_TRUE(parse_arguments("\"a \"b\" c\" 3", args, error));
    EXPECT_EQ(args, (std::vector<std::string_view>{"a \"b\" c", "3"}));
    EXPECT_FALSE(parse_arguments("\"open 3", args, error));
    EXPECT_NE(error.find("no closing quote"), std::string::npos);
}

// Collects what the model hands out: each finished table with its error text, and each log line,
// in arrival order, so errors[i] belongs to tables[i].
struct Collected {
    std::vector<Table> tables;
    std::vector<std::string> errors;
    std::vector<std::string> log;
};

// The lambdas hold c by reference, so the Collected passed in must outlive the returned model.
StreamModel model_for(Collected& c) {
    return StreamModel(
        [&c](Table&& t, const std::string& e) {
            c.tables.push_back(std::move(t));
            c.errors.push_back(e);
        },
        [&c](const std::string& line) { c.log.push_back(line); });
}

// A complete group: a double sweep, two fields of one complex measurement (the second declared
// TYPE_FLOAT) and two rows, the second with its middle value absent. The caption has quotes inside
// a quoted text.
const char* const kGroup[] = {
    "GRAPHICS_MGBEGIN",
    "GRAPHICS_CAPTION \"Gain \"A\"\"",
    "GRAPHICS_SWPVAR \"freq\" \"Hz\" \"0\" \"TYPE_DOUBLE\" \"FORM_FLOAT\" 0",
    "GRAPHICS_SWPTOL \"freq\" 0.5 1",
    "GRAPHICS_UNAME \"b\\m\" \"\" \"RI\" 1",
    "GRAPHICS_MNAME \"S21\" \"MEAS_COMPLEX\" 2",
    "GRAPHICS_FNAME \"re\" \"V\" \"TYPE_DOUBLE\" \"FORM_FLOAT\" 0",
    "GRAPHICS_FNAME \"im\" \"V\" \"TYPE_FLOAT\" \"FORM_FLOAT\" 0",
    "GRAPHICS_DATA 1 2 3",
    "GRAPHICS_DATA 2 GRAPHICS_NULL 4",
};

TEST(StreamModel, groups_come_out_as_tables) {
    Collected c;
    StreamModel m = model_for(c);
    m.begin_stream();
    // IDENTIFY before the group supplies the bench name the table carries. The empty log at the
    // end shows none of these records was reported.
    m.record("GRAPHICS_IDENTIFY \"bench\"");
    m.record("GRAPHICS_MODE \"SWEEP\"");
    for (const char* r : kGroup)
        m.record(r);
    m.record("GRAPHICS_MGEND");
    m.end_stream("");
    ASSERT_EQ(c.tables.size(), 1u);
    EXPECT_EQ(c.errors[0], "");
    const Table& t = c.tables[0];
    EXPECT_EQ(t.caption, "Gain \"A\"");
    EXPECT_EQ(t.bench, "bench");
    EXPECT_EQ(t.complex_view, "RI");
    ASSERT_EQ(t.columns.size(), 3u);
    EXPECT_EQ(t.columns[0].role, Role::sweep);
    EXPECT_EQ(t.columns[1].measurement, "S21");
    EXPECT_EQ(t.columns[2].type, ColumnType::real32);
    // Each column keeps per-row vectors: present[1] of column 1 is 0 for row 2's GRAPHICS_NULL,
    // and column 2 holds 3 and 4 from the two rows.
    EXPECT_EQ(t.rows, 2u);
    EXPECT_EQ(t.columns[1].present, (std::vector<std::uint8_t>{1, 0}));
    EXPECT_EQ(t.columns[2].numbers, (std::vector<double>{3, 4}));
    EXPECT_TRUE(c.log.empty());
}

// Every case expects 2 rows, so the bad row and any rows after it in the same group are not added.
// The group is still handed out, carrying the error, and a fresh group after MGEND decodes with no
// error.
TEST(StreamModel, a_bad_record_spoils_only_its_group) {
    struct Case {
        const char* name;
        std::vector<std::string> after; // records after kGroup, before MGEND
        const char* error;
        size_t rows;
    } cases[] = {
        {"bad_value", {"GRAPHICS_DATA 3 \"x 4", "GRAPHICS_DATA 5 6 7"}, "row 3: column 2", 2},
        {"wrong_count", {"GRAPHICS_DATA 3 4"}, "row 3: column 3: missing", 2},
        {"cut_binary", {"GRAPHICS_BINARY " + raw(1.0) + raw(2.0)}, "cut short in column 3", 2},
        {"late_column",
         {"GRAPHICS_FNAME \"x\" \"\" \"TYPE_INT\" \"FORM_INT\" 0"},
         "after the first",
         2},
        {"unknown_record", {"GRAPHICS_WHATEVER 1"}, "unknown record", 2},
    };
    // Rows in the errors count the group's DATA records from 1; kGroup has two, so the first added
    // record is row 3.
    for (const Case& k : cases) {
        Collected c;
        StreamModel m = model_for(c);
        m.begin_stream();
        for (const char* r : kGroup)
            m.record(r);
        for (const std::string& r : k.after)
            m.record(r);
        m.record("GRAPHICS_MGEND");
        // The next group is read as usual.
        m.record("GRAPHICS_MGBEGIN");
        m.record("GRAPHICS_SWPVAR \"n\" \"\" \"0\" \"TYPE_INT\" \"FORM_INT\" 0");
        m.record("GRAPHICS_DATA           1");
        m.record("GRAPHICS_MGEND");
        m.end_stream("");
        ASSERT_EQ(c.tables.size(), 2u) << k.name;
        EXPECT_NE(c.errors[0].find(k.error), std::string::npos) << k.name << ": " << c.errors[0];
        EXPECT_EQ(c.tables[0].rows, k.rows) << k.name;
        EXPECT_EQ(c.errors[1], "") << k.name;
        EXPECT_EQ(c.tables[1].rows, 1u) << k.name;
        ASSERT_FALSE(c.log.empty()) << k.name;
        // The log names the spoiled group by its number in the stream, counted from 1.
        EXPECT_NE(c.log[0].find("group 1"), std::string::npos) << c.log[0];
    }
}

// Stray records do not stop the stream. The first MGBEGIN is ended by the second and handed out
// with "began before". The group still open at the end is handed out with "ended inside" and keeps
// its caption.
TEST(StreamModel, unended_groups_and_stray_records) {
    Collected c;
    StreamModel m = model_for(c);
    m.begin_stream();
    m.record("GRAPHICS_DATA 1");        // outside a group
    m.record("GRAPHICS_MGEND");         // no group to end
    m.record("GRAPHICS_MGBEGIN");       // never ended ...
    m.record("GRAPHICS_MGBEGIN");       // ... by this one
    m.record("GRAPHICS_CAPTION \"x\""); // left open at the END
    m.end_stream("DATA_ERROR");
    ASSERT_EQ(c.tables.size(), 2u);
    EXPECT_NE(c.errors[0].find("began before"), std::string::npos);
    EXPECT_NE(c.errors[1].find("ended inside"), std::string::npos);
    EXPECT_EQ(c.tables[1].caption, "x");
    EXPECT_GE(c.log.size(), 5u);
}

// Bytes, not cells: a text cell counts with its text. row_growth() says
// beforehand exactly what append_row() then takes, and the sum of what the
// appends took is what a full count finds.
TEST(TableBytes, texts_count_with_their_size_and_growth_is_told_beforehand) {
    Table t;
    t.columns.resize(2);
    t.columns[0].type = ColumnType::real64;
    t.columns[1].type = ColumnType::text;
    size_t start = table_bytes(t), taken = 0;
    std::string text(1000, 'x');
    // Row i has the number i and, unless i is a multiple of 3, the 1000-byte text. That leaves 334
    // rows with the text absent and 666 with it present.
    for (int i = 0; i < 1000; ++i) {
        // A Cell is built as {present, number, text}.
        std::vector<Cell> cells{{true, double(i), {}}, {i % 3 != 0, 0, text}};
        size_t told = row_growth(t, cells);
        size_t took = append_row(t, cells);
        ASSERT_EQ(told, took) << "row " << i;
        taken += took;
    }
    EXPECT_EQ(table_bytes(t), start + taken);
    // The bound counts 1001 bytes for each of the 666 present texts, as text_bytes(1000) gives,
    // plus one double per row for column 0.
    EXPECT_GE(taken, 666u * 1001 + 1000 * sizeof(double));
    // An empty text costs nothing, but a non-empty one counts one byte beyond its length.
    EXPECT_EQ(text_bytes(0), 0u);
    EXPECT_EQ(text_bytes(1000), 1001u);
}

// A group that would pass the room the model is given is dropped, and so
// is the rest of the stream: a later group, however small, is not read.
// The next stream is read again.
TEST(StreamModel, a_group_past_its_room_ends_the_stream) {
    Collected c;
    size_t room = 64 * 1024;
    StreamModel m(
        [&c](Table&& t, const std::string& e) {
            c.tables.push_back(std::move(t));
            c.errors.push_back(e);
        },
        [&c](const std::string& line) { c.log.push_back(line); }, [&room] { return room; });
    // Each row's 1024-byte text counts at least 1025 bytes. So 10 rows, about 10 KiB, fit, while
    // 100 rows, about 100 KiB, pass 64 KiB.
    std::string big = "GRAPHICS_DATA 1 \"" + std::string(1024, 'b') + "\"";
    auto group = [&](int rows) {
        m.record("GRAPHICS_MGBEGIN");
        m.record("GRAPHICS_SWPVAR \"x\" \"\" \"0\" \"TYPE_DOUBLE\" \"FORM_FLOAT\" 0");
        m.record("GRAPHICS_FNAME \"s\" \"\" \"TYPE_CHAR\" \"FORM_CHAR\" 0");
        for (int i = 0; i < rows; ++i)
            m.record(big);
        m.record("GRAPHICS_MGEND");
    };
    m.begin_stream();
    group(10);
    EXPECT_FALSE(m.refused());
    group(100); // 100 KiB of texts
    // Once a group passes the room the stream stays refused. The one-row group after it is not
    // kept, so only the 10-row table comes out.
    EXPECT_TRUE(m.refused());
    group(1);
    m.end_stream("");
    ASSERT_EQ(c.tables.size(), 1u);
    EXPECT_EQ(c.tables[0].rows, 10u);
    ASSERT_FALSE(c.log.empty());
    EXPECT_NE(c.log.back().find("the rest of the stream is not read"), std::string::npos);

    // begin_stream clears the refusal, so the next stream's one group comes out as a second table.
    m.begin_stream();
    EXPECT_FALSE(m.refused());
    group(1);
    m.end_stream("");
    EXPECT_EQ(c.tables.size(), 2u);
}

} // namespace
