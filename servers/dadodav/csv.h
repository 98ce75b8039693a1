// A window's data as CSV: a few "#" records that keep the declarations
// (caption, bench, view, and per column its role, type, unit and
// measurement), the column names, then one record per row. Numbers are the
// shortest texts that read back exactly, texts are quoted (quotes doubled),
// an absent value is an empty cell. GRAPHICS_LOAD reads the same form back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "table.h"

namespace dadodav {

std::string to_csv(const Table& table);
// False with `error` for anything that is not such a file, or one whose
// window would take more than `limit` bytes (table_bytes).
bool from_csv(std::string_view text, Table& table, std::string& error, size_t limit = SIZE_MAX);

} // namespace dadodav
