/*
 * Supplies monotonic time in 100-ns ticks from the standard steady clock, through one shared
 * object.
 */
#include "client/present/ticks.h"

#include <chrono>

namespace mmr::client::present {
namespace {

class Steady final : public TimeSource {
public:
    Ticks Now() const override {
        using namespace std::chrono;
        // The cast truncates: 1,999 ns gives 19 ticks.
        return duration_cast<duration<int64_t, std::ratio<1, kTicksPerSecond>>>(
                   steady_clock::now().time_since_epoch())
            .count();
    }
};

}  // namespace

const TimeSource& SteadyTime() {
    static const Steady steady;
    return steady;
}

}  // namespace mmr::client::present
