// Decoding the records of a graphics data stream: the declarations'
// arguments, and data rows as text ("GRAPHICS_DATA ...") or packed binary
// ("GRAPHICS_BINARY ..."). Everything here reads peer input: it never
// reads past the record, never trusts a count, and says what is wrong.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "table.h"

namespace dadodav {

// Splits a record into its keyword and the rest (without the space).
void split_keyword(std::string_view record, std::string_view& keyword, std::string_view& rest);

// The arguments of a declaration: quoted texts (whose closing quote is the
// one followed by a space or the end, so texts may hold quotes) and bare
// words. False with `error` on an unclosed quote.
bool parse_arguments(std::string_view rest, std::vector<std::string_view>& out, std::string& error);

// One value per column, as the client wrote them. False with `error` when
// the quoting is broken, a number does not read, or the count is wrong.
// `cells` is filled only on success.
bool decode_text_row(std::string_view rest, const std::vector<ColumnType>& types,
                     std::vector<Cell>& cells, std::string& error);
// Binary: NaN (and INT_MIN for integers) mark absent values.
bool decode_binary_row(std::string_view rest, const std::vector<ColumnType>& types,
                       std::vector<Cell>& cells, std::string& error);

} // namespace dadodav
