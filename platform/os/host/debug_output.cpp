// Host debugger output: standard error stands in for the debugger.
#include <cstdio>

#include "platform/os/trace.h"
#include "platform/os/trace_config.h"

namespace mmr::os {

void DebugOutput(const char* text) {
    if (text == nullptr)
        return;
    fputs(text, stderr);
    fflush(stderr);
    detail::CaptureDebugOutput(text);
}

}  // namespace mmr::os
