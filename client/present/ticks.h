// Time as the presentation counts it: 100-ns ticks for media and wall time alike, and the
// source of wall time, which tests replace so that a clock runs without sleeping.
#pragma once

#include <cstdint>

namespace mmr::client::present {

using Ticks = int64_t;  // 100 ns, the unit of AV packet times
constexpr Ticks kTicksPerMs = 10'000;
constexpr Ticks kTicksPerSecond = 10'000'000;

class TimeSource {
public:
    virtual ~TimeSource() = default;
    // Monotonic; only differences mean anything.
    virtual Ticks Now() const = 0;
};

// The process's monotonic clock.
const TimeSource& SteadyTime();

}  // namespace mmr::client::present
