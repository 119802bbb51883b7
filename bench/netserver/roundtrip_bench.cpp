// Command round trips with the reference client, as players meet them: each player is a
// process with its own client link and its own mmr-client on a private channel directory,
// sending PAUSE (16 bytes out, 24 back) and waiting for the answer. The baseline, in the same
// run and with the same number of processes, is a raw ping-pong of the same sizes on a Unix
// socket between two processes. Prints median, p95 and maximum of one player alone (idle)
// and of N players at once, their ratios, the machine's cores and its load.
// Run: netserver_roundtrip_bench [rounds per player] [players]
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "netserver/channel/host/unix_channel.h"
#include "netserver/server_impl.h"
#include "tests/support/blocking_io.h"

extern char** environ;

using namespace mmr;
using Clock = std::chrono::steady_clock;

namespace {

// Sockets: the blocking peers' helpers. Pipes (a player and this program): read and write.
bool ReadAll(int fd, void* data, size_t n) {
    return mmr::test::ReadAll(fd, static_cast<uint8_t*>(data), n);
}
bool WriteAll(int fd, const void* data, size_t n) {
    return mmr::test::WriteAll(fd, static_cast<const uint8_t*>(data), n);
}
bool PipeRead(int fd, void* data, size_t n) {
    auto* p = static_cast<char*>(data);
    for (size_t got = 0; got < n;) {
        const ssize_t r = read(fd, p + got, n - got);
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}
bool PipeWrite(int fd, const void* data, size_t n) {
    const auto* p = static_cast<const char*>(data);
    for (size_t done = 0; done < n;) {
        const ssize_t r = write(fd, p + done, n - done);
        if (r <= 0)
            return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

// One player's channel: the client in `dir` (AV peers as the channel checks them).
class DirChannels : public MmrChannelProvider {
public:
    explicit DirChannels(std::string dir) : m_dir(std::move(dir)) {}
    bool CurrentSession(std::string* session) override {
        *session = m_dir;
        return true;
    }
    std::unique_ptr<MmrChannel> Open(const std::string& session, const char* name,
                                     std::string* error) override {
        return MmrOpenUnixChannel(session, name, error);
    }

private:
    std::string m_dir;
};

// Tells the parent it is ready (one byte on stdout), waits for its go (one byte on stdin),
// times `rounds` exchanges and writes them to stdout as doubles (microseconds).
template <typename Exchange>
int Measure(int rounds, Exchange exchange) {
    std::vector<double> us(static_cast<size_t>(rounds));
    char b = 'r';
    if (!PipeWrite(1, &b, 1) || !PipeRead(0, &b, 1))
        return 1;
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        if (!exchange())
            return 1;
        us[static_cast<size_t>(i)] =
            std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    }
    return PipeWrite(1, us.data(), us.size() * sizeof(double)) ? 0 : 1;
}

int RawPlayer(int rounds) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        return 1;
    const pid_t echo = fork();
    if (echo == 0) {
        close(pair[0]);
        uint8_t in[16], out[24] = {};
        while (ReadAll(pair[1], in, sizeof in) && WriteAll(pair[1], out, sizeof out)) {
        }
        _exit(0);
    }
    close(pair[1]);
    uint8_t out[16] = {}, in[24];
    const int rc = Measure(rounds, [&] {
        return WriteAll(pair[0], out, sizeof out) && ReadAll(pair[0], in, sizeof in);
    });
    close(pair[0]);
    waitpid(echo, nullptr, 0);
    return rc;
}

// `direct`: the same client's answers read straight off its channel, without the link: the
// client's own share of a round trip.
int LinkPlayer(int rounds, const std::string& client, bool direct) {
    char tmpl[] = "/tmp/mmr-rt-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 1;
    const std::string dir = tmpl;
    const std::string err = dir + "/client.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT, 0600);
    std::vector<std::string> args = {client, "--channel-dir", dir};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, client.c_str(), &actions, nullptr, argv.data(), environ) != 0)
        return 1;
    posix_spawn_file_actions_destroy(&actions);
    // Ready once it says it listens (its endpoint exists a little before it accepts).
    const auto until = Clock::now() + std::chrono::seconds(10);
    for (;;) {
        std::ifstream in(err);
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        if (text.find("listening on") != std::string::npos)
            break;
        if (Clock::now() > until)
            return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    int rc = 1;
    if (direct) {
        std::string error;
        std::unique_ptr<MmrChannel> channel = MmrOpenUnixChannel(dir, kMmrChannelName, &error);
        const MmrCommand command(PAUSE, 0);
        const auto& bytes = command.Bytes();
        uint8_t result[kMmrResultHeaderSize];
        rc = channel == nullptr ? 1 : Measure(rounds, [&] {
            int e = 0;
            size_t got = 0;
            return channel->Write(bytes.data(), bytes.size(), &e) &&
                   channel->Read(result, sizeof result, &got, &e) == MmrReadStatus::Ok &&
                   got == sizeof result;
        });
    } else {
        MmrServerOptions options;
        options.channels = std::make_shared<DirChannels>(dir);
        MmrNetworkServerImpl server(options);
        int32_t sid = -1;
        MmrProxyReply reply;
        if (server.MmrInitializeProxy(&sid, &reply) == 0) {
            const MmrCommand command(PAUSE, sid);
            rc = Measure(rounds, [&] {
                MmrResult r;
                return server.SendCmd(&command, &r, kMmrCommandWait) == 0 && r.status == 0;
            });
            server.MmrDestroyProxy(sid);
        }
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::filesystem::remove_all(dir);
    return rc;
}

struct Child {
    pid_t pid = -1;
    int to = -1, from = -1;
};

// Runs `players` copies of this program in the given mode at once; every round trip of all.
std::vector<double> RunPlayers(const char* self, const char* mode, int rounds, int players) {
    std::vector<Child> children;
    for (int i = 0; i < players; ++i) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            break;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string r = std::to_string(rounds);
        std::vector<char*> argv = {const_cast<char*>(self), const_cast<char*>(mode), r.data(),
                                   nullptr};
        Child c;
        if (posix_spawn(&c.pid, self, &actions, nullptr, argv.data(), environ) != 0)
            break;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        c.to = in[1];
        c.from = out[0];
        children.push_back(c);
    }
    char b = 0;
    for (Child& c : children)
        PipeRead(c.from, &b, 1);  // ready
    for (Child& c : children)
        PipeWrite(c.to, "g", 1);
    std::vector<double> all;
    for (Child& c : children) {
        std::vector<double> us(static_cast<size_t>(rounds));
        if (PipeRead(c.from, us.data(), us.size() * sizeof(double)))
            all.insert(all.end(), us.begin(), us.end());
        close(c.to);
        close(c.from);
        waitpid(c.pid, nullptr, 0);
    }
    std::sort(all.begin(), all.end());
    return all;
}

double At(const std::vector<double>& sorted, double q) {
    if (sorted.empty())
        return 0;
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(q * sorted.size()))];
}

std::string Load() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

void Report(const char* what, const std::vector<double>& link, const std::vector<double>& raw) {
    std::printf(
        "%-22s link median %7.1f us p95 %7.1f us max %8.1f us | raw median %6.1f us p95 "
        "%6.1f us max %8.1f us | median %.2fx raw, p95 %.2fx raw (%zu round trips)\n",
        what, At(link, 0.5), At(link, 0.95), link.empty() ? 0 : link.back(), At(raw, 0.5),
        At(raw, 0.95), raw.empty() ? 0 : raw.back(), At(link, 0.5) / At(raw, 0.5),
        At(link, 0.95) / At(raw, 0.95), link.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--raw") == 0)
        return RawPlayer(std::atoi(argv[2]));
    if (argc >= 3 && std::strcmp(argv[1], "--link") == 0)
        return LinkPlayer(std::atoi(argv[2]), MMR_CLIENT_PROGRAM, false);
    if (argc >= 3 && std::strcmp(argv[1], "--direct") == 0)
        return LinkPlayer(std::atoi(argv[2]), MMR_CLIENT_PROGRAM, true);
    const int rounds = argc > 1 ? std::max(100, std::atoi(argv[1])) : 5000;
    const int players = argc > 2 ? std::max(1, std::atoi(argv[2])) : 16;
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return 1;
    self[n] = 0;
    std::printf("round trips of PAUSE with mmr-client: %d per player; %u cores; load %s\n", rounds,
                std::thread::hardware_concurrency(), Load().c_str());
    // Raw and link alternate, so that a change in the machine's load hits both alike.
    const std::vector<double> raw1 = RunPlayers(self, "--raw", rounds, 1);
    const std::vector<double> link1 = RunPlayers(self, "--link", rounds, 1);
    const std::vector<double> direct1 = RunPlayers(self, "--direct", rounds, 1);
    Report("idle, 1 player:", link1, raw1);
    Report("  client alone:", direct1, raw1);
    const std::vector<double> rawN = RunPlayers(self, "--raw", rounds, players);
    const std::vector<double> linkN = RunPlayers(self, "--link", rounds, players);
    char what[64];
    std::snprintf(what, sizeof what, "%d players at once:", players);
    const std::vector<double> directN = RunPlayers(self, "--direct", rounds, players);
    Report(what, linkN, rawN);
    Report("  client alone:", directN, rawN);
    std::printf(
        "targets: idle median <= 1.3x raw; p95 <= 1000 us with %d players on an idle "
        "machine; load now %s\n",
        players, Load().c_str());
    return link1.empty() || linkN.empty() ? 1 : 0;
}
