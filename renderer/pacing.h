// Pacing between the renderer's two inputs: a sample that starts a second or more after the
// other stream's latest one waits in 50 ms steps, at most 10 of them. The sleep goes through
// a seam so that tests can count the steps without spending the time.
#pragma once

#include <cstdint>

#include "platform/com/wintypes.h"

namespace mmr::renderer {

constexpr int64_t kPacingLead = 10000000;  // one second in 100-ns units
constexpr int kPacingMaxRounds = 10;
constexpr uint32_t kPacingStepMs = 50;

// One pacing step: sleeps kPacingStepMs, or calls the test's sleep instead.
void PacingSleep();

// Test seam: `sleep` is called for every pacing step instead of sleeping (nullptr restores
// the real sleep); returns the previous one.
using PacingSleepFunction = void (*)(uint32_t ms);
PacingSleepFunction SetPacingSleepForTesting(PacingSleepFunction sleep);

}  // namespace mmr::renderer
