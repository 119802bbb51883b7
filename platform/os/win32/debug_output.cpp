// Windows debugger output: OutputDebugStringA.
#include <windows.h>

#include "platform/os/trace.h"
#include "platform/os/trace_config.h"

namespace mmr::os {

void DebugOutput(const char* text) {
    if (text == nullptr)
        return;
    OutputDebugStringA(text);
    detail::CaptureDebugOutput(text);
}

}  // namespace mmr::os
