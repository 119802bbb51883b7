// The one diagnostic trace function and the debugger output. MmrTrace discards by default;
// MMR_TRACE=stderr or MMR_TRACE=<file> routes it. Debugger output always goes out
// (OutputDebugStringA on Windows; stderr on the host) and can be captured by tests.
#pragma once

#include <functional>
#include <string>

namespace mmr::os {

void MmrTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

void DebugOutput(const char* text);

// Test seam: every DebugOutput text also goes to `sink` while it is set (empty to clear).
void SetDebugOutputSink(std::function<void(const std::string&)> sink);

}  // namespace mmr::os

using mmr::os::MmrTrace;
