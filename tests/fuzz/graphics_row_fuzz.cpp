// libFuzzer target: the graphics server's reading of peer input. The first
// byte picks what is read: a text row or a binary row against column types
// taken from the next bytes, a CSV file read back as a window, or a whole
// stream of records (split at newlines) through the stream model, whose
// finished groups are also turned into plots and CSV.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "csv.h"
#include "decoder.h"
#include "model.h"
#include "plot.h"

using namespace dadodav;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    int what = data[0] % 4;
    size_t columns = data[1] % 9;
    in.remove_prefix(2);
    if (what < 2) {
        if (in.size() < columns) return 0;
        std::vector<ColumnType> types;
        for (size_t i = 0; i < columns; ++i)
            types.push_back(static_cast<ColumnType>(static_cast<uint8_t>(in[i]) % 5));
        in.remove_prefix(columns);
        std::vector<Cell> cells;
        std::string error;
        bool ok = what == 0 ? decode_text_row(in, types, cells, error)
                            : decode_binary_row(in, types, cells, error);
        if (ok && cells.size() != types.size()) __builtin_trap();
        if (!ok && error.empty()) __builtin_trap();
        return 0;
    }
    if (what == 2) {
        Table table;
        std::string error;
        if (from_csv(in, table, error)) {
            // What was read writes out and reads back the same.
            Table again;
            std::string csv = to_csv(table);
            if (!from_csv(csv, again, error) || to_csv(again) != csv) __builtin_trap();
            make_plot(table, "");
        }
        return 0;
    }
    StreamModel model(
        [](Table&& table, const std::string& error) {
            make_plot(table, error);
            to_csv(table);
        },
        [](const std::string&) {});
    model.begin_stream();
    while (!in.empty()) {
        size_t nl = in.find('\n');
        model.record(in.substr(0, nl));
        if (nl == std::string_view::npos) break;
        in.remove_prefix(nl + 1);
    }
    model.end_stream("");
    return 0;
}
