// The ending signals: the first one only asks to quit, a second one ends
// the process with the signal's default action; a signal the parent left
// ignored stays ignored. Each case runs in a child process of its own.
#include "platform/os.h"

#include <gtest/gtest.h>

#include <csignal>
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

INSTANTIATE_TEST_SUITE_P(signals, os_quit_test, testing::Values(SIGTERM, SIGINT),
                         [](const testing::TestParamInfo<int> &info) {
                             return info.param == SIGTERM ? "term" : "int";
                         });

} // namespace
