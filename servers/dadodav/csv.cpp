// Writing and reading a window's CSV file.
#include "csv.h"

#include <charconv>
#include <vector>

#include "decoder.h"
#include "model.h"

namespace dadodav {
namespace {

// Each quote inside is doubled, so a"b becomes "a""b". Commas and line breaks are kept as they
// are, because Records takes them literally inside quotes.
void quote(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

// Integer values are truncated to long long. real32 values are written as float, so the float's
// shortest text is used: 0.1f gives "0.1" rather than the double's "0.10000000149011612". Other
// types are written as double.
void number(std::string& out, ColumnType type, double v) {
    char text[40];
    std::to_chars_result r;
    if (type == ColumnType::integer) {
        r = std::to_chars(text, text + sizeof text, static_cast<long long>(v));
    } else if (type == ColumnType::real32) {
        r = std::to_chars(text, text + sizeof text, static_cast<float>(v));
    } else {
        r = std::to_chars(text, text + sizeof text, v);
    }
    out.append(text, r.ptr);
}

// Writes one declaration record: the key, then one cell per column from `cell`, each after a
// comma. Two columns, a sweep and a field, give "#role,sweep,field".
template <typename F> void meta(std::string& out, const char* key, const Table& t, F cell) {
    out += key;
    for (const Column& c : t.columns) {
        out += ',';
        cell(c);
    }
    out += '\n';
}

// quoted tells "" apart from an empty cell. from_csv takes the first as a present empty text and
// the second as an absent value.
struct Field {
    std::string text;
    bool quoted = false;
};

// Reads CSV text one record at a time, so that a file is never held as
// fields all at once (a field takes far more than its text).
class Records {
  public:
    // i_ only moves forward, so a Records reads its text once, from start to end.
    explicit Records(std::string_view text) : text_(text) {}

    // The next record into `record`; false at the end or on a broken
    // quote (then with `error`).
    bool next(std::vector<Field>& record, std::string& error) {
        record.clear();
        if (i_ >= text_.size()) return false;
        Field field;
        bool any = false;
        while (i_ < text_.size()) {
            char c = text_[i_];
            // A quote opens a quoted field only at the field's very start. A quote later in an
            // unquoted field is kept as an ordinary character.
            if (c == '"' && field.text.empty() && !field.quoted) {
                field.quoted = true;
                ++i_;
                for (;;) {
                    if (i_ >= text_.size()) {
                        error = "a quoted field without its end";
                        return false;
                    }
                    if (text_[i_] == '"') {
                        // Two quotes in a row are one literal quote, and a single quote ends the
                        // field.
                        if (i_ + 1 < text_.size() && text_[i_ + 1] == '"') {
                            field.text += '"';
                            i_ += 2;
                            continue;
                        }
                        ++i_;
                        break;
                    }
                    field.text += text_[i_++];
                }
                // Only a comma, a line end or the end of the text may follow a closing quote, so
                // "ab"c is refused.
                if (i_ < text_.size() && text_[i_] != ',' && text_[i_] != '\n' &&
                    text_[i_] != '\r') {
                    error = "text after a quoted field";
                    return false;
                }
                any = true;
                continue;
            }
            ++i_;
            if (c == ',') {
                record.push_back(std::move(field));
                field = Field{};
                any = true;
            } else if (c == '\n' || c == '\r') {
                // CR LF counts as one line end, and a lone CR ends a record too.
                if (c == '\r' && i_ < text_.size() && text_[i_] == '\n') ++i_;
                // An empty line is a record too: the row of a one-column
                // window whose value is absent.
                record.push_back(std::move(field));
                return true;
            } else {
                field.text += c;
                any = true;
            }
        }
        // At the end of text with no final line break, the last field is kept only if this record
        // had content. Text ending in a line break gives false on the next call, because i_ is
        // already at the end.
        if (any || !field.text.empty()) record.push_back(std::move(field));
        return !record.empty();
    }

  private:
    std::string_view text_;
    size_t i_ = 0;
};

} // namespace

// The records are written in the order from_csv reads them: caption, bench, view, the five
// per-column declarations, the names, then one record per row.
std::string to_csv(const Table& t) {
    std::string out;
    out += "#caption,";
    quote(out, t.caption);
    out += "\n#bench,";
    quote(out, t.bench);
    out += "\n#view,";
    quote(out, t.complex_view);
    out += '\n';
    meta(out, "#role", t,
         [&](const Column& c) { out += c.role == Role::sweep ? "sweep" : "field"; });
    meta(out, "#type", t, [&](const Column& c) { out += column_type_word(c.type); });
    meta(out, "#unit", t, [&](const Column& c) { quote(out, c.unit); });
    meta(out, "#measurement", t, [&](const Column& c) { quote(out, c.measurement); });
    meta(out, "#kind", t, [&](const Column& c) { quote(out, c.measurement_kind); });
    for (size_t i = 0; i < t.columns.size(); ++i) {
        if (i) out += ',';
        quote(out, t.columns[i].name);
    }
    out += '\n';
    for (size_t r = 0; r < t.rows; ++r) {
        for (size_t i = 0; i < t.columns.size(); ++i) {
            const Column& c = t.columns[i];
            if (i) out += ',';
            // An absent value writes nothing, so the next comma or the line end follows directly.
            // A present empty text is written as "".
            if (!c.present[r]) continue;
            if (c.type == ColumnType::text) {
                quote(out, c.texts[r]);
            } else {
                number(out, c.type, c.numbers[r]);
            }
        }
        out += '\n';
    }
    return out;
}

// Builds a local Table and moves it into `table` only when everything has been read, so a failed
// read leaves `table` as it was.
bool from_csv(std::string_view text, Table& table, std::string& error, size_t limit) {
    Records records(text);
    std::vector<Field> rec;
    error.clear();
    bool more = records.next(rec, error);
    Table t;
    // Each single record is optional, but they must come in this order. A record that is not this
    // key with exactly one value is left for the next check.
    auto single = [&](const char* key, std::string& into) {
        if (more && rec.size() == 2 && rec[0].text == key) {
            into = rec[1].text;
            more = records.next(rec, error);
        }
    };
    single("#caption", t.caption);
    single("#bench", t.bench);
    single("#view", t.complex_view);
    // `error` may already hold a broken-quote message from Records, which is kept in place of the
    // generic one.
    if (!more || rec.empty() || rec[0].text != "#role") {
        if (error.empty()) error = "no #role record";
        return false;
    }
    // The #role record fixes the column count n. Each later declaration record must have n+1
    // fields with its key, and the names and every row exactly n.
    size_t n = rec.size() - 1;
    if (n == 0 || n > kMaxColumns) {
        error = "no columns or too many";
        return false;
    }
    t.columns.resize(n);
    const char* keys[] = {"#role", "#type", "#unit", "#measurement", "#kind"};
    for (const char* key : keys) {
        if (!more || rec.size() != n + 1 || rec[0].text != key) {
            if (error.empty())
                error = std::string("no ") + key + " record for " + std::to_string(n) + " columns";
            return false;
        }
        for (size_t i = 0; i < n; ++i) {
            const std::string& v = rec[i + 1].text;
            Column& c = t.columns[i];
            std::string k = key;
            if (k == "#role") {
                if (v != "sweep" && v != "field") {
                    error = "bad role " + v.substr(0, 32);
                    return false;
                }
                c.role = v == "sweep" ? Role::sweep : Role::field;
            } else if (k == "#type") {
                c.type = column_type_of(v);
                if (c.type == ColumnType::unknown) {
                    error = "bad type " + v.substr(0, 32);
                    return false;
                }
            } else if (k == "#unit") {
                c.unit = v;
            } else if (k == "#measurement") {
                c.measurement = v;
            } else {
                c.measurement_kind = v;
            }
        }
        more = records.next(rec, error);
    }
    if (!more || rec.size() != n) {
        if (error.empty()) error = "no column names";
        return false;
    }
    for (size_t i = 0; i < n; ++i)
        t.columns[i].name = rec[i].text;
    // `bytes` starts at the cost of the declared, empty table and grows with each row, so `limit`
    // bounds the whole window rather than the CSV text.
    size_t bytes = table_bytes(t);
    std::vector<Cell> cells(n);
    while (records.next(rec, error)) {
        if (rec.size() != n) {
            error = "row " + std::to_string(t.rows + 1) + ": " + std::to_string(rec.size()) +
                    " values, " + std::to_string(n) + " columns";
            return false;
        }
        // Checks the cell count with this row added, rows+1 times n, before any row data is
        // converted.
        if ((t.rows + 1) * (n ? n : 1) > kMaxCells) {
            error = "more rows than a window holds";
            return false;
        }
        for (size_t i = 0; i < n; ++i) {
            const Field& f = rec[i];
            Cell& cell = cells[i];
            cell = Cell{};
            // An empty unquoted field is an absent value. An empty quoted field is a present empty
            // text in a text column and is refused in a numeric one.
            if (f.text.empty() && !f.quoted) continue;
            cell.present = true;
            ColumnType type = t.columns[i].type;
            if (type == ColumnType::text) {
                cell.text = f.text;
                continue;
            }
            std::vector<Cell> one;
            std::string why;
            // Numbers are read by the stream's one-column text row parser, so CSV takes the same
            // number forms. A quoted number is refused, and so is GRAPHICS_NULL, which that parser
            // reads as absent.
            if (f.quoted || !decode_text_row(f.text, {type}, one, why) || !one[0].present) {
                error = "row " + std::to_string(t.rows + 1) + ", column " + std::to_string(i + 1) +
                        ": not a number";
                return false;
            }
            cell.number = one[0].number;
        }
        bytes += row_growth(t, cells);
        if (bytes > limit) {
            error = "the window would take more than the " + std::to_string(limit) +
                    " bytes the server has left";
            return false;
        }
        append_row(t, cells);
    }
    // Records returns false both at the end and on a broken quote, so only a non-empty `error`
    // tells the failure apart.
    if (!error.empty()) return false;
    table = std::move(t);
    return true;
}

} // namespace dadodav
