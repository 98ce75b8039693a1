// Window commands and publishing. Window names come from the stream (the
// first field's measurement, else the caption) made safe for a file name;
// names in commands are refused unless safe as they are.
#include "server.h"

#include <algorithm>

#include "csv.h"
#include "plot.h"
#include "render.h"

namespace dadodav {
namespace {

// A GRAPHICS_LOAD file is read up to 256 MiB, or less when the limit leaves less room; at most
// 1000 windows are held.
constexpr size_t kMaxLoad = 256u << 20;
constexpr size_t kMaxWindows = 1000;

// ASCII letters, digits, '-' and '_' stay, every other byte becomes '_', and it stops at 48
// characters: "V(out) 2" gives "V_out__2".
std::string file_safe(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (out.size() >= 48) break;
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
        out += keep ? c : '_';
    }
    return out;
}

} // namespace

// model_ is declared after log_ in server.h, so it gets the already filled log_. Finished groups
// come back through group_done, and room() tells the model how much more it may hold.
Server::Server(Log log, Tell tell, size_t limit)
    : log_(std::move(log)), tell_(std::move(tell)), limit_(limit),
      model_([this](Table&& t, const std::string& e) { group_done(std::move(t), e); }, log_,
             [this] { return room(); }) {}

void Server::stream_begin() {
    streaming_ = true;
    write_told_ = false;
    model_.begin_stream();
}

void Server::stream_end(std::string_view text) {
    model_.end_stream(text);
    streaming_ = false;
}

void Server::stream_record(std::string_view record) {
    // Told once, on the record that turns the model to refusing; later records find it refused
    // already.
    bool refused = model_.refused();
    model_.record(record);
    if (refused || !model_.refused() || !tell_) return;
    tell_("STREAM_REFUSED the data would pass the server's limit of " + std::to_string(limit_) +
          " bytes (" + std::to_string(held_) +
          " held in open windows); the rest of the stream is not read");
}

void Server::recount(Window& w) {
    // held_ stays the sum of the open windows' bytes.
    held_ -= w.bytes;
    w.bytes = table_bytes(w.table);
    held_ += w.bytes;
}

std::vector<std::string> Server::open_windows() const {
    std::vector<std::string> names;
    for (const Window& w : windows_)
        names.push_back(w.name);
    return names;
}

std::string Server::unique_name(const Table& table) const {
    // Taken from the first field with a measurement name, else the caption; an empty result or
    // "index" becomes "plot".
    std::string base;
    for (const Column& c : table.columns)
        if (c.role == Role::field && !c.measurement.empty()) {
            base = file_safe(c.measurement);
            break;
        }
    if (base.empty()) base = file_safe(table.caption);
    if (base.empty() || base == "index") base = "plot";
    // Checked against index entries, not open windows, so a closed window's listed name is not
    // reused until CHDIR clears the index. With "gain" taken, the next names are "gain_2", then
    // "gain_3".
    auto taken = [this](const std::string& n) {
        return std::any_of(index_.begin(), index_.end(),
                           [&](const IndexEntry& e) { return e.name == n; });
    };
    std::string name = base;
    for (int k = 2; taken(name); ++k)
        name = base + "_" + std::to_string(k);
    return name;
}

Server::Window* Server::find(const std::string& name) {
    for (Window& w : windows_)
        if (w.name == name) return &w;
    return nullptr;
}

IndexEntry& Server::entry(const std::string& name) {
    for (IndexEntry& e : index_)
        if (e.name == name) return e;
    // A new entry is built from the name alone; callers then set what they need.
    index_.push_back(IndexEntry{name, name, true, false});
    return index_.back();
}

void Server::group_done(Table&& table, const std::string& error) {
    size_t bytes = table_bytes(table);
    // With too many windows or bytes, the group is dropped and logged, and the stream goes on.
    if (windows_.size() >= kMaxWindows || bytes > room()) {
        log_("too many windows or values held (close some): the group is not kept");
        return;
    }
    // The name is taken before the table is moved; a braced list is evaluated left to right.
    Window w{unique_name(table), std::move(table), error, false, bytes};
    windows_.push_back(std::move(w));
    held_ += bytes;
    publish(windows_.back());
}

bool Server::write_csv(const Window& w, std::string& error) {
    return dir_.write(w.name + ".csv", to_csv(w.table), error);
}

bool Server::publish(Window& w) {
    Plot plot = make_plot(w.table, w.error);
    std::string svg, png, error;
    // The chain stops at the first failure, whose reason stays in error.
    bool ok = write_csv(w, error) && draw_svg(plot, svg, error) &&
              dir_.write(w.name + ".svg", svg, error) && draw_png(plot, png, error) &&
              dir_.write(w.name + ".png", png, error);
    if (!ok) log_("window " + w.name + ": " + error);
    // Updated even after a failure, so the page still lists the window.
    IndexEntry& e = entry(w.name);
    e.title = plot.title;
    e.open = true;
    e.minimized = w.minimized;
    // The index's reason is stored only when everything before it succeeded, so error keeps the
    // first failure.
    ok = write_index(ok ? &error : nullptr) && ok;
    // A window command says so in its answer; a stream has none, so its
    // program is told, once a stream.
    if (!ok && tell_ && !write_told_ && streaming_) {
        write_told_ = true;
        tell_("WRITE_FAILED " + dir_.path() + ": " + error);
    }
    return ok;
}

bool Server::write_index(std::string* failure) {
    std::string error;
    if (dir_.write("index.html", index_html(index_, dir_.path()), error)) return true;
    log_("index.html: " + error);
    if (failure) *failure = error;
    return false;
}

Reply Server::change_directory(const std::string& path) {
    std::string error;
    if (!dir_.change(path, error)) {
        log_("CHDIR " + path.substr(0, 200) + ": " + error);
        return {false, error};
    }
    // The new directory's page shows what is written there from now on.
    index_.clear();
    log_("writing plots to " + dir_.path());
    return {true, dir_.path()};
}

bool Server::select(std::string_view name, std::vector<Window*>& out, Reply& refusal) {
    out.clear();
    if (name.empty()) {
        for (Window& w : windows_)
            out.push_back(&w);
        return true;
    }
    if (!safe_name(name)) {
        refusal = {false, "bad window name"};
        return false;
    }
    Window* w = find(std::string(name));
    if (!w) {
        refusal = {false, "no window " + std::string(name)};
        return false;
    }
    out.push_back(w);
    return true;
}

Reply Server::command(std::string_view text) {
    // The keyword runs up to the first space and the rest is the name; no space gives an empty
    // name, which select() reads as all windows.
    size_t space = text.find(' ');
    std::string_view keyword = text.substr(0, space);
    std::string_view name = space == std::string_view::npos ? "" : text.substr(space + 1);
    std::vector<Window*> chosen;
    Reply refusal{false, ""};

    if (keyword == "GRAPHICS_OPEN") {
        std::string names;
        for (const Window& w : windows_)
            names += (names.empty() ? "" : " ") + w.name;
        return {true, names};
    }
    if (keyword == "GRAPHICS_LOAD") {
        if (!safe_name(name)) return {false, "bad window name"};
        std::string data, error;
        Table table;
        std::string file = std::string(name) + ".csv";
        // The file and the window it makes both fit what is left.
        if (!dir_.read(file, data, std::min(kMaxLoad, room()), error) ||
            !from_csv(data, table, error, room()))
            return {false, file + ": " + error};
        // The CSV text is freed before the window takes the table.
        std::string().swap(data);
        Window* w = find(std::string(name));
        // An unknown name makes a new window; an open one has its table replaced and its error
        // cleared.
        if (!w) {
            if (windows_.size() >= kMaxWindows) return {false, "too many windows"};
            windows_.push_back(Window{std::string(name), {}, {}, false});
            w = &windows_.back();
        }
        w->table = std::move(table);
        w->error.clear();
        recount(*w);
        if (!publish(*w)) return {false, "cannot write the plot of " + w->name};
        return {true, "loaded " + w->name + ": " + std::to_string(w->table.rows) + " rows"};
    }
    if (keyword == "GRAPHICS_SAVE" || keyword == "GRAPHICS_CLOSE" || keyword == "GRAPHICS_CLEAR" ||
        keyword == "UNMAP_WIN" || keyword == "MAP_WIN") {
        if (!select(name, chosen, refusal)) return refusal;
    } else {
        return {false, "unknown command " + std::string(keyword.substr(0, 64))};
    }

    std::string done;
    for (Window* w : chosen) {
        std::string error;
        if (keyword == "GRAPHICS_SAVE") {
            // Returns on the first failure; windows before it stay saved.
            if (!write_csv(*w, error)) return {false, w->name + ".csv: " + error};
        } else if (keyword == "GRAPHICS_CLEAR") {
            for (Column& c : w->table.columns) {
                // Swapping with empty vectors gives the memory back, which clear() would not;
                // table_bytes counts capacity, so recount sees the drop. The columns and their
                // declarations stay.
                std::vector<double>().swap(c.numbers);
                std::vector<std::string>().swap(c.texts);
                std::vector<std::uint8_t>().swap(c.present);
            }
            w->table.rows = 0;
            w->error.clear();
            recount(*w);
            // A failure here is logged, yet the command still answers done.
            publish(*w);
        } else if (keyword == "GRAPHICS_CLOSE") {
            entry(w->name).open = false;
            held_ -= w->bytes;
        } else {
            w->minimized = keyword == "UNMAP_WIN";
            entry(w->name).minimized = w->minimized;
        }
        done += (done.empty() ? "" : " ") + w->name;
    }
    if (keyword == "GRAPHICS_CLOSE") {
        // Windows are removed only after the loop, since chosen points into windows_ and erasing
        // there would leave those pointers dangling.
        std::vector<Window> kept;
        for (Window& w : windows_)
            if (std::none_of(chosen.begin(), chosen.end(), [&](Window* c) { return c == &w; }))
                kept.push_back(std::move(w));
        windows_ = std::move(kept);
    }
    // SAVE changes nothing the index shows; every other command rewrites it.
    if (keyword != "GRAPHICS_SAVE") write_index();
    return {true, done};
}

} // namespace dadodav
