#include "renderer/pacing.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace mmr::renderer {
namespace {

std::atomic<PacingSleepFunction> g_sleep{nullptr};

}  // namespace

void PacingSleep() {
    // Loaded once, so a swap between the test and the call cannot make it null.
    PacingSleepFunction sleep = g_sleep.load(std::memory_order_acquire);
    if (sleep != nullptr)
        sleep(kPacingStepMs);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(kPacingStepMs));
}

bool PacingReference(const LatestStart& own, const LatestStart& other, bool otherExpected,
                     int64_t* reference) {
    if (!own.Known())
        return false;
    if (other.Get(reference))
        return true;
    return otherExpected && own.First(reference);
}

PacingSleepFunction SetPacingSleepForTesting(PacingSleepFunction sleep) {
    return g_sleep.exchange(sleep, std::memory_order_acq_rel);
}

}  // namespace mmr::renderer
