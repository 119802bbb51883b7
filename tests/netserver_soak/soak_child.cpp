// One player process of the soak: in each round a few filters register sessions at once,
// connect, send commands and AV data from several threads, stop and are destroyed, against
// a client that misbehaves at random. Every call is timed against its bound; after each
// round the server must be gone and no thread of it left. After the last round a
// well-behaved client must get a full session in the same process.
// Run: netserver_soak_child <rounds> <seed> <sessions>; exit code 0 when everything held.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "netserver/network_server.h"
#include "netserver/process_state.h"
#include "netserver/server_impl.h"
#include "platform/os/registry.h"
#include "tests/netserver_soak/soak_client.h"

using namespace mmr;
using mmr::soak::SoakClient;
using Clock = std::chrono::steady_clock;

namespace {

// The protocol's waits in this run: 8 s becomes 160 ms, 30 s 600 ms, 50 s 1 s.
constexpr double kScale = 0.02;
constexpr int kUnit = static_cast<int>(8000 * kScale);
// Added to every bound: the machine runs sanitizers, four of these processes and other
// builds at once.
constexpr int kSlack = 4000;

int Scaled(uint32_t ms) {
    return static_cast<int>(ms * kScale);
}

int ThreadCount() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

bool WaitUntil(const std::function<bool()>& done, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

struct Report {
    std::mutex mutex;
    int failures = 0;
    int calls = 0;
    double worst = 0;  // largest share of its bound a call took
    std::map<std::string, int> outcomes;

    void Fail(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex);
        ++failures;
        std::fprintf(stderr, "FAIL: %s\n", what.c_str());
    }
    void Call(const char* what, int32_t outcome, double ms, int boundMs) {
        std::lock_guard<std::mutex> lock(mutex);
        ++calls;
        ++outcomes[std::string(what) + " " + std::to_string(outcome)];
        worst = std::max(worst, ms / boundMs);
        if (ms > boundMs) {
            ++failures;
            std::fprintf(stderr, "FAIL: %s took %.0f ms, bound %d ms\n", what, ms, boundMs);
        }
    }
};

Report g_report;
std::atomic<int> g_callbacks{0};
std::mutex g_callbackMutex;
std::vector<int32_t> g_callbackSessions;  // guarded by g_callbackMutex

int32_t Callback(int32_t eventId, const uint8_t*, int32_t, int32_t sessionId) {
    if (eventId == CLIENT_END_OF_STREAM) {
        g_callbacks.fetch_add(1);
        std::lock_guard<std::mutex> lock(g_callbackMutex);
        g_callbackSessions.push_back(sessionId);
    }
    return 0;
}

// Times one call against its bound.
template <typename F>
int32_t Timed(const char* what, int boundMs, F&& call) {
    const auto t0 = Clock::now();
    const int32_t outcome = call();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    g_report.Call(what, outcome, ms, boundMs);
    return outcome;
}

// A thread of a filter (a streaming thread or an application thread) that calls into the
// server until told to stop. The owner tells which call it is in, so that it destroys the
// session only once the thread is done or blocked in a call that waits without bound.
class FilterThread {
public:
    template <typename F>
    explicit FilterThread(F&& body)
        : m_thread([this, body = std::forward<F>(body)] {
              body(*this);
              m_done.store(true);
          }) {}
    ~FilterThread() { m_thread.join(); }

    // Starts a call; false when the thread should stop. `unbounded`: the call may block
    // until the session is stopped or destroyed.
    bool Enter(bool unbounded) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stop)
            return false;
        m_inCall = true;
        m_unbounded = unbounded;
        m_since = Clock::now();
        return true;
    }
    void Leave() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_inCall = false;
    }
    void Stop() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    bool Done() const { return m_done.load(); }
    // Blocked for a while in a call that only the session's end can end.
    bool Blocked() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_inCall && m_unbounded && Clock::now() - m_since > std::chrono::milliseconds(100);
    }

private:
    std::mutex m_mutex;
    bool m_stop = false;        // guarded by m_mutex
    bool m_inCall = false;      // guarded by m_mutex
    bool m_unbounded = false;   // guarded by m_mutex
    Clock::time_point m_since;  // guarded by m_mutex
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

void Commands(FilterThread& t, MmrNetworkServer* srv, int32_t sid, bool renderer, uint32_t seed) {
    std::mt19937 rng(seed);
    const int n = 3 + static_cast<int>(rng() % 10);
    for (int i = 0; i < n; ++i) {
        struct Kind {
            int32_t id;
            uint32_t wait;
            size_t payload;
        };
        static const Kind kinds[] = {
            {RUN, kMmrCommandWait, 8},
            {STOP, kMmrNoWait, 0},
            {PAUSE, kMmrCommandWait, 0},
            {SET_VOLUME, kMmrCommandWait, 4},
            {VIDEO_WINDOW, kMmrNoWait, 16},
            {COLOR_KEY, kMmrCommandWait, 12},
            {OPEN_URL, kMmrLongWait, 20},
            {VIDEO_FORMAT, kMmrWaitInfinite, 88},
            {SET_POSITIONS, kMmrCommandWait, 32},
            {BEGINFLUSH, kMmrNoWait, 0},
        };
        const Kind& k = kinds[rng() % std::size(kinds)];
        if ((k.id == OPEN_URL && renderer) || (k.id == VIDEO_FORMAT && !renderer))
            continue;
        const bool unbounded = k.wait == kMmrWaitInfinite;
        if (!t.Enter(unbounded))
            return;
        const MmrCommand command(k.id, sid, std::vector<uint8_t>(k.payload, 1));
        MmrResult r;
        if (unbounded) {
            srv->SendCmd(&command, &r, k.wait);
        } else {
            // Its own wait, a write that may stall as long, and the slack.
            Timed(MmrCommandName(k.id), Scaled(k.wait) + kUnit + kSlack,
                  [&] { return srv->SendCmd(&command, &r, k.wait); });
        }
        t.Leave();
    }
}

void Streaming(FilterThread& t, MmrNetworkServer* srv, int32_t sid, int32_t type, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> data(256 * 1024, 0x42);
    const int n = 5 + static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
        MmrAvPacket packet;
        const uint32_t pick = rng() % 10;
        if (pick == 0) {
            packet.header =
                MmrAvHeader::Control(type == AUDIO_SAMPLE ? AUDIO_END_FLUSH : VIDEO_END_FLUSH);
        } else {
            packet.header.packetType = type;
            packet.header.payloadLength = static_cast<int32_t>(rng() % data.size());
            packet.payload = data.data();
        }
        // Back-pressure of a client that does not read may hold a send without limit.
        if (!t.Enter(true))
            return;
        const int32_t sent = srv->SendAVData(&packet, sid);
        t.Leave();
        if (sent != 0)
            return;  // the session is broken: the filter stops streaming
    }
}

// One filter's session from registration to destroy.
void Session(uint32_t seed) {
    std::mt19937 rng(seed);
    int32_t sid = -1, result = 99;
    MmrProxyReply reply;
    MmrNetworkServer* srv = nullptr;
    // Creates and destroys of the process queue on one lock behind each other's command.
    const int interfaceBound = 8 * (kUnit + kUnit) + kSlack;
    Timed("create", interfaceBound, [&] {
        srv = MmrCreateNetworkServerInterface(&sid, &result, &reply);
        return srv != nullptr ? result : 1;
    });
    if (srv == nullptr) {
        g_report.Fail("no server in this process");
        return;
    }
    const bool renderer = rng() % 4 != 0;
    std::vector<std::unique_ptr<FilterThread>> threads;
    if (result == 0) {
        if (renderer)
            Timed("connect", kUnit + kUnit + Scaled(kMmrAcceptWait) + kSlack,
                  [&] { return srv->MmrConnectSocket(sid); });
        srv->SetEventCallback(&Callback, sid);
        threads.push_back(std::make_unique<FilterThread>(
            [=](FilterThread& t) { Commands(t, srv, sid, renderer, seed + 1); }));
        if (renderer) {
            threads.push_back(std::make_unique<FilterThread>(
                [=](FilterThread& t) { Streaming(t, srv, sid, VIDEO_SAMPLE, seed + 2); }));
            threads.push_back(std::make_unique<FilterThread>(
                [=](FilterThread& t) { Streaming(t, srv, sid, AUDIO_SAMPLE, seed + 3); }));
        }
        // The graph plays for a while, then stops.
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % (4 * kUnit)));
        for (auto& t : threads)
            t->Stop();
        if (!WaitUntil(
                [&] {
                    for (auto& t : threads)
                        if (!t->Done() && !t->Blocked())
                            return false;
                    return true;
                },
                Scaled(kMmrLongWait) + kUnit + kSlack))
            g_report.Fail("a filter thread neither ended nor blocked in a call without bound");
        if (renderer)
            Timed("end blocked send", Scaled(kMmrAvSendGrace) + kSlack,
                  [&] { return srv->MmrEndBlockedAVSend(sid); });
    }
    Timed("destroy", interfaceBound + kUnit + kSlack,
          [&] { return MmrDestroyNetworkServerInterface(sid); });
    // Whatever still waited in the session has been ended by its destroy.
    if (!WaitUntil(
            [&] {
                for (auto& t : threads)
                    if (!t->Done())
                        return false;
                return true;
            },
            kSlack)) {
        std::fprintf(stderr, "HANG: a filter thread is still in a call after its destroy\n");
        std::abort();
    }
}

// The well-behaved client after the soak: every step of a session works.
void FullSession(SoakClient& client) {
    {
        std::lock_guard<std::mutex> lock(g_callbackMutex);
        g_callbackSessions.clear();
    }
    int32_t sid = -1, result = 99;
    MmrProxyReply reply;
    MmrNetworkServer* srv = MmrCreateNetworkServerInterface(&sid, &result, &reply);
    auto check = [](bool ok, const char* what) {
        if (!ok)
            g_report.Fail(std::string("full session: ") + what);
        return ok;
    };
    if (!check(srv != nullptr && result == 0, "registration"))
        return;
    check(sid == 0, "a fresh channel starts at session id 0");
    check(srv->MmrConnectSocket(sid) == 0, "connect");
    check(static_cast<MmrNetworkServerImpl*>(srv)->AvSocket(sid) != kMmrNoSocket,
          "the AV connection");
    srv->SetEventCallback(&Callback, sid);
    for (const auto& [id, wait, size] :
         {std::tuple<int32_t, uint32_t, size_t>{RUN, kMmrCommandWait, 8},
          {PAUSE, kMmrCommandWait, 0},
          {SET_VOLUME, kMmrCommandWait, 4},
          {VIDEO_FORMAT, kMmrWaitInfinite, 88},
          {STOP, kMmrNoWait, 0}}) {
        const MmrCommand command(id, sid, std::vector<uint8_t>(size, 0));
        MmrResult r;
        check(srv->SendCmd(&command, &r, wait) == 0 && r.status == 0 && r.commandId == id,
              MmrCommandName(id));
    }
    const uint64_t before = client.AvBytes();
    std::vector<uint8_t> data(65536, 7);
    MmrAvPacket packet;
    packet.header.packetType = VIDEO_SAMPLE;
    packet.header.payloadLength = static_cast<int32_t>(data.size());
    packet.payload = data.data();
    for (int i = 0; i < 10; ++i)
        check(srv->SendAVData(&packet, sid) == 0, "a video sample");
    const MmrAvPacket eos{MmrAvHeader::Control(END_OF_STREAM), nullptr};
    check(srv->SendAVData(&eos, sid) == 0, "end of stream");
    check(WaitUntil(
              [&] {
                  std::lock_guard<std::mutex> lock(g_callbackMutex);
                  return std::find(g_callbackSessions.begin(), g_callbackSessions.end(), sid) !=
                         g_callbackSessions.end();
              },
              kSlack),
          "the client's end of stream reached the callback");
    check(client.AvBytes() - before == 10 * (36 + data.size()) + 36, "every AV byte arrived");
    MmrDestroyNetworkServerInterface(sid);
    check(g_networkServer == nullptr, "the server goes with the last session");
}

void ConfigureFreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    os::RegKey key = 0;
    os::GetRegistry().CreateKey(os::RegRoot::LocalMachine,
                                "software\\tavi\\multimedia support\\port", &key);
    const uint32_t port = ntohs(a.sin_port);
    const BYTE data[4] = {static_cast<BYTE>(port), static_cast<BYTE>(port >> 8), 0, 0};
    os::GetRegistry().SetValue(key, "portnumber", os::kRegDword, data, 4);
    os::GetRegistry().CloseKey(key);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || std::getenv("MMR_CHANNEL_DIR") == nullptr) {
        std::fprintf(stderr, "usage: MMR_CHANNEL_DIR=... %s <rounds> <seed> <sessions>\n", argv[0]);
        return 2;
    }
    const int rounds = std::atoi(argv[1]);
    const auto seed = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    const int sessions = std::atoi(argv[3]);
    ConfigureFreePort();
    MmrServerOptions options;
    options.waitScale = kScale;
    MmrSetDefaultServerOptionsForTesting(&options);
    {
        SoakClient client(std::getenv("MMR_CHANNEL_DIR"), seed, kUnit);
        const int baseline = ThreadCount();
        std::mt19937 rng(seed);
        for (int round = 0; round < rounds && g_report.failures == 0; ++round) {
            std::vector<std::thread> filters;
            for (int s = 0; s < sessions; ++s)
                filters.emplace_back(Session, static_cast<uint32_t>(rng()));
            for (auto& f : filters)
                f.join();
            client.EndRound();
            {
                std::lock_guard<std::mutex> lock(MmrInterfaceLock());
                if (g_networkServer != nullptr || g_proxyCount != 0)
                    g_report.Fail("round " + std::to_string(round) +
                                  ": the server outlived its sessions");
            }
            if (!WaitUntil([&] { return ThreadCount() <= baseline; }, kSlack))
                g_report.Fail("round " + std::to_string(round) + ": " +
                              std::to_string(ThreadCount() - baseline) + " threads left behind");
        }
        client.BehaveFromNowOn();
        FullSession(client);
        client.EndRound();
        if (!WaitUntil([&] { return ThreadCount() <= baseline; }, kSlack))
            g_report.Fail("threads left behind after the full session");
        std::printf(
            "soak child seed %u: %d rounds x %d sessions, %d timed calls, worst %.0f%% of "
            "a bound, %d callbacks, %d failures\n",
            seed, rounds, sessions, g_report.calls, g_report.worst * 100, g_callbacks.load(),
            g_report.failures);
        for (const auto& [what, n] : client.Counts())
            std::printf("  client %s: %d\n", what.c_str(), n);
        for (const auto& [what, n] : g_report.outcomes)
            std::printf("  call %s: %d\n", what.c_str(), n);
    }
    MmrSetDefaultServerOptionsForTesting(nullptr);
    return g_report.failures == 0 ? 0 : 1;
}
