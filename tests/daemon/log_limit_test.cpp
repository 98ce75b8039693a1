// The limiter of peer-caused log lines against the daemon's code directly:
// the test drives the event loop and sets the limiter's clock, so that the
// periods pass when the test says. The daemon's standard error goes to a
// pipe that the test reads.
#include "log_limit.h"

#include <fcntl.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "event_loop.h"
#include "log.h"

namespace zelm::daemon {
namespace {

using namespace std::chrono_literals;

class LogLimit : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK), 0);
        saved_stderr_ = ::dup(STDERR_FILENO);
        ::dup2(pipe_[1], STDERR_FILENO);
    }
    void TearDown() override {
        Log::flush(10s);
        ::dup2(saved_stderr_, STDERR_FILENO);
        ::close(saved_stderr_);
        ::close(pipe_[0]);
        ::close(pipe_[1]);
    }

    // Three first lines a period, counts every 10 ms of the loop's time;
    // the lines' time is the test's.
    LogLimiter::Options options(size_t max_owners = 0) {
        LogLimiter::Options o;
        o.first_lines = 3;
        o.period = 10ms;
        o.max_owners = max_owners;
        o.others = "others";
        o.clock = [this] { return now_; };
        return o;
    }

    // The log lines written since the last call, without their time stamp.
    std::vector<std::string> lines() {
        Log::flush(10s);
        std::string text;
        char chunk[4096];
        for (ssize_t n; (n = ::read(pipe_[0], chunk, sizeof chunk)) > 0;)
            text.append(chunk, static_cast<size_t>(n));
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            out.push_back(line.substr(line.find("vldaemon: ") + 10));
        return out;
    }

    // Runs the loop until its next timer has run.
    void next_period() { loop_.run_once(-1); }

    using Lines = std::vector<std::string>;
    EventLoop loop_;
    EventLoop::Clock::time_point now_ = EventLoop::Clock::now();
    int pipe_[2] = {-1, -1};
    int saved_stderr_ = -1;
};

TEST_F(LogLimit, first_lines_then_a_count_each_period_until_a_quiet_one) {
    LogLimiter limiter(loop_, options());
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(limiter.allow("7@h", "forged source")) << i;
    EXPECT_EQ(loop_.pending_timers(), 0u); // lines within the limit arm nothing
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(limiter.allow("7@h", "forged source")) << i;
    EXPECT_EQ(loop_.pending_timers(), 1u);
    EXPECT_EQ(lines(), Lines{});
    next_period();
    EXPECT_EQ(lines(), Lines{"7@h: 5 more forged source lines suppressed"});
    // Still counting: the flood may go on.
    EXPECT_FALSE(limiter.allow("7@h", "forged source"));
    EXPECT_FALSE(limiter.allow("7@h", "forged source"));
    next_period();
    EXPECT_EQ(lines(), Lines{"7@h: 2 more forged source lines suppressed"});
    // A period with nothing suppressed ends the limit and the timer.
    next_period();
    EXPECT_EQ(lines(), Lines{});
    EXPECT_EQ(loop_.pending_timers(), 0u);
    EXPECT_TRUE(limiter.allow("7@h", "forged source"));
}

TEST_F(LogLimit, first_lines_come_again_once_their_period_has_passed) {
    LogLimiter limiter(loop_, options());
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(limiter.allow("7@h", "bad status word"));
    now_ += 10ms;
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(limiter.allow("7@h", "bad status word"));
    EXPECT_FALSE(limiter.allow("7@h", "bad status word"));
}

TEST_F(LogLimit, each_cause_and_owner_has_a_limit_of_its_own) {
    LogLimiter limiter(loop_, options());
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(limiter.allow("7@h", "dead address"));
    EXPECT_FALSE(limiter.allow("7@h", "dead address"));
    EXPECT_TRUE(limiter.allow("7@h", "bad status word"));
    EXPECT_TRUE(limiter.allow("8@h", "dead address"));
}

TEST_F(LogLimit, forget_writes_the_count_due_and_ends_the_limits) {
    LogLimiter limiter(loop_, options());
    for (int i = 0; i < 5; ++i)
        limiter.allow("7@h", "dead address");
    for (int i = 0; i < 4; ++i)
        limiter.allow("7@h", "exit notice");
    limiter.allow("8@h", "dead address");
    limiter.forget("7@h");
    EXPECT_EQ(lines(), (Lines{"7@h: 2 more dead address lines suppressed",
                              "7@h: 1 more exit notice lines suppressed"}));
    EXPECT_EQ(loop_.pending_timers(), 0u);
    // A new process at that address starts with first lines.
    EXPECT_TRUE(limiter.allow("7@h", "dead address"));
}

TEST_F(LogLimit, owners_past_the_bound_share_one_limit_until_others_lapse) {
    LogLimiter limiter(loop_, options(2));
    EXPECT_TRUE(limiter.allow("port: 192.0.2.1", "refused attach"));
    EXPECT_TRUE(limiter.allow("port: 192.0.2.2", "refused attach"));
    // The table is full: the next addresses count together.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(limiter.allow("port: 192.0.2.3", "refused attach"));
    EXPECT_FALSE(limiter.allow("port: 192.0.2.4", "refused attach"));
    next_period();
    EXPECT_EQ(lines(), Lines{"others: 1 more refused attach lines suppressed"});
    // Once the first two have lapsed, a newcomer has its own limit again.
    now_ += 10ms;
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(limiter.allow("port: 192.0.2.5", "refused attach"));
    EXPECT_FALSE(limiter.allow("port: 192.0.2.5", "refused attach"));
    limiter.forget("port: 192.0.2.5");
    EXPECT_EQ(lines(), Lines{"port: 192.0.2.5: 1 more refused attach lines suppressed"});
}

TEST_F(LogLimit, owner_text_is_escaped_in_the_count) {
    LogLimiter limiter(loop_, options());
    for (int i = 0; i < 4; ++i)
        limiter.allow("cluster: host evil\n00:00:00.000 vldaemon: forged", "host up");
    limiter.forget("cluster: host evil\n00:00:00.000 vldaemon: forged");
    EXPECT_EQ(lines(),
              Lines{"cluster: host evil\\x0a00:00:00.000 vldaemon: forged: 1 more host up lines "
                    "suppressed"});
}

} // namespace
} // namespace zelm::daemon
