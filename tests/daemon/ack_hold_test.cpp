// The ACK of an open CMD waits for the server's next packet so that both
// reach the client together. Whatever ends the wait, the client must get the
// ACK exactly once and before anything the server sent after it. The hold is
// set long (1 s) so that each case ends it by the event under test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon_harness.h"

namespace zelm::daemon_test {
namespace {

struct Step {
    enum Kind { client_cmd, server_sends, server_closes } kind;
    std::string category, body;
};

struct AckHoldCase {
    const char* name;
    std::vector<Step> steps;
    // What the client reads, in order: category and body (SRVR_ERR: any body).
    std::vector<std::pair<std::string, std::string>> client_reads;
};

const AckHoldCase kCases[] = {
    {"answer_follows",
     {{Step::client_cmd, "CMD", "x"},
      {Step::server_sends, "ACK", ""},
      {Step::server_sends, "DONE", "ok"}},
     {{"ACK", ""}, {"DONE", "ok"}}},
    {"data_before_the_answer",
     {{Step::client_cmd, "CMD", "x"},
      {Step::server_sends, "ACK", ""},
      {Step::server_sends, "DATA", "progress"},
      {Step::server_sends, "ERROR", "no"}},
     {{"ACK", ""}, {"DATA", "progress"}, {"ERROR", "no"}}},
    {"two_requests_in_flight",
     {{Step::client_cmd, "CMD", "1"},
      {Step::client_cmd, "CMD", "2"},
      {Step::server_sends, "ACK", ""},
      {Step::server_sends, "ACK", ""},
      {Step::server_sends, "DONE", "1"},
      {Step::server_sends, "DONE", "2"}},
     {{"ACK", ""}, {"ACK", ""}, {"DONE", "1"}, {"DONE", "2"}}},
    {"server_ends_before_answering",
     {{Step::client_cmd, "CMD", "x"},
      {Step::server_sends, "ACK", ""},
      {Step::server_closes, "", ""}},
     {{"ACK", ""}, {"SRVR_ERR", ""}}},
    {"nothing_follows", // the end of the hold passes it on
     {{Step::client_cmd, "CMD", "x"}, {Step::server_sends, "ACK", ""}},
     {{"ACK", ""}}},
};

class DaemonAckHold : public testing::TestWithParam<AckHoldCase> {};

TEST_P(DaemonAckHold, ack_reaches_the_client_once_and_first) {
    const AckHoldCase& c = GetParam();
    Daemon d({"--ack-hold", "1000000"});
    Link& client = d.session();
    auto server = d.invoke_peer(client);
    ASSERT_TRUE(server);
    for (const Step& step : c.steps) {
        switch (step.kind) {
        case Step::client_cmd: {
            std::string cmd = packet(server->address, client.address, step.category, step.body);
            client.send(cmd);
            ASSERT_EQ(server->read_packet(), cmd);
            break;
        }
        case Step::server_sends:
            server->send_packet(client.address, step.category, step.body);
            break;
        case Step::server_closes:
            server->close();
            break;
        }
    }
    for (const auto& [category, body] : c.client_reads) {
        auto got = client.read_packet();
        ASSERT_TRUE(got) << "no " << category;
        if (category == "SRVR_ERR")
            EXPECT_NE(got->find(" " + server->address + " SRVR_ERR "), std::string::npos) << *got;
        else
            EXPECT_EQ(*got, packet(client.address, server->address, category, body));
    }
    // Nothing else: a probe from the server is the next packet.
    if (c.steps.back().kind != Step::server_closes) {
        server->send_packet(client.address, "DATA", "probe");
        EXPECT_EQ(client.read_packet(), packet(client.address, server->address, "DATA", "probe"));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DaemonAckHold, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace zelm::daemon_test
