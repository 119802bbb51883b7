// mmr-rdp-bridge: run from an xrdp session's start script. Owns the session's MMRVDX
// channel and serves the session's channel endpoint (and, for the Windows build under wine,
// a loopback TCP endpoint) over it. Exit 0 on SIGINT/SIGTERM, 2 for bad options.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "rdp/bridge/bridge.h"

namespace {

// A signal handler gets no context argument, so it reaches the bridge through this pointer. It is
// null except around Run(), and main sets and clears it.
mmr::rdp::Bridge* g_bridge = nullptr;

// Where the session's players look for the channel endpoint, by the same rule as the host
// build's session adapter (platform/os/host/session.cpp): the bridge is installed on its own.
std::string SessionChannelDirectory() {
    const char* dir = std::getenv("MMR_CHANNEL_DIR");
    // A variable that is set but empty counts as unset, and the next choice is tried.
    if (dir != nullptr && dir[0] != '\0')
        return dir;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] != '\0')
        return std::string(runtime) + "/mmr";
    // The user id keeps the directories of different users apart: uid 1000 gets /tmp/mmr-1000.
    return "/tmp/mmr-" + std::to_string(static_cast<unsigned long>(geteuid()));
}

void OnSignal(int) {
    if (g_bridge != nullptr)
        g_bridge->Stop();
}

const char kUsage[] =
    "usage: mmr-rdp-bridge [options]\n"
    "Carries the session's server connections over the RDP channel MMRVDX (xrdp).\n"
    "  --channel-dir DIR   listen on DIR/MMRVDX (default: the session's channel directory)\n"
    "  --tcp-port N        also listen on 127.0.0.1:N for the wtsapi32 shim (0: any port)\n"
    "  --port-file FILE    write the TCP endpoint (127.0.0.1:PORT) to FILE once listening\n"
    "  --queue-limit BYTES what one connection may have on its way to the client (4 MiB)\n"
    "  --stall-ms MS       a full queue held this long is a stalled client (8000)\n";

// Accepts text only if strtoll consumes it all and the value lies in 0..max. "12x" stops at the x,
// and "" leaves end at text; both fail. *out is written on success only.
bool Number(const char* text, long long max, long long* out) {
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old error would make
    // a good number look bad.
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 0 || v > max)
        return false;
    *out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    mmr::rdp::BridgeConfig config;
    config.channel_dir = SessionChannelDirectory();
    std::string port_file;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // Every option but help takes a value, so a last argument without one is refused whatever
        // its name.
        if (i + 1 >= argc) {
            std::fprintf(stderr, "mmr-rdp-bridge: %s: unknown or missing its value\n%s", a.c_str(),
                         kUsage);
            return 2;
        }
        const char* v = argv[++i];
        long long n = 0;
        if (a == "--channel-dir") {
            config.channel_dir = v;
        } else if (a == "--port-file") {
            port_file = v;
        } else if (a == "--tcp-port" && Number(v, 65535, &n)) {
            // A value that fails its check falls through the chain to the final else, just like an
            // unknown name. So --tcp-port 70000 ends as a bad option with exit 2.
            config.tcp_port = static_cast<int>(n);
        } else if (a == "--queue-limit" && Number(v, 1LL << 30, &n) && n >= 65536) {
            config.queue_limit = static_cast<size_t>(n);
        } else if (a == "--stall-ms" && Number(v, 3600000, &n)) {
            config.stall_limit = std::chrono::milliseconds(n);
        } else {
            std::fprintf(stderr, "mmr-rdp-bridge: bad option %s %s\n%s", a.c_str(), v, kUsage);
            return 2;
        }
    }
    // libxrdpapi prints a line to standard output at each failed open; ours go to stderr.
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Comes after option parsing, so that --help can still print to the real standard output, and
    // before the library is loaded.
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    std::string error;
    auto port = mmr::rdp::MakeXrdpPort("MMRVDX", &error);
    if (!port) {
        std::fprintf(stderr, "mmr-rdp-bridge: %s\n", error.c_str());
        return 2;
    }
    mmr::rdp::Bridge bridge(config, std::move(port));
    if (!bridge.Listen(&error)) {
        std::fprintf(stderr, "mmr-rdp-bridge: %s\n", error.c_str());
        return 2;
    }
    if (!port_file.empty() && bridge.tcp_port() > 0) {
        const std::string tmp = port_file + ".tmp";
        // The stream is a temporary, closed at the end of this statement, so the text is flushed
        // before the rename. Whoever waits for port_file never sees it half written.
        std::ofstream(tmp) << "127.0.0.1:" << bridge.tcp_port() << "\n";
        std::rename(tmp.c_str(), port_file.c_str());
    }
    std::fprintf(stderr, "mmr-rdp-bridge: listening on %s%s\n", bridge.unix_endpoint().c_str(),
                 bridge.tcp_port() > 0
                     ? (" and 127.0.0.1:" + std::to_string(bridge.tcp_port())).c_str()
                     : "");
    // Set before the handlers are installed, so the first signal they catch already finds the
    // bridge.
    g_bridge = &bridge;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // Writing to a socket whose peer has gone then fails with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    bridge.Run();
    // Cleared before bridge is destroyed on return, so a late signal does nothing.
    g_bridge = nullptr;
    return 0;
}
