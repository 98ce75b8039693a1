// The link's configuration: the config file, the URL list and subject
// tokens. Secrets (a password, a token, an nkey seed, a creds file) come
// only from files that other users cannot read, never from the command
// line, and are never logged.
#include <sys/stat.h>

#include <cctype>
#include <charconv>
#include <fstream>

#include "cluster_link.h"

namespace zelm::daemon {
namespace {

// Narrows the view from both ends without copying, so the result points into the caller's storage.
// The cast to unsigned char keeps isspace defined for bytes above 127.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

// Accepts only a whole decimal count from 1 to 3600000 (one hour). from_chars skips no spaces and
// must reach the end, so "250ms", "0", "-5" and " 250" all fail and leave `out` unchanged.
bool parse_ms(std::string_view text, std::chrono::milliseconds& out) {
    long long ms = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (ec != std::errc() || end != text.data() + text.size() || ms <= 0 || ms > 3600000)
        return false;
    out = std::chrono::milliseconds(ms);
    return true;
}

// A file of secrets that others may read is no secret: refused.
bool private_file(const std::string& path, const char* what, std::string& error) {
    // stat follows symlinks, so the mode checked is the target's. Only the bit for other users is
    // refused; a file its group can read passes.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        error = std::string("cannot read the ") + what + " " + path;
        return false;
    }
    if (st.st_mode & S_IROTH) {
        error = std::string("the ") + what + " " + path +
                " holds secrets but others may read it (chmod o-r)";
        return false;
    }
    return true;
}

} // namespace

// Splits on commas and trims each entry, skipping empty ones: "a,,b" gives two URLs. On failure
// `urls` may keep the entries parsed before the bad one.
bool parse_cluster_urls(std::string_view list, std::vector<std::string>& urls, std::string& error) {
    urls.clear();
    while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view url = trim(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        if (url.empty()) continue;
        size_t scheme = url.find("://");
        std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
        if (rest.substr(0, rest.find('/')).find('@') != std::string_view::npos) {
            error = "a cluster URL may not carry a user or password (put them in "
                    "--cluster-config FILE)";
            return false;
        }
        urls.emplace_back(url);
    }
    if (urls.empty()) {
        error = "no cluster URL given";
        return false;
    }
    return true;
}

// Fields the file does not name keep whatever the caller put in `out`. A repeated key overwrites
// the earlier value, and a later "urls" line replaces the whole list. Everything from a '#' onward
// is cut off, so no value can contain '#'.
bool read_cluster_config(const std::string& path, ClusterOptions& out, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read the cluster config " + path;
        return false;
    }
    // Set when the file turns out to hold a password, a token or a URL with '@'. Only such a file
    // has to be private.
    bool secrets = false;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        std::string_view text = line;
        text = trim(text.substr(0, text.find('#')));
        if (text.empty()) continue;
        size_t eq = text.find('=');
        if (eq == std::string_view::npos) {
            error = path + ":" + std::to_string(number) + ": expected key = value";
            return false;
        }
        std::string_view key = trim(text.substr(0, eq));
        std::string value(trim(text.substr(eq + 1)));
        auto bad = [&](const char* why) {
            // The value is not repeated: it may be a secret.
            error = path + ":" + std::to_string(number) + ": " + std::string(key) + ": " + why;
            return false;
        };
        if (key == "urls") {
            // Credentials in a URL are fine here, in a private file.
            out.urls.clear();
            std::string_view list = value;
            while (!list.empty()) {
                size_t comma = list.find(',');
                std::string_view url = trim(list.substr(0, comma));
                if (!url.empty()) out.urls.emplace_back(url);
                list =
                    comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
            }
            // Any '@' anywhere in the value counts, even one outside a URL's authority.
            secrets = secrets || value.find('@') != std::string::npos;
        } else if (key == "user") {
            out.user = value;
        } else if (key == "password") {
            out.password = value;
            secrets = true;
        } else if (key == "token") {
            out.token = value;
            secrets = true;
        } else if (key == "nkey_public") {
            out.nkey_public = value;
        } else if (key == "nkey_seed") {
            out.nkey_seed_file = value;
        } else if (key == "creds") {
            out.creds_file = value;
        } else if (key == "tls_ca") {
            out.tls_ca = value;
        } else if (key == "tls_cert") {
            out.tls_cert = value;
        } else if (key == "tls_key") {
            out.tls_key = value;
        } else if (key == "heartbeat_ms") {
            if (!parse_ms(value, out.heartbeat)) return bad("not a number of milliseconds");
        } else if (key == "dead_after_ms") {
            if (!parse_ms(value, out.dead_after)) return bad("not a number of milliseconds");
        } else {
            return bad("unknown key");
        }
    }
    // Runs only after every line has parsed, so a syntax error is reported before a permission
    // error.
    if (secrets && !private_file(path, "cluster config", error)) return false;
    return true;
}

// Only secret files that are actually named are checked, in this order: seed, creds, TLS key. The
// seed/public pairing is checked last.
bool check_cluster_files(const ClusterOptions& options, std::string& error) {
    if (!options.nkey_seed_file.empty() &&
        !private_file(options.nkey_seed_file, "nkey seed file", error))
        return false;
    if (!options.creds_file.empty() && !private_file(options.creds_file, "creds file", error))
        return false;
    if (!options.tls_key.empty() && !private_file(options.tls_key, "TLS key file", error))
        return false;
    if (!options.nkey_seed_file.empty() && options.nkey_public.empty()) {
        error = "an nkey seed needs nkey_public as well";
        return false;
    }
    return true;
}

// A host made only of letters, digits, '-' and '_' is used as it stands. Any other host becomes
// 'x' followed by two lowercase hex digits per byte, high nibble first. For example, "a.b" gives
// "x612e62", and the empty host gives "x".
std::string subject_token(std::string_view host) {
    bool plain = !host.empty();
    for (char c : host)
        plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
    if (plain) return std::string(host);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token = "x";
    for (unsigned char c : host) {
        token.push_back(kHex[c >> 4]);
        token.push_back(kHex[c & 15]);
    }
    return token;
}

} // namespace zelm::daemon
