// Test doubles for the client link: a scripted client on an in-memory channel, a recorder
// for event callbacks, and a server instance wired to both.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "netserver/channel/memory/memory_channel.h"
#include "netserver/process_state.h"
#include "netserver/records.h"
#include "netserver/server_impl.h"

namespace mmr::test {

struct SeenCommand {
    MmrCommandHeader header;
    std::vector<uint8_t> payload;
};

// What the client does with one command: the messages it writes back (none: no answer).
using ClientPolicy = std::function<std::vector<std::vector<uint8_t>>(const SeenCommand&)>;

// Answers every command with status 0 and its own id and session id; INITIALIZE_PROXY
// gets a 16-byte reply with transport number 7.
std::vector<std::vector<uint8_t>> AcceptAll(const SeenCommand& c);

// Plays the client on the most recent channel of a memory provider, on its own thread.
class ScriptedClient {
public:
    ScriptedClient(std::shared_ptr<MmrMemoryChannelProvider> provider, ClientPolicy policy);
    ~ScriptedClient();

    void SetPolicy(ClientPolicy policy);
    std::vector<SeenCommand> Seen();
    int Count(int32_t id);
    // Waits until `n` commands of `id` have been seen.
    bool WaitFor(int32_t id, int n, int timeoutMs = 5000);

private:
    void Run();

    std::shared_ptr<MmrMemoryChannelProvider> m_provider;
    std::mutex m_mutex;
    ClientPolicy m_policy;            // guarded by m_mutex
    std::vector<SeenCommand> m_seen;  // guarded by m_mutex
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Records the event callback's calls (a plain function, so one recorder per process).
struct CallbackCall {
    int32_t eventId;
    bool hadPayload;
    std::vector<uint8_t> payload;
    int32_t length;
    int32_t sessionId;
};
int32_t RecordingCallback(int32_t eventId, const uint8_t* payload, int32_t length,
                          int32_t sessionId);
std::vector<CallbackCall> RecordedCalls();
void ClearRecordedCalls();
bool WaitForCalls(size_t n, int timeoutMs = 5000);

// A server instance over a memory channel, with the process-wide counters reset around it.
struct ServerFixture {
    explicit ServerFixture(double waitScale = 1.0);
    ~ServerFixture();

    // Registers a session as a filter would; returns its outcome.
    int32_t Register(int32_t* sessionId, MmrProxyReply* reply = nullptr);
    std::shared_ptr<MmrMemoryChannelPair> Pair() { return provider->LastPair(1000); }

    std::shared_ptr<MmrMemoryChannelProvider> provider;
    std::unique_ptr<MmrNetworkServerImpl> server;
    std::unique_ptr<ScriptedClient> client;
};

bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 5000);

// Threads of this process right now.
int ThreadCount();

// Runs `call` on a thread of its own and waits for it up to timeoutMs. A call that is still
// running then is a hang: the test process aborts with `what`, as nothing could end it.
void MustEndWithin(int timeoutMs, const char* what, const std::function<void()>& call);

// Starts `call` on a thread that MustEnd waits for later, for calls that block by design
// until something else ends them.
class Background {
public:
    explicit Background(std::function<void()> call);
    ~Background();
    bool Done() const { return m_done.load(); }
    // Waits up to timeoutMs; aborts the process with `what` if the call is still running.
    void MustEnd(int timeoutMs, const char* what);

private:
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

}  // namespace mmr::test
