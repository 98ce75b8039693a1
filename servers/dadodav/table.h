// The data of one window: its declared columns, each holding its values,
// and the declarations that label them. Filled by the stream (model.h) or
// read back from a saved CSV file (csv.h). What a table takes in memory is
// counted in bytes, since the server bounds what it holds by bytes: a cell
// count says little when one text cell may be a megabyte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dadodav {

enum class ColumnType { text, integer, real32, real64, unknown };

// The type word of a declaration ("TYPE_DOUBLE"...); unknown otherwise.
ColumnType column_type_of(std::string_view word);
const char* column_type_word(ColumnType type);
inline bool is_numeric(ColumnType t) {
    return t == ColumnType::integer || t == ColumnType::real32 || t == ColumnType::real64;
}

enum class Role { sweep, field };

struct Column {
    std::string name;
    std::string unit;
    ColumnType type = ColumnType::real64;
    Role role = Role::field;
    std::string measurement;      // the mname a field belongs to
    std::string measurement_kind; // "MEAS_COMPLEX"...
    // One entry per row; numbers for numeric columns, texts for text ones.
    std::vector<double> numbers;
    std::vector<std::string> texts;
    std::vector<std::uint8_t> present;
};

struct Table {
    std::string caption;
    std::string bench;
    std::string complex_view; // "RI" for real/imaginary, else magnitude/phase
    std::vector<Column> columns;
    size_t rows = 0;
};

// A decoded value, pointing into the record it came from.
struct Cell {
    bool present = false;
    double number = 0;
    std::string_view text;
};

// Appends one row of cells (one per column) to the table; the bytes the
// table grew by. The columns grow by doubling, so row_growth() tells
// beforehand what the append will take.
size_t append_row(Table& table, const std::vector<Cell>& cells);
size_t row_growth(const Table& table, const std::vector<Cell>& cells);

// The heap bytes a text of `length` takes beyond its object (short texts
// live inside it).
size_t text_bytes(size_t length);
// A column's labels and the column itself, without its values.
size_t label_bytes(const Column& column);
// Everything the table holds, walked in full.
size_t table_bytes(const Table& table);

} // namespace dadodav
