// Writing index.html. Every peer-given text is escaped, every file name
// percent-encoded, so nothing a peer names can become markup.
#include "index_page.h"

#include <cstdio>

#include "render.h"

namespace dadodav {

// Every byte outside letters, digits, ".", "-" and "_" becomes "%" plus two upper-case hex digits,
// so "a b/c" gives "a%20b%2Fc". Reading the byte as unsigned char makes a byte above 0x7f print as
// two digits, such as "%C3", not as a sign-extended value.
std::string url_of(const std::string& name) {
    std::string out;
    for (unsigned char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '.' || c == '-' || c == '_') {
            out += static_cast<char>(c);
        } else {
            // Room for "%", the two hex digits and the terminating zero that snprintf writes.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// The page is built as one string: a fixed head, the escaped directory, then one section per entry
// in the order given.
std::string index_html(const std::vector<IndexEntry>& entries, const std::string& directory) {
    std::string out =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<title>dadodav plots</title>\n<style>\n"
        "body{font-family:sans-serif;margin:1em 2em;background:#f4f4f4}\n"
        "section{background:#fff;margin:0 0 1.5em;padding:.5em 1em;border:1px solid #ccc}\n"
        "img{max-width:100%;height:auto;display:block}\n"
        ".closed{color:#777}\n</style>\n</head>\n<body>\n<h1>Plots</h1>\n<p>" +
        xml_escape(directory) + "</p>\n";
    if (entries.empty()) out += "<p>No plots yet.</p>\n";
    for (const IndexEntry& e : entries) {
        // The encoded name has only URL-safe characters and no quote, so the same text serves as
        // the section id and in every href without further escaping.
        std::string url = url_of(e.name);
        out += "<section id=\"" + url + "\"" + (e.open ? "" : " class=\"closed\"") + ">\n<h2>" +
               xml_escape(e.title) + "</h2>\n";
        // An image appears only for a window that is open and not minimized; every other entry
        // gets a status line instead. The PNG, SVG and CSV links below are written for every
        // entry.
        if (e.open && !e.minimized) {
            out += "<img src=\"" + url + ".svg\" width=\"900\" height=\"600\" alt=\"" +
                   xml_escape(e.title) + "\">\n";
        } else {
            out += std::string("<p>") + (e.open ? "minimized" : "closed") + "</p>\n";
        }
        out += "<p><a href=\"" + url + ".png\">PNG</a> <a href=\"" + url + ".svg\">SVG</a> " +
               "<a href=\"" + url + ".csv\">CSV</a></p>\n</section>\n";
    }
    out += "</body>\n</html>\n";
    return out;
}

} // namespace dadodav
