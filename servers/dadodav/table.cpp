// Column types by their declaration words, appending a decoded row, and
// the bytes a table takes.
#include "table.h"

#include <algorithm>

namespace dadodav {
namespace {

// The value columns grow by doubling from a small start; done here rather
// than left to the vector so that row_growth() can say what it will take.
template <typename T> size_t growth(const std::vector<T>& v) {
    // Spare capacity means the next push takes no memory; otherwise it is the bytes of doubling,
    // from 16 elements at least: a full 16-double vector grows by 16 × 8 = 128 bytes.
    if (v.size() < v.capacity()) return 0;
    return (std::max<size_t>(v.capacity() * 2, 16) - v.capacity()) * sizeof(T);
}

template <typename T> size_t make_room(std::vector<T>& v) {
    size_t grow = growth(v);
    // Reserving what growth() reported keeps append_row's count equal to row_growth's forecast.
    if (grow) v.reserve(v.capacity() + grow / sizeof(T));
    return grow;
}

} // namespace

size_t text_bytes(size_t length) {
    // Texts no longer than the capacity of an empty std::string take no heap; longer ones take the
    // length plus the terminator.
    static const size_t inline_capacity = std::string().capacity();
    return length > inline_capacity ? length + 1 : 0;
}

// sizeof(Column) covers the object with its strings' and vectors' headers; only the heap beyond it
// is added.
size_t label_bytes(const Column& c) {
    return sizeof(Column) + text_bytes(c.name.size()) + text_bytes(c.unit.size()) +
           text_bytes(c.measurement.size()) + text_bytes(c.measurement_kind.size());
}

size_t table_bytes(const Table& t) {
    // Spare column slots count as whole Columns, and values count by capacity, not size, since
    // that is what was allocated; present takes one byte per entry.
    size_t bytes = text_bytes(t.caption.size()) + text_bytes(t.bench.size()) +
                   text_bytes(t.complex_view.size()) +
                   (t.columns.capacity() - t.columns.size()) * sizeof(Column);
    for (const Column& c : t.columns) {
        bytes += label_bytes(c) + c.numbers.capacity() * sizeof(double) + c.present.capacity() +
                 c.texts.capacity() * sizeof(std::string);
        for (const std::string& text : c.texts)
            bytes += text_bytes(text.size());
    }
    return bytes;
}

// Mirrors append_row without changing the table, so a row can be refused before it is added; an
// absent text cell adds an empty text, which takes no heap.
size_t row_growth(const Table& table, const std::vector<Cell>& cells) {
    size_t bytes = 0;
    for (size_t i = 0; i < table.columns.size() && i < cells.size(); ++i) {
        const Column& c = table.columns[i];
        bytes += growth(c.present);
        if (c.type == ColumnType::text) {
            bytes += growth(c.texts);
            if (cells[i].present) bytes += text_bytes(cells[i].text.size());
        } else {
            bytes += growth(c.numbers);
        }
    }
    return bytes;
}

ColumnType column_type_of(std::string_view word) {
    if (word == "TYPE_CHAR") return ColumnType::text;
    if (word == "TYPE_INT") return ColumnType::integer;
    if (word == "TYPE_FLOAT") return ColumnType::real32;
    if (word == "TYPE_DOUBLE") return ColumnType::real64;
    return ColumnType::unknown;
}

const char* column_type_word(ColumnType type) {
    switch (type) {
    case ColumnType::text:
        return "TYPE_CHAR";
    case ColumnType::integer:
        return "TYPE_INT";
    case ColumnType::real32:
        return "TYPE_FLOAT";
    case ColumnType::real64:
        return "TYPE_DOUBLE";
    default:
        return "TYPE_UNKNOWN";
    }
}

size_t append_row(Table& table, const std::vector<Cell>& cells) {
    size_t bytes = 0;
    // Cells beyond the columns are ignored; an absent cell still takes a slot, holding 0 or an
    // empty text, with present 0.
    for (size_t i = 0; i < table.columns.size() && i < cells.size(); ++i) {
        Column& c = table.columns[i];
        const Cell& cell = cells[i];
        bytes += make_room(c.present);
        c.present.push_back(cell.present ? 1 : 0);
        if (c.type == ColumnType::text) {
            bytes += make_room(c.texts);
            c.texts.emplace_back(cell.present ? cell.text : std::string_view());
            bytes += text_bytes(c.texts.back().size());
        } else {
            bytes += make_room(c.numbers);
            c.numbers.push_back(cell.present ? cell.number : 0.0);
        }
    }
    ++table.rows;
    return bytes;
}

} // namespace dadodav
