// Host debugger output: the trace stands in for the debugger. Each text goes on a line of
// its own, marked as debugger output, so that it is neither glued to a program's own output
// nor taken for a trace text of ours; the text itself is as the caller gave it.
#include "platform/os/trace.h"
#include "platform/os/trace_config.h"

namespace mmr::os {

void DebugOutput(const char* text) {
    if (text == nullptr)
        return;
    MmrTrace("debugger output: %s\n", text);
    detail::CaptureDebugOutput(text);
}

}  // namespace mmr::os
