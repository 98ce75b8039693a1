// The daemon link in a process without a daemon (the console channel).
#include <gtest/gtest.h>

#include "support/in_child.h"
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "zelm.h"

namespace {

// With no arguments zelm_init picks the console channel, so each daemon command returns 0 and
// leaves its reason in ZelmErrorNo: ZELM_E_NOT_ATTACHED for a sent command and
// ZELM_E_NOT_STANDALONE for the process query. A channel mode of 3 is not kept either, and the
// mode still reads back 0.
TEST(NoDaemon, daemon_commands_fail_without_sending) {
    // Every body runs in a fresh child process, because zelm_init sets process-wide state that a
    // later test must not inherit.
    EXPECT_IN_CHILD({
        int argc = 0, handle;
        CHILD_EQ(zelm_init(&argc, nullptr, &handle), 1);
        CHILD_EQ(zelm_chan_type(), CHAN_CONSOLE);
        CHILD_EQ(zelm_send_dro_cmd("anything"), 0);
        CHILD_EQ(ZelmErrorNo, ZELM_E_NOT_ATTACHED);
        CHILD_EQ(zelm_set_chan_mode(3), 0);
        CHILD_EQ(zelm_get_chan_mode(), 0);
        char* result = nullptr;
        CHILD_EQ(zelm_query_pg_process(&result), 0);
        CHILD_EQ(ZelmErrorNo, ZELM_E_NOT_STANDALONE);
    });
}

// OKT_TRACE is cleared before zelm_init because the trace switch is read only at start-up. The
// setenv afterwards must not turn tracing on, and both sends still return 1.
TEST(NoDaemon, trace_switch_is_decided_once) {
    EXPECT_IN_CHILD({
        unsetenv("OKT_TRACE");
        int argc = 0, handle;
        CHILD_EQ(zelm_init(&argc, nullptr, &handle), 1);
        CHILD_EQ(zelm_send_trace_msg("off"), 1);
        // Set later, it changes nothing in this process: nothing is sent
        // (the console channel would show the packet on standard output).
        setenv("OKT_TRACE", "1", 1);
        CHILD_EQ(zelm_send_trace_msg("still off"), 1);
    });
}

// -dro_parentname without -dro_parentid is enough for zelm_is_child_of_daemon to return 1, and the
// parent id then comes back as an empty string. Status names match case-sensitively: "BUSY" gives
// ZELM_STATUS_BUSY, while "busy" makes the lookup return 0.
TEST(NoDaemon, own_address_and_parent_info) {
    // The own address is built from the decimal pid, an '@' and gethostname, the same form a
    // parent address takes.
    EXPECT_IN_CHILD({
        char prog[] = "prog", opt[] = "-dro_parentname", name[] = "boss";
        char* argv[] = {prog, opt, name, nullptr};
        int argc = 3, handle;
        CHILD_EQ(zelm_init(&argc, argv, &handle), 1);
        char own[300], parent_name[64], parent_id[64];
        CHILD_EQ(zelm_query_own_address(own), 1);
        char host[256] = {};
        gethostname(host, sizeof host - 1);
        CHILD_EQ(std::string(own), std::to_string(getpid()) + "@" + host);
        CHILD_EQ(zelm_is_child_of_daemon(), 1);
        CHILD_EQ(zelm_get_parent_info(parent_name, parent_id), 1);
        CHILD_EQ(std::string(parent_name), std::string("boss"));
        CHILD_EQ(std::string(parent_id), std::string(""));
        int status = 0;
        CHILD_EQ(zelm_util_status_string_to_code("BUSY", &status), 1);
        CHILD_EQ(status, ZELM_STATUS_BUSY);
        CHILD_EQ(zelm_util_status_string_to_code("busy", &status), 0);
    });
}

} // namespace
