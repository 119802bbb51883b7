// The server's writes, stamped as they are made. The renderer's Receive sends each AV packet
// (header and payload in one sendmsg) on the upstream thread that pushed the sample, and the
// client link writes each command record with one send on the channel's Unix socket. This
// executable exports its own sendmsg and send, which the module's calls bind to, and they
// note the time before passing the call on: nothing in the product changes for it. Receive
// itself takes the connection's send lock first, so a sample of one input may wait there
// while the other input's send is blocked; that wait lies between the pushing thread's
// previous send and this one.
#include "bench/latency/stamped_play.h"

#include <dlfcn.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include "bench/support/bench_files.h"
#include "netserver/records.h"
#include "tools/mmr-play/interrupt.h"
#include "tools/mmr-play/options.h"
#include "tools/mmr-play/run.h"

namespace mmr::bench {
namespace {

std::atomic<bool> g_stamping{false};
std::mutex g_mu;
std::vector<AvSend>* g_av = nullptr;             // guarded by g_mu
std::vector<CommandSend>* g_commands = nullptr;  // guarded by g_mu
thread_local double t_last_send_end = 0;         // this thread's last AV send returned

int Family(int fd) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0 ? sa.ss_family : -1;
}

// A whole AV packet's first write: a header in the first part and exactly its payload in the
// second. The rest of a packet after a short write never looks like that. true for any send
// on the AV connection.
bool NoteAv(int fd, const msghdr* msg, double now) {
    if (msg->msg_iovlen < 1 || Family(fd) != AF_INET)
        return false;
    if (msg->msg_iov[0].iov_len != kMmrAvHeaderSize)
        return true;
    const MmrAvHeader h =
        MmrAvHeader::Decode(static_cast<const uint8_t*>(msg->msg_iov[0].iov_base));
    const size_t payload = msg->msg_iovlen > 1 ? msg->msg_iov[1].iov_len : 0;
    if (h.packetType < AUDIO_SAMPLE || h.packetType > END_OF_STREAM || h.payloadLength < 0 ||
        static_cast<size_t>(h.payloadLength) != payload)
        return true;
    const double receive = t_last_send_end > 0 ? t_last_send_end : now;
    std::lock_guard<std::mutex> lock(g_mu);
    g_av->push_back({receive, now, h.packetType, h.startTime, h.payloadLength});
    return true;
}

void NoteCommand(int fd, const void* data, size_t length, double now) {
    if (length < kMmrCommandHeaderSize || Family(fd) != AF_UNIX)
        return;
    const MmrCommandHeader h = MmrDecodeCommandHeader(static_cast<const uint8_t*>(data));
    if (h.payloadLength < 0 ||
        static_cast<size_t>(h.payloadLength) != length - kMmrCommandHeaderSize)
        return;
    std::lock_guard<std::mutex> lock(g_mu);
    g_commands->push_back({now, h.commandId});
}

}  // namespace

int StampedPlayMain(const std::vector<std::string>& play_args, const std::string& stamps_path) {
    play::InstallInterruptHandling();
    play::PlayOptions options;
    std::string error;
    if (play::ParseArgs(play_args, &options, &error) != play::ParseResult::kRun) {
        std::fprintf(stderr, "stamped play: %s\n", error.c_str());
        return play::kExitBadInput;
    }
    std::vector<AvSend> av;
    std::vector<CommandSend> commands;
    av.reserve(1 << 16);
    {
        std::lock_guard<std::mutex> lock(g_mu);
        g_av = &av;
        g_commands = &commands;
    }
    g_stamping = true;
    const int rc = play::RunPlay(options);
    g_stamping = false;
    std::lock_guard<std::mutex> lock(g_mu);
    std::ofstream out(stamps_path);
    char line[128];
    for (const AvSend& s : av) {
        std::snprintf(line, sizeof line, "av %.4f %.4f %d %lld %d\n", s.receive_ms, s.mono_ms,
                      s.type, static_cast<long long>(s.start), s.length);
        out << line;
    }
    for (const CommandSend& c : commands) {
        std::snprintf(line, sizeof line, "cmd %.4f %d\n", c.mono_ms, c.id);
        out << line;
    }
    return out.flush() ? rc : play::kExitFailed;
}

bool ReadStamps(const std::string& path, std::vector<AvSend>* av,
                std::vector<CommandSend>* commands) {
    std::ifstream in(path);
    if (!in)
        return false;
    for (std::string line; std::getline(in, line);) {
        std::istringstream ss(line);
        std::string kind;
        ss >> kind;
        if (kind == "av") {
            AvSend s;
            ss >> s.receive_ms >> s.mono_ms >> s.type >> s.start >> s.length;
            av->push_back(s);
        } else if (kind == "cmd") {
            CommandSend c;
            ss >> c.mono_ms >> c.id;
            commands->push_back(c);
        }
    }
    return true;
}

}  // namespace mmr::bench

using SendMsgFn = ssize_t (*)(int, const msghdr*, int);
using SendFn = ssize_t (*)(int, const void*, size_t, int);

extern "C" ssize_t sendmsg(int fd, const msghdr* msg, int flags) {
    static const auto real = reinterpret_cast<SendMsgFn>(dlsym(RTLD_NEXT, "sendmsg"));
    if (!mmr::bench::g_stamping.load(std::memory_order_relaxed))
        return real(fd, msg, flags);
    const bool av = mmr::bench::NoteAv(fd, msg, mmr::bench::MonoMs());
    const ssize_t n = real(fd, msg, flags);
    if (av)
        mmr::bench::t_last_send_end = mmr::bench::MonoMs();
    return n;
}

extern "C" ssize_t send(int fd, const void* data, size_t length, int flags) {
    static const auto real = reinterpret_cast<SendFn>(dlsym(RTLD_NEXT, "send"));
    if (mmr::bench::g_stamping.load(std::memory_order_relaxed))
        mmr::bench::NoteCommand(fd, data, length, mmr::bench::MonoMs());
    return real(fd, data, length, flags);
}
