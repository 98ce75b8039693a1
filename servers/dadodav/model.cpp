// The stream model's record handling. Declarations build the current
// group's columns; rows are decoded against them; MGEND hands the group on.
#include "model.h"

#include "decoder.h"

namespace dadodav {

// Only the per-stream flags are reset. Clearing refused_ lets a new stream be read after a refused
// one; group_number_, bench_ and mode_ carry over from stream to stream.
void StreamModel::begin_stream() {
    in_group_ = false;
    skipping_ = false;
    refused_ = false;
}

// Charges are counted per group against what room_() reports at each call. For example, with room
// 100 and 90 bytes already taken, 20 more gives 110 > 100, so the whole stream is refused.
bool StreamModel::take(size_t bytes) {
    if (group_bytes_ + bytes <= room_()) {
        group_bytes_ += bytes;
        return true;
    }
    report_("group " + std::to_string(group_number_) + ": more than the " +
            std::to_string(room_()) + " bytes left for data; the rest of the stream is not read");
    // From here on record() returns at once until begin_stream(), and done_ is never called for
    // this group.
    refused_ = true;
    in_group_ = false;
    skipping_ = false;
    // The group goes, and its memory with it.
    table_ = Table{};
    types_.clear();
    // Swapping with an empty vector frees the row buffer's capacity, which clear() would keep.
    std::vector<Cell>().swap(cells_);
    error_.clear();
    group_bytes_ = 0;
    return false;
}

void StreamModel::fail(const std::string& what) {
    std::string line = "group " + std::to_string(group_number_) + ": " + what;
    report_(line);
    // Only the first error of a group goes to done_; later ones still reach the log.
    if (error_.empty()) error_ = what;
    // Until GRAPHICS_MGEND, record() drops the group's rows and declarations, while the rows
    // already appended stay in table_.
    skipping_ = true;
}

void StreamModel::finish() {
    in_group_ = false;
    skipping_ = false;
    // table_ is reassigned after the move so that the next group starts from a fresh Table, not a
    // moved-from one.
    Table table = std::move(table_);
    table_ = Table{};
    types_.clear();
    group_bytes_ = 0;
    // error_ is cleared only after done_ returns, because the callback receives it by reference.
    done_(std::move(table), error_);
    error_.clear();
}

// A group left open at END is still handed on, marked with an error, so its rows are not lost.
void StreamModel::end_stream(std::string_view text) {
    if (in_group_) {
        fail("the stream ended inside the group");
        finish();
    }
    if (text == "DATA_ERROR") report_("the client ended the stream after an error of its own");
}

// The refusal check comes first. Group boundaries, GRAPHICS_IDENTIFY and GRAPHICS_MODE are handled
// even while skipping; every other record needs an open group.
void StreamModel::record(std::string_view record) {
    if (refused_) return;
    std::string_view keyword, rest;
    split_keyword(record, keyword, rest);
    if (keyword == "GRAPHICS_MGBEGIN") {
        if (in_group_) {
            fail("a new group began before this one ended");
            // The unfinished group is handed on with an error before the new one is numbered and
            // started.
            finish();
        }
        ++group_number_;
        in_group_ = true;
        table_ = Table{};
        group_bytes_ = 0;
        if (!take(text_bytes(bench_.size()))) return;
        table_.bench = bench_;
        // Cleared per group so that field columns cannot inherit a measurement named in an earlier
        // group.
        measurement_.clear();
        measurement_kind_.clear();
        return;
    }
    if (keyword == "GRAPHICS_MGEND") {
        if (!in_group_) return report_("GRAPHICS_MGEND outside a group");
        return finish();
    }
    if (keyword == "GRAPHICS_IDENTIFY" || keyword == "GRAPHICS_MODE") {
        std::vector<std::string_view> args;
        std::string error;
        if (!parse_arguments(rest, args, error) || args.size() != 1)
            return report_(std::string(keyword) + ": bad arguments");
        (keyword == "GRAPHICS_MODE" ? mode_ : bench_) = std::string(args[0]);
        return;
    }
    if (!in_group_) return report_("record outside a group: " + std::string(keyword.substr(0, 64)));
    if (skipping_) return;
    if (keyword == "GRAPHICS_DATA" || keyword == "GRAPHICS_BINARY") return row(keyword, rest);
    declaration(keyword, rest);
}

void StreamModel::add_column(Column column) {
    // A column added after rows exist would leave those rows without a cell for it.
    if (table_.rows > 0) return fail("a column declared after the first row");
    if (table_.columns.size() >= kMaxColumns) return fail("too many columns");
    // Twice the column: the vector of columns grows by doubling.
    if (!take(label_bytes(column) + sizeof(Column))) return;
    types_.push_back(column.type);
    table_.columns.push_back(std::move(column));
}

void StreamModel::declaration(std::string_view keyword, std::string_view rest) {
    if (keyword == "GRAPHICS_CAPTION") {
        // One text: everything between the first and the last quote.
        if (rest.size() < 2 || rest.front() != '"' || rest.back() != '"')
            return fail("GRAPHICS_CAPTION: bad quoting");
        // Only the text between the quotes is charged: "\"Gain\"" costs 4 bytes. A lone quote has
        // size 1 and fails the check above.
        if (!take(text_bytes(rest.size() - 2))) return;
        table_.caption = std::string(rest.substr(1, rest.size() - 2));
        return;
    }
    std::vector<std::string_view> args;
    std::string error;
    if (!parse_arguments(rest, args, error)) return fail(std::string(keyword) + ": " + error);
    // Surplus arguments are accepted; only too few spoil the group.
    auto need = [&](size_t n) {
        if (args.size() >= n) return true;
        fail(std::string(keyword) + ": " + std::to_string(args.size()) + " arguments, " +
             std::to_string(n) + " expected");
        return false;
    };
    if (keyword == "GRAPHICS_SWPVAR") {
        if (!need(5)) return;
        Column c;
        // The type comes from the fourth argument here, but from the third for GRAPHICS_FNAME.
        c.name = args[0];
        c.unit = args[1];
        c.type = column_type_of(args[3]);
        c.role = Role::sweep;
        add_column(std::move(c));
    } else if (keyword == "GRAPHICS_FNAME") {
        if (!need(4)) return;
        Column c;
        c.name = args[0];
        c.unit = args[1];
        c.type = column_type_of(args[2]);
        c.measurement = measurement_;
        c.measurement_kind = measurement_kind_;
        add_column(std::move(c));
    } else if (keyword == "GRAPHICS_MNAME") {
        if (!need(2)) return;
        measurement_ = args[0];
        measurement_kind_ = args[1];
    } else if (keyword == "GRAPHICS_UNAME") {
        if (!need(3)) return;
        if (!take(text_bytes(args[2].size()))) return;
        // make_plot treats "RI" as real and imaginary parts; any other text gives magnitude and
        // phase.
        table_.complex_view = args[2];
    } else if (keyword == "GRAPHICS_SWPTOL" || keyword == "GRAPHICS_AUXVAR" ||
               keyword == "GRAPHICS_GRID_TOPOLOGY_LENGTH") {
        // Tolerances, auxiliary variables and grids do not change a plot.
    } else {
        fail("unknown record " + std::string(keyword.substr(0, 64)));
    }
}

void StreamModel::row(std::string_view keyword, std::string_view rest) {
    // Checked before decoding. With 4096 columns, 16 Mi cells allow 4096 rows, so the 4097th row
    // fails. With no columns, each row counts as one cell.
    if ((table_.rows + 1) * (types_.empty() ? 1 : types_.size()) > kMaxCells)
        return fail("more rows than a window holds");
    std::string error;
    bool ok = keyword == "GRAPHICS_DATA" ? decode_text_row(rest, types_, cells_, error)
                                         : decode_binary_row(rest, types_, cells_, error);
    if (!ok) return fail("row " + std::to_string(table_.rows + 1) + ": " + error);
    // The growth is charged before appending; on refusal table_ is already cleared, so the row is
    // simply dropped.
    if (!take(row_growth(table_, cells_))) return;
    append_row(table_, cells_);
}

} // namespace dadodav
