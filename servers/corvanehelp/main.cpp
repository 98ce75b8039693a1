// corvanehelp: the family's help server. Its books are the project's
// README.md and the Markdown files and man pages of its docs directory
// (library.h; CORVANEHELP_README and CORVANEHELP_DOCS name others); the
// viewer is its output, standard error (the daemon's log).
//
//   DATA "book!NULL!1"       shows a book's topics      DONE, or ERROR
//   DATA "book!topic!2"      shows one topic            "Requested book is
//                                                        not available" /
//                                                        "...topic..."
//   DATA "Invoke", "end_corvanehelp"   logged
//   CMD  "TITLE"             its title and version
//   CMD  "OPEN_URL url"      an http, https or file URL: run
//                            $CORVANEHELP_BROWSER with the URL as its one
//                            argument (no shell), else print it
//   CMD  "WEBLINKED_ERROR product\x0Fversion\x0Ftext"  logged
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "library.h"
#include "server_kit.h"
#include "zelm.h"

extern char** environ;

namespace {

constexpr const char* kTitle = "corvanehelp 1.0";

std::string setting(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

// An installed server finds its books at a fixed place relative to its own
// directory (the prefix may move); one in the build tree, in the sources.
std::string default_book(const char* installed, const char* built) {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        std::filesystem::path path = (exe.parent_path() / installed).lexically_normal();
        if (std::filesystem::exists(path, ec)) return path.string();
    }
    return built;
}

void show(const std::string& text) {
    std::fprintf(stderr, "%s", text.c_str());
    std::fflush(stderr);
}

kit::Reply open_book(const corvanehelp::Library& library, std::string_view request) {
    kit::Reply reply;
    reply.answer_data = true;
    size_t first = request.find('!');
    size_t last = request.rfind('!');
    if (first == std::string_view::npos || first == last) {
        reply.ok = false;
        reply.text = "malformed request";
        return reply;
    }
    std::string book_name(request.substr(0, first));
    std::string topic(request.substr(first + 1, last - first - 1));
    std::string_view kind = request.substr(last + 1);
    const corvanehelp::Book* book = library.book(book_name);
    if (!book) {
        reply.ok = false;
        reply.text = "Requested book is not available";
        return reply;
    }
    if (kind == "1" && topic == "NULL") {
        std::string list = "== " + book_name + " ==\n";
        for (const corvanehelp::Topic& t : book->topics)
            list += "  " + t.title + "\n";
        show(list);
        return reply;
    }
    const corvanehelp::Topic* t = kind == "2" ? library.topic(*book, topic) : nullptr;
    if (!t) {
        reply.ok = false;
        reply.text = kind == "2" ? "Requested topic is not available" : "malformed request";
        return reply;
    }
    show("== " + book_name + ": " + t->title + " ==\n" + t->text);
    return reply;
}

bool acceptable_url(std::string_view url) {
    if (!(url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0 ||
          url.rfind("file://", 0) == 0))
        return false;
    for (char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
    return true;
}

// Runs the browser with the URL as its one argument, its input and output
// on /dev/null (the server's output is its channel). Not waited for: a
// child in between ends at once and leaves the browser to init.
kit::Reply open_url(std::string_view url) {
    if (!acceptable_url(url)) return kit::error("not an http, https or file URL");
    const char* browser = std::getenv("CORVANEHELP_BROWSER");
    std::string u(url);
    if (!browser || !*browser) {
        kit::log_line("open URL " + u);
        return kit::done();
    }
    pid_t middle = ::fork();
    if (middle < 0) return kit::error("cannot start the browser");
    if (middle == 0) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        char* argv[] = {const_cast<char*>(browser), u.data(), nullptr};
        pid_t pid = 0;
        int rc = posix_spawnp(&pid, browser, &actions, nullptr, argv, environ);
        ::_exit(rc == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(middle, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return kit::error(std::string("cannot start ") + browser);
    kit::log_line("opened " + u + " with " + browser);
    return kit::done();
}

} // namespace

int main(int argc, char** argv) {
    int parent = -1;
    corvanehelp::Library library;
    library.load(
        setting("CORVANEHELP_README",
                default_book(CORVANEHELP_INSTALLED_README, CORVANEHELP_DEFAULT_README).c_str()),
        setting("CORVANEHELP_DOCS",
                default_book(CORVANEHELP_INSTALLED_DOCS, CORVANEHELP_DEFAULT_DOCS).c_str()));
    return kit::serve(
        "corvanehelp", &argc, argv, &parent, [&](int, int category, std::string_view text) {
            auto [word, rest] = kit::split_word(text);
            if (category == ZELM_DATA) {
                if (text == "Invoke" || text == "end_corvanehelp") {
                    kit::log_line(std::string(text));
                    return kit::done();
                }
                return open_book(library, text);
            }
            if (word == "TITLE")
                return rest.empty() ? kit::done(kTitle) : kit::error("takes no argument");
            if (word == "OPEN_URL") return open_url(rest);
            if (word == "WEBLINKED_ERROR") {
                size_t a = rest.find('\x0f');
                size_t b = a == std::string_view::npos ? a : rest.find('\x0f', a + 1);
                if (b == std::string_view::npos)
                    return kit::error("expected product, version and text");
                kit::log_line("error " + std::string(rest.substr(b + 1)) + " (" +
                              std::string(rest.substr(0, a)) + " " +
                              std::string(rest.substr(a + 1, b - a - 1)) + ")");
                return kit::done();
            }
            return kit::error("unknown command");
        });
}
