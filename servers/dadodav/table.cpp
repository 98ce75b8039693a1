// Column types by their declaration words, and appending a decoded row.
#include "table.h"

namespace dadodav {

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

void append_row(Table& table, const std::vector<Cell>& cells) {
    for (size_t i = 0; i < table.columns.size() && i < cells.size(); ++i) {
        Column& c = table.columns[i];
        const Cell& cell = cells[i];
        c.present.push_back(cell.present ? 1 : 0);
        if (c.type == ColumnType::text) {
            c.texts.emplace_back(cell.present ? cell.text : std::string_view());
        } else {
            c.numbers.push_back(cell.present ? cell.number : 0.0);
        }
    }
    ++table.rows;
}

} // namespace dadodav
