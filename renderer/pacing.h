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

// The starts of one input's first and latest samples since the last reset, or none. A
// sample may well start at 0 (the first one after a start or a seek does), so "none" is a
// state of its own and not the time 0. Written by the input's streaming thread, cleared by
// the control thread, read by the other input's thread; each time is read and written whole.
class LatestStart {
public:
    void Clear() {
        m_latest.store(kNone, std::memory_order_relaxed);
        m_first.store(kNone, std::memory_order_relaxed);
    }
    void Set(int64_t start) {
        if (m_first.load(std::memory_order_relaxed) == kNone)
            m_first.store(start, std::memory_order_relaxed);
        m_latest.store(start, std::memory_order_relaxed);
    }
    // True with the time when a sample has been seen since the last Clear.
    bool Get(int64_t* start) const { return Known(m_latest, start); }
    bool First(int64_t* start) const { return Known(m_first, start); }
    bool Known() const { return m_latest.load(std::memory_order_relaxed) != kNone; }

private:
    static constexpr int64_t kNone = INT64_MIN;
    static bool Known(const std::atomic<int64_t>& time, int64_t* start) {
        *start = time.load(std::memory_order_relaxed);
        return *start != kNone;
    }
    std::atomic<int64_t> m_latest{kNone};
    std::atomic<int64_t> m_first{kNone};
};

// The time a sample of one input is paced against, false when it does not wait at all: the
// other input's latest start. While the other input is still expected (connected, not
// ended) but has sent nothing since the reset, it is taken to be where this input began:
// a decoder that takes a while over its first picture must not let the whole sound go out
// ahead of it. The first sample of an input after a reset never waits.
bool PacingReference(const LatestStart& own, const LatestStart& other, bool otherExpected,
                     int64_t* reference);

// One pacing step: sleeps kPacingStepMs, or calls the test's sleep instead.
void PacingSleep();

// Test seam: `sleep` is called for every pacing step instead of sleeping (nullptr restores
// the real sleep); returns the previous one.
using PacingSleepFunction = void (*)(uint32_t ms);
PacingSleepFunction SetPacingSleepForTesting(PacingSleepFunction sleep);

}  // namespace mmr::renderer
