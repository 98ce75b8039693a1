// Decoding stream records. Texts inside quotes are not escaped by the
// client, so a quote inside a text is only told from a closing quote by
// what follows: the row parser tries each closing candidate in order (a
// depth-first search over columns, remembering positions that failed, with
// a bound on the work) and takes the first reading in which every column
// fits and the row ends exactly after the last one.
#include "decoder.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <set>
#include <utility>

namespace dadodav {
namespace {

// This word, followed by a space or the row's end, stands for an absent value in any column of a
// text row.
constexpr std::string_view kNull = "GRAPHICS_NULL";
// Steps of the text row search before a row is refused as too ambiguous.
constexpr long kSearchBudget = 200000;

// The whole token must be read. For example, "12x" is refused, and an integer must fit in int.
// Because the plus sign is dropped only for real types, "+5" is not an integer here.
bool read_number(std::string_view token, ColumnType type, double& out) {
    if (token.empty()) return false;
    const char* first = token.data();
    const char* last = first + token.size();
    if (type == ColumnType::integer) {
        int value = 0;
        auto r = std::from_chars(first, last, value);
        if (r.ec != std::errc() || r.ptr != last) return false;
        out = value;
        return true;
    }
    if (*first == '+') ++first; // from_chars takes no plus sign
    if (type == ColumnType::real32) {
        float value = 0;
        auto r = std::from_chars(first, last, value);
        if (r.ec != std::errc() || r.ptr != last) return false;
        out = value;
        return true;
    }
    auto r = std::from_chars(first, last, out);
    return r.ec == std::errc() && r.ptr == last;
}

class TextRow {
  public:
    // has_text_ decides whether failed (column, position) pairs are remembered. Without a text
    // column there is only one way to read each column.
    TextRow(std::string_view row, const std::vector<ColumnType>& types)
        : row_(row), types_(types), cells_(types.size()) {
        for (ColumnType t : types)
            has_text_ = has_text_ || t == ColumnType::text;
    }

    // An empty row with no columns succeeds here, because column(0, 0) would refuse it as a
    // missing value.
    bool parse(std::vector<Cell>& out, std::string& error) {
        if (row_.empty() && types_.empty()) {
            out.clear();
            return true;
        }
        // The keyword's own space comes off with it; each column is then a
        // value, and columns after the first begin with a space.
        if (column(0, 0)) {
            // Each column writes its cell before trying the columns after it, so on success cells_
            // holds exactly the reading that got through.
            out = cells_;
            return true;
        }
        // When the budget ran out, that message is given in place of the deepest column's reason.
        error = budget_ <= 0 ? "row too ambiguous to read" : why_;
        return false;
    }

  private:
    // Keeps the reason from the deepest column that failed, with later failures at the same depth
    // replacing earlier ones, so the error comes from the reading that got furthest.
    void failed(size_t col, std::string what) {
        if (col + 1 >= deepest_) {
            deepest_ = col + 1;
            why_ = "column " + std::to_string(col + 1) + ": " + std::move(what);
        }
    }

    bool column(size_t col, size_t pos) {
        // Every call spends one step. Once the budget is spent, each pending call returns false
        // and the whole search unwinds.
        if (--budget_ <= 0) return false;
        if (col == types_.size()) {
            // Past the last column, a reading succeeds only if it ends exactly at the row's end.
            // For example, "1 2" with one integer column leaves " 2" and is refused.
            if (pos == row_.size()) return true;
            if (deepest_ <= col) {
                deepest_ = col;
                why_ = "more values than the " + std::to_string(types_.size()) + " columns";
            }
            return false;
        }
        if (pos >= row_.size()) {
            failed(col, "missing (" + std::to_string(types_.size()) + " columns declared)");
            return false;
        }
        if (col > 0) {
            if (row_[pos] != ' ') {
                failed(col, "no space before the value");
                return false;
            }
            ++pos;
        }
        // Only texts give a choice; without them each position is met once.
        if (has_text_ && !tried_.insert({col, pos}).second) return false;
        std::string_view rest = row_.substr(pos);
        // GRAPHICS_NULL is tried first as an absent value. If the rest does not read after it, the
        // same place is tried as a value of the column's type.
        if (rest.substr(0, kNull.size()) == kNull &&
            (rest.size() == kNull.size() || rest[kNull.size()] == ' ')) {
            cells_[col] = Cell{};
            if (column(col + 1, pos + kNull.size())) return true;
        }
        ColumnType type = types_[col];
        if (type == ColumnType::text) return text(col, pos);
        if (!is_numeric(type)) {
            failed(col, "a value in a column of unknown type");
            return false;
        }
        // Integers are padded on the left.
        size_t start = pos;
        // Extra spaces before a number are skipped, so "1   42" reads as 1 and 42.
        while (start < row_.size() && row_[start] == ' ')
            ++start;
        // A number ends at the next space, which then opens the next column.
        size_t end = row_.find(' ', start);
        if (end == std::string_view::npos) end = row_.size();
        double value = 0;
        if (!read_number(row_.substr(start, end - start), type, value)) {
            failed(col, "not a number: \"" + std::string(row_.substr(start, end - start)) + "\"");
            return false;
        }
        cells_[col] = Cell{true, value, {}};
        return column(col + 1, end);
    }

    bool text(size_t col, size_t pos) {
        if (pos >= row_.size() || row_[pos] != '"') {
            failed(col, "text without its opening quote");
            return false;
        }
        bool closed = false;
        // Every quote followed by a space or the row's end is a possible close, tried left to
        // right. With text then integer, in `"a" b" 5` the close after a leaves `b"` as no number,
        // so the next close gives the text `a" b` and 5.
        for (size_t q = row_.find('"', pos + 1); q != std::string_view::npos;
             q = row_.find('"', q + 1)) {
            if (q + 1 != row_.size() && row_[q + 1] != ' ') continue;
            closed = true;
            cells_[col] = Cell{true, 0, row_.substr(pos + 1, q - pos - 1)};
            if (column(col + 1, q + 1)) return true;
            // Stops at once when the budget is spent, so no further candidates are tried.
            if (budget_ <= 0) return false;
        }
        // If some close was tried, the failure of the columns after it has already set the reason.
        if (!closed) failed(col, "text without its closing quote");
        return false;
    }

    std::string_view row_;
    const std::vector<ColumnType>& types_;
    std::vector<Cell> cells_;
    std::set<std::pair<size_t, size_t>> tried_;
    bool has_text_ = false;
    long budget_ = kSearchBudget;
    size_t deepest_ = 0;
    std::string why_ = "unreadable row";
};

// Copies raw bytes in the machine's byte order and advances. When too few bytes remain, it returns
// false and consumes nothing.
template <typename T> bool take(std::string_view& rest, T& value) {
    if (rest.size() < sizeof value) return false;
    std::memcpy(&value, rest.data(), sizeof value);
    rest.remove_prefix(sizeof value);
    return true;
}

} // namespace

// Without a space the whole record is the keyword and rest is empty. Only the one space after the
// keyword is removed.
void split_keyword(std::string_view record, std::string_view& keyword, std::string_view& rest) {
    size_t space = record.find(' ');
    keyword = record.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view() : record.substr(space + 1);
}

// Arguments are split at spaces, and runs of spaces are skipped. A quoted argument has no escapes.
bool parse_arguments(std::string_view rest, std::vector<std::string_view>& out,
                     std::string& error) {
    out.clear();
    size_t pos = 0;
    while (pos < rest.size()) {
        if (rest[pos] == ' ') {
            ++pos;
            continue;
        }
        if (rest[pos] != '"') {
            size_t end = rest.find(' ', pos);
            if (end == std::string_view::npos) end = rest.size();
            out.push_back(rest.substr(pos, end - pos));
            pos = end;
            continue;
        }
        // The closing quote is followed by the end or by a space and the
        // start of another argument: a quoted text or a number.
        size_t close = std::string_view::npos;
        // The close is the first quote that ends `rest`, or that is followed by a space and a
        // character that can start a quote or a number. So `"a" b" 2` gives the argument `a" b`
        // and then 2.
        for (size_t q = rest.find('"', pos + 1); q != std::string_view::npos;
             q = rest.find('"', q + 1)) {
            if (q + 1 == rest.size()) {
                close = q;
                break;
            }
            if (rest[q + 1] == ' ' && q + 2 < rest.size() &&
                std::strchr("\"-+.0123456789", rest[q + 2])) {
                close = q;
                break;
            }
        }
        if (close == std::string_view::npos) {
            error = "argument " + std::to_string(out.size() + 1) + ": no closing quote";
            return false;
        }
        out.push_back(rest.substr(pos + 1, close - pos - 1));
        pos = close + 1;
    }
    return true;
}

bool decode_text_row(std::string_view rest, const std::vector<ColumnType>& types,
                     std::vector<Cell>& cells, std::string& error) {
    return TextRow(rest, types).parse(cells, error);
}

// Columns are read in order from packed bytes: a text up to a NUL byte, an integer as 4 bytes, a
// real32 as 4 and a real64 as 8.
bool decode_binary_row(std::string_view rest, const std::vector<ColumnType>& types,
                       std::vector<Cell>& cells, std::string& error) {
    cells.resize(types.size());
    for (size_t i = 0; i < types.size(); ++i) {
        Cell& cell = cells[i];
        bool ok = true;
        switch (types[i]) {
        case ColumnType::text: {
            const void* nul = std::memchr(rest.data(), '\0', rest.size());
            if (!nul) {
                ok = false;
                break;
            }
            size_t n = static_cast<size_t>(static_cast<const char*>(nul) - rest.data());
            cell = Cell{true, 0, rest.substr(0, n)};
            // The NUL is consumed along with the text.
            rest.remove_prefix(n + 1);
            break;
        }
        case ColumnType::integer: {
            std::int32_t v = 0;
            ok = take(rest, v);
            // INT_MIN marks an absent integer, and NaN marks an absent real.
            cell = Cell{v != INT_MIN, static_cast<double>(v), {}};
            break;
        }
        case ColumnType::real32: {
            float v = 0;
            ok = take(rest, v);
            cell = Cell{!std::isnan(v), static_cast<double>(v), {}};
            break;
        }
        case ColumnType::real64: {
            double v = 0;
            ok = take(rest, v);
            cell = Cell{!std::isnan(v), v, {}};
            break;
        }
        case ColumnType::unknown:
            error = "column " + std::to_string(i + 1) + ": a column of unknown type";
            return false;
        }
        // A text with no NUL and a number with too few bytes left are both reported as a row cut
        // short.
        if (!ok) {
            error = "row cut short in column " + std::to_string(i + 1) + " of " +
                    std::to_string(types.size());
            return false;
        }
    }
    // Every byte must belong to a column, so bytes left over are refused with their count.
    if (!rest.empty()) {
        error = std::to_string(rest.size()) + " bytes after the last of " +
                std::to_string(types.size()) + " columns";
        return false;
    }
    return true;
}

} // namespace dadodav
