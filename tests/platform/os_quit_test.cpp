// The ending signals: the first one only asks to quit, a second one ends
// the process with the signal's default action; a signal the parent left
// ignored stays ignored; waits for child processes end. Each case runs in a
// child process of its own.
#include "platform/os.h"
#include "platform/spawn.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

struct os_quit_test : testing::TestWithParam<int> {
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(os_quit_test, the_first_signal_asks_to_quit_and_a_second_ends_the_process)
{
    int sig = GetParam();
    EXPECT_EXIT(
        {
            signal(sig, SIG_DFL);
            os_quit_signals_install();
            if (os_quit_requested()) _exit(2);
            raise(sig);
            if (!os_quit_requested()) _exit(3);
            raise(sig);
            _exit(4);
        },
        testing::KilledBySignal(sig), "");
}

TEST_P(os_quit_test, an_ignored_signal_stays_ignored)
{
    int sig = GetParam();
    EXPECT_EXIT(
        {
            signal(sig, SIG_IGN);
            os_quit_signals_install();
            raise(sig);
            _exit(os_quit_requested() ? 3 : 0);
        },
        testing::ExitedWithCode(0), "");
}

struct waiting_call {
    int sig, status;
};

// Starts a child that never ends, asks to quit and waits for the child.
void wait_for_endless_child(void *p)
{
    auto *c = static_cast<waiting_call *>(p);
    pid_t child = fork();
    if (child == 0) {
        for (;;) pause();
    }
    raise(c->sig);
    while (waitpid(child, &c->status, 0) < 0) {
    }
}

// 0 when the waits ended as they should.
int waits_end_at_the_signal(int sig)
{
    signal(sig, SIG_DFL);
    os_quit_signals_install();
    waiting_call c{sig, 0};
    os_run_ending_children_on_quit(wait_for_endless_child, &c);
    if (!WIFSIGNALED(c.status) || WTERMSIG(c.status) != SIGKILL) return 3;
    std::string out;
    return spawn_capture("/bin/sleep", {"1000"}, &out) == -1 ? 0 : 4;
}

// A call that waits for a process it started (as SDL's message box does)
// returns once an ending signal comes: the process is killed. So does a
// wait for a program's output.
TEST_P(os_quit_test, an_ending_signal_ends_the_waits_for_children)
{
    EXPECT_EXIT(_exit(waits_end_at_the_signal(GetParam())), testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(signals, os_quit_test, testing::Values(SIGTERM, SIGINT),
                         [](const testing::TestParamInfo<int> &info) {
                             return info.param == SIGTERM ? "term" : "int";
                         });

} // namespace
