// When the play loop wakes: at the nearest of what it has to do, never before it.
#include <gtest/gtest.h>

#include "tools/mmr-play/play_wait.h"

namespace mmr::play {
namespace {

using namespace std::chrono_literals;

TEST(WakePlanTest, TheWaitEndsAtTheNearestTimeRoundedUpAndNoLaterThanTheLivenessCheck) {
    const auto now = WakePlan::Clock::now();
    const struct {
        std::vector<WakePlan::Clock::duration> times;  // from now
        long want_ms;
    } cases[] = {
        {{40ms, 7ms, 90ms}, 7},
        {{2500us}, 3},  // a step due in 2.5 ms is not done at 2 ms
        {{1us}, 1},     // nor at once: no waits of 0 ms before its time
        {{0ms, 5ms}, 0},
        {{-3ms}, 0},  // overdue: at once
        {{10s}, WakePlan::kLiveness.count()},
        {{}, WakePlan::kLiveness.count()},
    };
    for (const auto& c : cases) {
        WakePlan plan;
        for (auto t : c.times)
            plan.Add(now + t);
        EXPECT_EQ(plan.WaitMs(now), c.want_ms) << c.times.size() << " times, want " << c.want_ms;
    }
}

}  // namespace
}  // namespace mmr::play
