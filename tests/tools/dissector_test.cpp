// The Wireshark dissector (tools/wireshark/zelm.lua) through tshark, on a
// capture that the test writes: the decoded fields of a packet of each kind,
// packed DATA records, and malformed packets flagged.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pcapng.h"
#include "tool_harness.h"
#include "wire/packet.h"

namespace zelm::tools_test {
namespace {

bool have_tshark() {
    return std::system("command -v tshark >/dev/null 2>&1") == 0;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// tshark's fields of every packet in `path`, "|" between them.
Result tshark_fields(const std::string& path, const std::vector<std::string>& fields,
                     const std::string& filter = {}) {
    std::vector<std::string> argv = {"/usr/bin/tshark",
                                     "-X",
                                     std::string("lua_script:") + DISSECTOR,
                                     "-r",
                                     path,
                                     "-T",
                                     "fields",
                                     "-E",
                                     "separator=|"};
    for (const auto& field : fields) {
        argv.push_back("-e");
        argv.push_back(field);
    }
    if (!filter.empty()) {
        argv.push_back("-Y");
        argv.push_back(filter);
    }
    return run(argv);
}

std::string pkt(std::string_view dest, std::string_view src, std::string_view category,
                std::string_view body = {}) {
    std::string out;
    wire::append_packet(out, dest, src, category, body);
    return out;
}

std::string expand(std::string fields, const std::string& bytes) {
    std::string pad;
    for (size_t i = bytes.size(); i > 0 && bytes[i - 1] == '\0' && pad.size() < 6; --i)
        pad += "00";
    for (auto [key, value] :
         {std::pair<std::string, std::string>{"{len}", std::to_string(bytes.size() - 6)},
          {"{pad}", pad}})
        if (size_t at = fields.find(key); at != std::string::npos)
            fields.replace(at, key.size(), value);
    return fields;
}

TEST(Dissector, decodes_each_kind_of_packet_and_flags_malformed_ones) {
    if (!have_tshark()) GTEST_SKIP() << "tshark is not installed (scripts/deps.sh installs it)";
    struct Case {
        std::string bytes;
        // length|dest|src|category|code|body|records|record data|padding,
        // with {len} for the bytes after the length field and {pad} for the
        // NULs at the end in hex
        std::string fields;
        bool malformed = false;
    };
    const std::string a = "101@h", b = "202@h";
    std::vector<Case> cases = {
        {pkt(b, a, "CMD", "upper text"), "{len}|202@h|101@h|CMD|7|upper text|||{pad}"},
        {pkt(a, b, "DONE", "TEXT"), "{len}|101@h|202@h|DONE|8|TEXT|||{pad}"},
        {pkt(a, b, "ERROR", "no such"), "{len}|101@h|202@h|ERROR|12|no such|||{pad}"},
        {pkt(a, b, "ACK"), "{len}|101@h|202@h|ACK|14||||{pad}"},
        {pkt(a, "dro", "QUERYP", "demo_server 5@h IDLE 5"),
         "{len}|101@h|dro|QUERYP|38|demo_server 5@h IDLE 5|||{pad}"},
        {pkt(b, a, "STATUS?"), "{len}|202@h|101@h|STATUS?|1||||{pad}"},
        {pkt(a, b, "SRVR_ERR", "exited with status 0"),
         "{len}|101@h|202@h|SRVR_ERR|13|exited with status 0|||{pad}"},
        // A packed stream: three records, one of them empty.
        {pkt(a, b, "DATA", "000003abc000000000005hello"),
         "{len}|101@h|202@h|DATA|11||3|abc,hello|{pad}"},
        // DATA outside a stream: plain text.
        {pkt(a, b, "DATA", "a line"), "{len}|101@h|202@h|DATA|11|a line|||{pad}"},
        // Malformed: an unknown category, a length that does not fit, a
        // length that is no number, a header of two words.
        {pkt(a, b, "BOGUS", "x"), "{len}|101@h|202@h|BOGUS||x|||{pad}", true},
        {"000099" + pkt(a, b, "CMD", "x").substr(6), "99|101@h|202@h|CMD|7|x|||{pad}", true},
        {"00x012101@h 202@", "||||||||", true},
        {"000010101@h 202@h", "10||||||||", true},
    };
    std::string path = "/tmp/zelm-dissector-" + std::to_string(::getpid()) + ".pcapng";
    {
        std::ofstream out(path, std::ios::binary);
        out << pcapng::file_header();
        for (const auto& c : cases)
            out << pcapng::packet_block(c.bytes, pcapng::now_ns());
    }
    Result r = tshark_fields(path, {"zelm.length", "zelm.dest", "zelm.src", "zelm.category",
                                    "zelm.category_code", "zelm.body", "zelm.records",
                                    "zelm.record.data", "zelm.padding"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), cases.size()) << r.out << r.err;
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(lines[i], expand(cases[i].fields, cases[i].bytes)) << "packet " << i + 1;

    Result flagged = tshark_fields(path, {"frame.number"}, "zelm.malformed");
    std::string expected;
    for (size_t i = 0; i < cases.size(); ++i)
        if (cases[i].malformed) expected += std::to_string(i + 1) + "\n";
    EXPECT_EQ(flagged.out, expected) << flagged.err;
    ::unlink(path.c_str());
}

} // namespace
} // namespace zelm::tools_test
