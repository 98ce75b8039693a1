// See library.h.
#include "library.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvanehelp {
namespace {

namespace fs = std::filesystem;

bool read_text(const fs::path& path, std::string& out) {
    // A file that cannot be opened yields false and is skipped by add; a read failure after a
    // successful open is not detected.
    std::ifstream in(path);
    if (!in) return false;
    std::stringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

// Man page headings may be quoted: .SH "SEE ALSO".
std::string heading_of(const std::string& line, bool man) {
    if (man) {
        // rfind with position 0 is a prefix test. ".SH NAME" gives "NAME".
        if (line.rfind(".SH ", 0) != 0) return {};
        std::string h = line.substr(4);
        if (h.size() >= 2 && h.front() == '"' && h.back() == '"') h = h.substr(1, h.size() - 2);
        return h;
    }
    // "## Usage" gives "Usage". A bare "## " or `.SH ""` gives an empty title and is treated as
    // ordinary text.
    return line.rfind("## ", 0) == 0 ? line.substr(3) : std::string{};
}

Book parse(const fs::path& path, const std::string& text, bool man) {
    Book book{path.string(), {}};
    std::istringstream in(text);
    std::string line;
    // Lines before the first heading belong to no topic and are dropped. getline strips the
    // newline, so it is added back; a trailing carriage return is kept.
    while (std::getline(in, line)) {
        std::string h = heading_of(line, man);
        if (!h.empty()) {
            book.topics.push_back({h, {}});
        } else if (!book.topics.empty()) {
            book.topics.back().text += line + "\n";
        }
    }
    return book;
}

void add(std::map<std::string, Book>& books, const fs::path& path) {
    std::string ext = path.extension().string();
    // Only single-digit extensions ".1" to ".9" count as man pages; ".10" or ".3x" do not.
    bool man = ext.size() == 2 && ext[1] >= '1' && ext[1] <= '9';
    if (ext != ".md" && !man) return;
    std::string text;
    if (!read_text(path, text)) return;
    // emplace keeps the first book with a given stem. The readme is added first, so a docs file
    // with the same stem is ignored.
    books.emplace(path.stem().string(), parse(path, text, man));
}

} // namespace

void Library::load(const std::string& readme, const std::string& docs_dir) {
    if (!readme.empty()) add(books_, readme);
    std::error_code ec;
    // The error_code forms keep filesystem failures from throwing; a missing or unreadable
    // directory just leaves the readme's book.
    if (docs_dir.empty() || !fs::is_directory(docs_dir, ec)) return;
    // An iteration error ends the loop, and the directory order decides which of two same-stem
    // files wins.
    for (const fs::directory_entry& e : fs::directory_iterator(docs_dir, ec))
        if (e.is_regular_file(ec)) add(books_, e.path());
}

const Book* Library::book(const std::string& name) const {
    auto found = books_.find(name);
    return found == books_.end() ? nullptr : &found->second;
}

const Topic* Library::topic(const Book& book, const std::string& title) const {
    // Titles must match exactly, and the first topic with that title is returned.
    for (const Topic& t : book.topics)
        if (t.title == title) return &t;
    return nullptr;
}

std::vector<std::string> Library::names() const {
    std::vector<std::string> out;
    for (const auto& [name, book] : books_)
        out.push_back(name);
    return out;
}

} // namespace corvanehelp
