// The stream model: follows the records of a graphics data stream
// (identification, mode, groups of declarations and rows) and hands each
// finished group on as a table. A malformed record spoils only its group:
// it is reported, the rest of the group is skipped up to its end, and the
// rows read before it are kept. A group that would take more bytes than
// the owner leaves it (room) is dropped, and the rest of the stream with
// it: what follows would only meet the same bound.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "table.h"

namespace dadodav {

// Bounds on what one group may make the server hold.
constexpr size_t kMaxColumns = 4096;
constexpr size_t kMaxCells = 16u << 20;

class StreamModel {
  public:
    // A finished group; `error` is empty for a clean one.
    using GroupDone = std::function<void(Table&& table, const std::string& error)>;
    // A line for the log.
    using Report = std::function<void(const std::string& line)>;
    // The bytes the group being read may take.
    using Room = std::function<size_t()>;

    StreamModel(
        GroupDone done, Report report, Room room = [] { return SIZE_MAX; })
        : done_(std::move(done)), report_(std::move(report)), room_(std::move(room)) {}

    void begin_stream();
    void record(std::string_view record);
    // `text` is the END's body ("DATA_ERROR" when the client failed).
    void end_stream(std::string_view text);

    // The stream passed its room: nothing more of it is read.
    bool refused() const { return refused_; }

    const std::string& bench() const { return bench_; }
    const std::string& mode() const { return mode_; }

  private:
    void declaration(std::string_view keyword, std::string_view rest);
    void row(std::string_view keyword, std::string_view rest);
    void add_column(Column column);
    void fail(const std::string& what);
    void finish();
    // Takes `bytes` more for the group, or refuses the stream.
    bool take(size_t bytes);

    GroupDone done_;
    Report report_;
    Room room_;
    bool refused_ = false;
    size_t group_bytes_ = 0;
    std::string bench_, mode_;
    bool in_group_ = false;
    bool skipping_ = false;
    int group_number_ = 0;
    Table table_;
    std::string error_;
    std::vector<ColumnType> types_;
    std::string measurement_, measurement_kind_;
    std::vector<Cell> cells_; // reused from row to row
};

} // namespace dadodav
