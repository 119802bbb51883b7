// The one diagnostic trace function and the debugger output. MmrTrace discards by default;
// MMR_TRACE=stderr or MMR_TRACE=<file> routes it. Debugger output always goes out
// (OutputDebugStringA on Windows; stderr on the host) and can be captured by tests.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

// mingw checks formats against the printf its headers chose (the C99 one in our builds).
#ifdef __MINGW32__
#define MMR_PRINTF_FORMAT __MINGW_PRINTF_FORMAT
#else
#define MMR_PRINTF_FORMAT printf
#endif

namespace mmr::os {

void MmrTrace(const char* format, ...) __attribute__((format(MMR_PRINTF_FORMAT, 1, 2)));

void DebugOutput(const char* text);

// Test seam: every DebugOutput text also goes to `sink` while it is set (empty to clear).
void SetDebugOutputSink(std::function<void(const std::string&)> sink);

}  // namespace mmr::os

using mmr::os::MmrTrace;
