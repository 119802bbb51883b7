// Pacing between the renderer's two inputs: a sample that starts a second or more after the
// other stream's latest one waits in 50 ms steps, at most 10 of them. The sleep goes through
// a seam so that tests can count the steps without spending the time.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/com/wintypes.h"

namespace mmr::renderer {

constexpr int64_t kPacingLead = 10000000;  // one second in 100-ns units
constexpr int kPacingMaxRounds = 10;
constexpr uint32_t kPacingStepMs = 50;

// The start of one input's latest sample, or none. A sample may well start at 0 (the first
// one after a start or a seek does), so "none" is a state of its own and not the time 0:
// taking a first sample at 0 for none left the other input unpaced until a second came.
// Written by one streaming thread, read by the other; the time is read and written whole.
class LatestStart {
public:
    void Clear() { m_start.store(kNone, std::memory_order_relaxed); }
    void Set(int64_t start) { m_start.store(start, std::memory_order_relaxed); }
    // True with the time when a sample has been seen since the last Clear.
    bool Get(int64_t* start) const {
        *start = m_start.load(std::memory_order_relaxed);
        return *start != kNone;
    }
    bool Known() const { return m_start.load(std::memory_order_relaxed) != kNone; }

private:
    static constexpr int64_t kNone = INT64_MIN;
    std::atomic<int64_t> m_start{kNone};
};

// One pacing step: sleeps kPacingStepMs, or calls the test's sleep instead.
void PacingSleep();

// Test seam: `sleep` is called for every pacing step instead of sleeping (nullptr restores
// the real sleep); returns the previous one.
using PacingSleepFunction = void (*)(uint32_t ms);
PacingSleepFunction SetPacingSleepForTesting(PacingSleepFunction sleep);

}  // namespace mmr::renderer
