/*
 * Turns the nearest time collected into a wait capped at the liveness interval, 0 once that time
 * has come.
 */
#include "tools/mmr-play/play_wait.h"

#include <algorithm>

namespace mmr::play {

long WakePlan::WaitMs(Clock::time_point now) const {
    if (!nearest_)
        return static_cast<long>(kLiveness.count());
    if (*nearest_ <= now)
        return 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*nearest_ - now);
    return static_cast<long>(std::min(left, kLiveness).count());
}

}  // namespace mmr::play
