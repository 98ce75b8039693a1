// index.html: one page that shows every plot the session wrote into the
// directory, newest last, with links to each plot's PNG and CSV.
#pragma once

#include <string>
#include <vector>

namespace dadodav {

struct IndexEntry {
    std::string name; // a safe name; the files are name.svg, name.png, name.csv
    std::string title;
    bool open = true;
    bool minimized = false;
};

std::string index_html(const std::vector<IndexEntry>& entries, const std::string& directory);

// A name as a relative URL: every byte but letters, digits, ".", "-" and
// "_" percent-encoded.
std::string url_of(const std::string& name);

} // namespace dadodav
