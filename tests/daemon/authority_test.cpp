// Who may stop whom: KILL passes only from the target's invoker, INTR only
// from the invoker or across a CMD that is open between the two (either
// way). Everything else is answered to the sender (SRVR_ERR for KILL, so that
// a kill that waits for the notice ends; NAK for INTR), logged, and never
// reaches the target.
#include <gtest/gtest.h>

#include "daemon_harness.h"

namespace zelm::daemon_test {
namespace {

enum Who { kInvoker, kChild, kSibling, kNobody };

struct SignalCase {
    const char* name;
    Who from, to;
    const char* category;
    Who cmd_from;  // who sent the other a CMD first, or kNobody
    bool answered; // and that CMD was answered with DONE
    bool passes;
};

const SignalCase kCases[] = {
    {"invoker kills its child", kInvoker, kChild, "KILL", kNobody, false, true},
    {"invoker interrupts its child", kInvoker, kChild, "INTR", kNobody, false, true},
    {"sibling may not kill", kSibling, kChild, "KILL", kNobody, false, false},
    {"sibling may not interrupt", kSibling, kChild, "INTR", kNobody, false, false},
    {"child may not kill its invoker", kChild, kInvoker, "KILL", kNobody, false, false},
    {"client interrupts the request it sent", kSibling, kChild, "INTR", kSibling, false, true},
    {"server interrupts the client waiting for it", kChild, kSibling, "INTR", kSibling, false,
     true},
    {"no interrupt once the CMD is answered", kSibling, kChild, "INTR", kSibling, true, false},
    {"an open CMD does not allow KILL", kSibling, kChild, "KILL", kSibling, false, false},
};

TEST(DaemonAuthority, kill_and_intr_pass_only_from_the_invoker_or_across_an_open_cmd) {
    Daemon d;
    Link& a = d.session();
    auto b = d.invoke_peer(a); // a invoked b and c
    auto c = d.invoke_peer(a);
    ASSERT_TRUE(b && c);
    Link* links[] = {&a, b.get(), c.get()};
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.name);
        Link& from = *links[k.from];
        Link& to = *links[k.to];
        if (k.cmd_from != kNobody) {
            Link& client = *links[k.cmd_from];
            Link& server = &client == &from ? to : from;
            std::string cmd = packet(server.address, client.address, "CMD", "work");
            client.send(cmd);
            ASSERT_EQ(server.read_packet(), cmd);
            if (k.answered) {
                std::string done = packet(client.address, server.address, "DONE", "ok");
                server.send(done);
                ASSERT_EQ(client.read_packet(), done);
            }
        }
        std::string signal = packet(to.address, from.address, k.category, "stop");
        from.send(signal);
        if (k.passes) {
            EXPECT_EQ(to.read_packet(), signal);
        } else {
            std::string answer =
                std::string(k.category) == "KILL"
                    ? packet(from.address, to.address, "NAK",
                             "KILL refused: only the invoker of " + to.address + " may end it")
                    : packet(from.address, to.address, "NAK",
                             "INTR refused: neither the invoker of " + to.address +
                                 " nor in a CMD exchange with it");
            EXPECT_EQ(from.read_packet(), answer);
            EXPECT_TRUE(d.wait_log("refused " + std::string(k.category) + " from " + from.address +
                                   " to " + to.address));
            // The target got nothing: the next packet it reads is this one.
            std::string probe = packet(to.address, from.address, "DATA", "probe");
            from.send(probe);
            EXPECT_EQ(to.read_packet(), probe);
        }
        // Close the CMD left open, so that the next case starts clean.
        if (k.cmd_from != kNobody && !k.answered) {
            Link& client = *links[k.cmd_from];
            Link& server = &client == &from ? to : from;
            std::string done = packet(client.address, server.address, "DONE", "ok");
            server.send(done);
            ASSERT_EQ(client.read_packet(), done);
        }
    }
}

TEST(DaemonAuthority, program_outside_the_family_is_signalled_only_for_its_invoker) {
    Daemon d;
    Link& a = d.session();
    auto b = d.invoke_peer(a);
    ASSERT_TRUE(b);
    a.send_packet("dro", "INVOKER", d.work_dir() + " cat");
    auto accept = a.read_packet();
    ASSERT_TRUE(accept) << d.log();
    std::string cat = accept->substr(accept->find(" ACCEPT ") + 8);
    cat = cat.substr(0, cat.find('\0'));
    for (const char* category : {"KILL", "INTR"}) {
        SCOPED_TRACE(category);
        b->send(packet(cat, b->address, category));
        auto answer = b->read_packet();
        ASSERT_TRUE(answer);
        EXPECT_NE(answer->find(std::string(category) + " refused"), std::string::npos) << *answer;
    }
    // cat still runs and echoes; its invoker may end it.
    a.send(packet(cat, a.address, "DATA", "alive"));
    EXPECT_EQ(a.read_packet(), packet(a.address, cat, "DATA", "alive"));
    a.send(packet(cat, a.address, "KILL"));
    EXPECT_EQ(a.read_packet(), packet(a.address, cat, "SRVR_ERR", "killed by signal 15 (TERM)"));
}

} // namespace
} // namespace zelm::daemon_test
