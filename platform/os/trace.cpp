// MmrTrace routing and the debugger-output capture seam, shared by both builds.
#include "platform/os/trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/os/trace_config.h"

namespace mmr::os {
namespace {

struct TraceState {
    std::mutex lock;
    bool configured = false;  // guarded by lock
    FILE* out = nullptr;      // guarded by lock; nullptr discards
    bool owns_file = false;   // guarded by lock
};

TraceState& State() {
    static TraceState* state = new TraceState;  // never destroyed: traces may run at exit
    return *state;
}

// Needs s.lock held. stderr is routed with owns_file false, so it is dropped here but not closed.
void CloseLocked(TraceState& s) {
    if (s.owns_file && s.out != nullptr)
        fclose(s.out);
    s.out = nullptr;
    s.owns_file = false;
}

bool ConfigureLocked(TraceState& s, const char* target) {
    CloseLocked(s);
    // Set before the target is opened, so a failed open still counts as configured: later traces
    // are discarded and do not retry the environment.
    s.configured = true;
    if (target == nullptr || target[0] == '\0')
        return true;
    if (std::strcmp(target, "stderr") == 0) {
        s.out = stderr;
        return true;
    }
    s.out = fopen(target, "a");
    if (s.out == nullptr)
        return false;
    s.owns_file = true;
    return true;
}

// Separate from TraceState's lock, so a sink may call MmrTrace while this one is held.
std::mutex& SinkLock() {
    static std::mutex* m = new std::mutex;
    return *m;
}
std::function<void(const std::string&)>& Sink() {  // guarded by SinkLock()
    static auto* sink = new std::function<void(const std::string&)>;
    return *sink;
}

}  // namespace

bool ConfigureTrace(const char* target) {
    TraceState& s = State();
    std::lock_guard<std::mutex> g(s.lock);
    return ConfigureLocked(s, target);
}

bool ConfigureTraceFromEnvironment() {
    return ConfigureTrace(std::getenv("MMR_TRACE"));
}

void MmrTrace(const char* format, ...) {
    TraceState& s = State();
    // Held until the flush, so traces from several threads do not mix and the file cannot be
    // closed during a write.
    std::lock_guard<std::mutex> g(s.lock);
    // A ConfigureTrace call made before the first trace wins, because the environment is then not
    // consulted here.
    if (!s.configured)
        ConfigureLocked(s, std::getenv("MMR_TRACE"));
    if (s.out == nullptr)
        return;
    char small[512];
    va_list args;
    va_start(args, format);
    // n is the full length without the terminator, even when the text was cut off. 511 still fits
    // in small; 512 takes the other branch with a buffer of 513.
    int n = vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0)
        return;
    if (static_cast<size_t>(n) < sizeof small) {
        fwrite(small, 1, static_cast<size_t>(n), s.out);
    } else {
        std::vector<char> big(static_cast<size_t>(n) + 1);
        // The first vsnprintf used up args, so the list must be started again for the second pass.
        va_start(args, format);
        vsnprintf(big.data(), big.size(), format, args);
        va_end(args);
        fwrite(big.data(), 1, static_cast<size_t>(n), s.out);
    }
    // Pushes each trace out of the stdio buffer at once, so it is not lost if the process dies.
    fflush(s.out);
}

void SetDebugOutputSink(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::mutex> g(SinkLock());
    Sink() = std::move(sink);
}

namespace detail {
void CaptureDebugOutput(const char* text) {
    // The sink runs under this lock, which is not recursive, so it must not call DebugOutput or
    // SetDebugOutputSink itself.
    std::lock_guard<std::mutex> g(SinkLock());
    if (Sink())
        Sink()(text);
}
}  // namespace detail

}  // namespace mmr::os
