// Trace routing controls beyond the environment: tests and programs re-route MmrTrace at
// run time. Also the hook through which each build's DebugOutput feeds the capture seam.
#pragma once

namespace mmr::os {

// Routes MmrTrace: nullptr or "" discards, "stderr" writes to standard error, anything
// else is a file appended to. false when the file cannot be opened (traces are then
// discarded).
bool ConfigureTrace(const char* target);

// Routes MmrTrace as $MMR_TRACE says (read at the first trace otherwise).
bool ConfigureTraceFromEnvironment();

namespace detail {
// Hands a debugger-output text to the sink of SetDebugOutputSink, if one is set.
void CaptureDebugOutput(const char* text);
}  // namespace detail

}  // namespace mmr::os
