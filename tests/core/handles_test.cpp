// The handle table: allocation, lookups by address and program, resets and
// server identifications.
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "zelm.h"

namespace {

// ZelmMessage is a global table shared by every test here, because these tests run in the test
// process itself rather than in a child. SetUp zeroes the table and restores the default size,
// console channel and ZelmErrorNo. TearDown passes every string field of each entry to
// zelm_util_strcpy with nullptr.
class HandleTable : public ::testing::Test {
  protected:
    void SetUp() override {
        std::memset(ZelmMessage, 0, sizeof ZelmMessage);
        // zelm_num_chan with a count sets how many entries allocation may use; with -1 it only
        // reports that count.
        zelm_num_chan(ZELM_DEFAULT_ENTRIES);
        ZelmChanType = CHAN_CONSOLE;
        ZelmErrorNo = 0;
    }
    void TearDown() override {
        for (ZelmEntry& e : ZelmMessage) {
            for (char** s : {&e.address, &e.fromAddress, &e.lastText, &e.host, &e.program, &e.args,
                             &e.workDir})
                zelm_util_strcpy(s, nullptr);
        }
    }
    // add fills the slot it is given and sets its state itself, because the allocator hands out
    // the lowest free slot without marking it taken.
    static int add(int state, const char* address, const char* program = nullptr) {
        int h;
        EXPECT_EQ(zelmP_get_new_zelmHandle(&h), 1);
        ZelmMessage[h].entryState = state;
        zelm_util_strcpy(&ZelmMessage[h].address, address);
        zelm_util_strcpy(&ZelmMessage[h].program, program);
        return h;
    }
};

TEST_F(HandleTable, allocation_takes_lowest_free_and_reports_full_table) {
    // Slots come out in order, 0 then 1. After slot 0 is reset, it is the lowest free slot again.
    EXPECT_EQ(add(ENTRY_ACTIVE, "1@h"), 0);
    EXPECT_EQ(add(ENTRY_ACTIVE, "2@h"), 1);
    zelmP_deinit_entry(0);
    int h;
    EXPECT_EQ(zelmP_get_new_zelmHandle(&h), 1);
    EXPECT_EQ(h, 0); // not marked: handed out again until the caller fills it
    EXPECT_EQ(zelmP_get_new_zelmHandle(&h), 1);
    EXPECT_EQ(h, 0);
    // Disabled entries count as taken, so a table made entirely of disabled entries is full.
    for (int i = 0; i < ZELM_DEFAULT_ENTRIES; ++i)
        ZelmMessage[i].entryState = ENTRY_DISABLED;
    ZelmErrorNo = ZELM_E_DAEMON_GONE; // cleared first, then set
    EXPECT_EQ(zelmP_get_new_zelmHandle(&h), 0);
    EXPECT_EQ(h, -1);
    EXPECT_EQ(ZelmErrorNo, ZELM_E_TABLE_FULL);
    // The table only uses zelm_num_chan(-1) entries.
    EXPECT_EQ(ZelmMessage[ZELM_DEFAULT_ENTRIES].entryState, ENTRY_FREE);
}

// With a second argument of 1 the lookup only searches. The FREE entry at slot 0 is skipped even
// though its address matches, and the LOST one at slot 1 is returned. A miss returns -1 with
// ZELM_E_SOURCE, and a later hit clears ZelmErrorNo back to 0.
TEST_F(HandleTable, exact_lookup_skips_free_entries_and_reports_unknown_source) {
    add(ENTRY_FREE, "9@h");
    int lost = add(ENTRY_LOST, "9@h");
    EXPECT_EQ(zelmP_find_entry_exact("9@h", 1), lost);
    EXPECT_EQ(zelmP_find_entry_exact("8@h", 1), -1);
    EXPECT_EQ(ZelmErrorNo, ZELM_E_SOURCE);
    EXPECT_EQ(zelmP_find_entry_exact("9@h", 1), lost);
    EXPECT_EQ(ZelmErrorNo, 0);
}

// With a second argument of 0, a miss creates an ACTIVE entry with both streams IDLE and the given
// address, and a second lookup finds that same entry. On the pipe channel the address "dro" also
// gets the program name "dro"; on the console it gets no program.
TEST_F(HandleTable, open_lookup_makes_an_active_entry_for_an_unknown_source) {
    int h = zelmP_find_entry_exact("12@far", 0);
    ASSERT_GE(h, 0);
    const ZelmEntry& e = ZelmMessage[h];
    EXPECT_EQ(e.entryState, ENTRY_ACTIVE);
    EXPECT_STREQ(e.address, "12@far");
    EXPECT_EQ(e.program, nullptr); // no daemon to name it on the console
    EXPECT_EQ(e.sendState, STREAM_IDLE);
    EXPECT_EQ(e.recvState, STREAM_IDLE);
    EXPECT_EQ(zelmP_find_entry_exact("12@far", 0), h); // found, not made again

    ZelmChanType = CHAN_PIPE;
    int dro = zelmP_find_entry_exact("dro", 0);
    ASSERT_GE(dro, 0);
    EXPECT_STREQ(ZelmMessage[dro].program, "dro");
}

// Once every slot is active, the open lookup cannot create an entry, so it returns -1 and sets
// ZELM_E_TABLE_FULL.
TEST_F(HandleTable, open_lookup_in_a_full_table_fails) {
    for (int i = 0; i < ZELM_DEFAULT_ENTRIES; ++i)
        add(ENTRY_ACTIVE, "x@h");
    EXPECT_EQ(zelmP_find_entry_exact("new@h", 0), -1);
    EXPECT_EQ(ZelmErrorNo, ZELM_E_TABLE_FULL);
}

TEST_F(HandleTable, handle_queries_see_only_active_and_lost_entries) {
    struct {
        int state;
        bool found;
    } cases[] = {{ENTRY_ACTIVE, true},
                 {ENTRY_LOST, true},
                 {ENTRY_DISABLED, false},
                 {ENTRY_INVOKING, false},
                 {ENTRY_FREE, false}};
    // SetUp and TearDown are called by hand so that every state starts from an empty table. The
    // fixture still runs its own pair once around the whole test.
    for (auto c : cases) {
        SetUp();
        int h = add(c.state, "3@h", "server");
        int by_address = -1, by_name = -1;
        // The error code is set to an unrelated value to show that a lookup, hit or miss, never
        // touches ZelmErrorNo. On a miss the output handle is set to -1.
        ZelmErrorNo = ZELM_E_TOO_LONG; // lookups leave it as it is
        EXPECT_EQ(zelm_query_zelm_handle(&by_address, "3@h"), c.found ? 1 : 0) << c.state;
        EXPECT_EQ(zelm_query_zelm_handle_byname(&by_name, "server"), c.found ? 1 : 0) << c.state;
        EXPECT_EQ(by_address, c.found ? h : -1);
        EXPECT_EQ(by_name, c.found ? h : -1);
        EXPECT_EQ(ZelmErrorNo, ZELM_E_TOO_LONG);
        TearDown();
    }
}

// zelm_deinit_entry marks the entry FREE and clears its flags, stream state and last category, but
// the program string stays. The by-name lookup skips FREE entries, so "tool" is no longer found.
// Handles -1 and the table size return 0 without setting ZelmErrorNo.
TEST_F(HandleTable, reset_keeps_strings_and_frees_the_slot) {
    int h = add(ENTRY_ACTIVE, "4@h", "tool");
    ZelmMessage[h].fReinvoke = 1;
    ZelmMessage[h].sendState = STREAM_DATA;
    ZelmMessage[h].lastCategory = ZELM_DONE;
    EXPECT_EQ(zelm_deinit_entry(h), 1);
    EXPECT_EQ(ZelmMessage[h].entryState, ENTRY_FREE);
    EXPECT_EQ(ZelmMessage[h].fReinvoke, 0);
    EXPECT_EQ(ZelmMessage[h].sendState, STREAM_CLOSED);
    EXPECT_EQ(ZelmMessage[h].lastCategory, 0);
    EXPECT_STREQ(ZelmMessage[h].program, "tool");
    int found = -1;
    EXPECT_EQ(zelm_query_zelm_handle_byname(&found, "tool"), 0);
    EXPECT_EQ(zelm_deinit_entry(-1), 0);
    EXPECT_EQ(zelm_deinit_entry(ZELM_DEFAULT_ENTRIES), 0);
    EXPECT_EQ(ZelmErrorNo, 0);
}

TEST_F(HandleTable, handle_address_and_child_flag) {
    int parent = add(ENTRY_ACTIVE, "1@h", "parent");
    int child = add(ENTRY_ACTIVE, "2@h", "child");
    char *program = nullptr, *address = nullptr;
    // On success the outputs are the entry's own string pointers, not copies.
    EXPECT_EQ(zelm_query_handle_address(child, &program, &address), 1);
    EXPECT_EQ(program, ZelmMessage[child].program); // the entry's own strings
    EXPECT_EQ(address, ZelmMessage[child].address);
    // Handle 5 is within the table but free, so it is rejected just like the two handles outside
    // the table, each with ZELM_E_HANDLE.
    for (int bad : {-1, 5, ZELM_DEFAULT_ENTRIES}) {
        ZelmErrorNo = 0;
        EXPECT_EQ(zelm_query_handle_address(bad, &program, &address), 0) << bad;
        EXPECT_EQ(ZelmErrorNo, ZELM_E_HANDLE);
    }
    // The flag is kept on the second entry but not on the first, and the handle equal to the table
    // size is ignored.
    zelm_set_fMyChild(parent, 1);
    zelm_set_fMyChild(child, 1);
    zelm_set_fMyChild(ZELM_DEFAULT_ENTRIES, 1);
    EXPECT_EQ(ZelmMessage[parent].fMyChild, 0);
    EXPECT_EQ(ZelmMessage[child].fMyChild, 1);
}

// A server address is '!' followed by a letter and a process address. The letters g, s, k, h and d
// give kinds 1 to 5 and z gives 0, and real becomes the entry whose address is the remainder. A
// plain process entry is its own real entry, with kind 0.
TEST_F(HandleTable, server_identification_resolves_the_process_entry) {
    int process = add(ENTRY_ACTIVE, "5@h");
    struct {
        const char* address;
        int kind;
    } kinds[] = {{"!g5@h", 1}, {"!s5@h", 2}, {"!k5@h", 3},
                 {"!h5@h", 4}, {"!d5@h", 5}, {"!z5@h", 0}};
    for (auto k : kinds) {
        int server = add(ENTRY_ACTIVE, k.address);
        int real = -1, kind = -1;
        EXPECT_EQ(zelm_get_identification(server, &real, &kind), 1) << k.address;
        EXPECT_EQ(real, process);
        EXPECT_EQ(kind, k.kind);
        // The server entry is freed so that each loop pass checks exactly one server entry beside
        // the process entry.
        zelmP_deinit_entry(server);
    }
    int real = -1, kind = -1;
    EXPECT_EQ(zelm_get_identification(process, &real, &kind), 1);
    EXPECT_EQ(real, process);
    EXPECT_EQ(kind, 0);

    // No entry has the address 6@h, so the lookup fails with ZELM_E_HANDLE. The kind has already
    // been written as 1 by then.
    int orphan = add(ENTRY_ACTIVE, "!g6@h");
    EXPECT_EQ(zelm_get_identification(orphan, &real, &kind), 0);
    EXPECT_EQ(ZelmErrorNo, ZELM_E_HANDLE);
    EXPECT_EQ(kind, 1);
    ZelmErrorNo = 0;
    EXPECT_EQ(zelm_get_identification(30, &real, &kind), 0); // free entry
    EXPECT_EQ(ZelmErrorNo, ZELM_E_HANDLE);
}

// Extensions are dropped on both sides before comparing: the entry's "tool.exe" matches both
// "tool" and "tool.bin". The dot in "dir.d" is in a directory name, not the last component, so it
// is not taken as an extension. The address must match as well, and a null program gives -1.
TEST_F(HandleTable, connected_compares_program_without_extension) {
    int h = add(ENTRY_ACTIVE, "7@h", "dir.d/tool.exe");
    EXPECT_EQ(zelmP_is_connected("dir.d/tool", "7@h"), h);
    EXPECT_EQ(zelmP_is_connected("dir.d/tool.bin", "7@h"), h);
    EXPECT_EQ(zelmP_is_connected("dir.d/tool", "8@h"), -1);
    EXPECT_EQ(zelmP_is_connected("other", "7@h"), -1);
    EXPECT_EQ(zelmP_is_connected(nullptr, "7@h"), -1);
}

// If ZelmErrorNo already holds ZELM_E_DAEMON_GONE, disconnect returns 0 and leaves the entry
// ACTIVE. Otherwise it clears the error, frees the entry and records ZELM_DETACH as the last
// category.
TEST_F(HandleTable, disconnect_frees_entry_unless_daemon_is_gone) {
    int h = add(ENTRY_ACTIVE, "7@h");
    ZelmErrorNo = ZELM_E_DAEMON_GONE;
    EXPECT_EQ(zelmP_disconnect_process(h), 0);
    EXPECT_EQ(ZelmMessage[h].entryState, ENTRY_ACTIVE);
    ZelmErrorNo = ZELM_E_TOO_LONG;
    EXPECT_EQ(zelmP_disconnect_process(h), 1);
    EXPECT_EQ(ZelmErrorNo, 0);
    EXPECT_EQ(ZelmMessage[h].entryState, ENTRY_FREE);
    EXPECT_EQ(ZelmMessage[h].lastCategory, ZELM_DETACH);
    EXPECT_EQ(zelmP_disconnect_process(-3), 0); // never writes outside the table
    EXPECT_EQ(ZelmErrorNo, ZELM_E_HANDLE);
}

// A valid handle gets the flag. A handle equal to the table size is rejected with ZELM_E_HANDLE.
TEST_F(HandleTable, immediate_intr_kill_mode_checks_the_handle) {
    int h = add(ENTRY_ACTIVE, "7@h");
    EXPECT_EQ(zelm_set_immediate_intr_kill_mode(h, 1), 1);
    EXPECT_EQ(ZelmMessage[h].fImmediateIntrKill, 1);
    EXPECT_EQ(zelm_set_immediate_intr_kill_mode(ZELM_DEFAULT_ENTRIES, 1), 0);
    EXPECT_EQ(ZelmErrorNo, ZELM_E_HANDLE);
}

} // namespace
