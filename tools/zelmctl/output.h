// How zelmctl writes what it found: the process table (plain or JSON),
// message texts and packet lines made safe for a terminal.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "session.h"

namespace zelmctl {

// Whether `stream` is a terminal (colour and emphasis only then).
bool is_terminal(FILE* stream);

// "PROGRAM ADDRESS STATUS PID" in aligned columns, a header line first.
std::string process_table(const std::vector<ProcessRecord>& records, bool emphasis);
// One JSON array of {"program","address","status","pid"} objects.
std::string process_json(const std::vector<ProcessRecord>& records);

// A JSON string literal of `text`.
std::string json_string(std::string_view text);

// Peer text as one line: bytes outside printable ASCII as \xHH, a backslash
// doubled, cut to `limit` bytes of input with "..." behind; as the daemon
// writes peer text into its log (its loggable()). Not the daemon's
// printable(), which puts '?' for such bytes.
std::string escaped(std::string_view text, size_t limit = std::string_view::npos);

// Writes "zelmctl: <text>" to standard error.
void complain(const std::string& text);

} // namespace zelmctl
