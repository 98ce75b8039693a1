// The help server's books: the project's README.md and the Markdown files
// and man pages of a documentation directory, each a book named by its file
// name without extension ("README", "vlnwa"). A book's topics are its
// sections: "## " headings in Markdown, ".SH" headings in a man page.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace corvanehelp {

struct Topic {
    std::string title;
    std::string text;
};

struct Book {
    std::string path;
    std::vector<Topic> topics;
};

class Library {
  public:
    // Reads `readme` and the .md and .1 to .9 files of `docs_dir`; a file
    // that cannot be read is left out.
    void load(const std::string& readme, const std::string& docs_dir);

    const Book* book(const std::string& name) const;
    const Topic* topic(const Book& book, const std::string& title) const;
    std::vector<std::string> names() const;

  private:
    std::map<std::string, Book> books_;
};

} // namespace corvanehelp
