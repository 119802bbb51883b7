/*
 * Plays the far end of an in-memory channel for the server tests. A thread reads each command the
 * server writes, records it, and sends back whatever messages the current policy returns for it.
 * Callback calls go into a separate process-wide list, and tests poll both records until a
 * condition holds or a time limit passes. The fixture ties a server and such a client to one
 * channel provider and clears the shared state around each test.
 */
#include "tests/netserver/fake_client.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace mmr::test {

std::vector<std::vector<uint8_t>> AcceptAll(const SeenCommand& c) {
    if (c.header.commandId == INITIALIZE_PROXY) {
        const MmrProxyReply reply = MmrProxyReply::WithTransportNumber(7);
        return {MmrEncodeResultMessage(c.header.commandId, c.header.sessionId, 0, reply.bytes)};
    }
    return {MmrEncodeResultMessage(c.header.commandId, c.header.sessionId, 0)};
}

ScriptedClient::ScriptedClient(std::shared_ptr<MmrMemoryChannelProvider> provider,
                               ClientPolicy policy)
    : m_provider(std::move(provider)), m_policy(std::move(policy)) {
    // Started in the body, once every member is initialised, because Run uses the provider and the
    // policy at once.
    m_thread = std::thread(&ScriptedClient::Run, this);
}

ScriptedClient::~ScriptedClient() {
    // Run looks at the flag only between rounds, so the join also waits for a policy call in
    // progress.
    m_stop.store(true);
    m_thread.join();
}

void ScriptedClient::SetPolicy(ClientPolicy policy) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_policy = std::move(policy);
}

std::vector<SeenCommand> ScriptedClient::Seen() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_seen;
}

int ScriptedClient::Count(int32_t id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (const auto& c : m_seen)
        n += c.header.commandId == id ? 1 : 0;
    return n;
}

// Counts from the client's construction, so n must include commands seen before the call.
bool ScriptedClient::WaitFor(int32_t id, int n, int timeoutMs) {
    return WaitUntil([&] { return Count(id) >= n; }, timeoutMs);
}

void ScriptedClient::Run() {
    std::shared_ptr<MmrMemoryChannelPair> pair;
    while (!m_stop.load()) {
        // Follow the newest channel: the server opens a new one per generation.
        auto latest = m_provider->LastPair(10);
        // Switching abandons whatever is still unread on the older pair.
        if (latest != pair)
            pair = latest;
        if (!pair)
            continue;
        std::vector<uint8_t> record;
        if (!pair->PeerReadCommand(&record, 10))
            continue;
        SeenCommand c;
        c.header = MmrDecodeCommandHeader(record.data());
        c.payload.assign(record.begin() + kMmrCommandHeaderSize, record.end());
        ClientPolicy policy;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Recorded before the policy runs, so a test that has an answer also finds its command
            // in Seen. The policy is copied and called outside the lock, which lets it call Count
            // or SetPolicy without deadlock.
            m_seen.push_back(c);
            policy = m_policy;
        }
        for (const auto& message : policy(c))
            pair->PeerWrite(message);
    }
}

namespace {
std::mutex g_callsMutex;
std::vector<CallbackCall> g_calls;  // guarded by g_callsMutex
}  // namespace

int32_t RecordingCallback(int32_t eventId, const uint8_t* payload, int32_t length,
                          int32_t sessionId) {
    // Keeps a null payload distinct from an empty one, and the length exactly as passed, even if
    // negative.
    CallbackCall call{eventId, payload != nullptr, {}, length, sessionId};
    if (payload != nullptr && length > 0)
        call.payload.assign(payload, payload + length);
    std::lock_guard<std::mutex> lock(g_callsMutex);
    g_calls.push_back(std::move(call));
    return 0;
}

std::vector<CallbackCall> RecordedCalls() {
    std::lock_guard<std::mutex> lock(g_callsMutex);
    return g_calls;
}

void ClearRecordedCalls() {
    std::lock_guard<std::mutex> lock(g_callsMutex);
    g_calls.clear();
}

bool WaitForCalls(size_t n, int timeoutMs) {
    return WaitUntil([&] { return RecordedCalls().size() >= n; }, timeoutMs);
}

// Tests the condition before the clock, so it is evaluated at least once even with a limit of 0.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

int ThreadCount() {
    int n = 0;
    // Linux lists one entry per thread here, the calling thread included.
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

void MustEndWithin(int timeoutMs, const char* what, const std::function<void()>& call) {
    Background b(call);
    b.MustEnd(timeoutMs, what);
}

Background::Background(std::function<void()> call)
    : m_thread([this, call = std::move(call)] {
          call();
          m_done.store(true);
      }) {}

// Destroying a joinable std::thread would terminate the process without a message, so a call not
// yet joined gets 10 s to end.
Background::~Background() {
    if (m_thread.joinable())
        MustEnd(10000, "a background call of the test");
}

void Background::MustEnd(int timeoutMs, const char* what) {
    if (!WaitUntil([&] { return m_done.load(); }, timeoutMs)) {
        std::fprintf(stderr, "HANG: %s did not end within %d ms\n", what, timeoutMs);
        std::fflush(stderr);
        // A stuck thread cannot be cancelled, and returning would leave it using the test's
        // locals.
        std::abort();
    }
    // The flag is set just before the thread exits, so a join is still needed; the check allows a
    // second MustEnd.
    if (m_thread.joinable())
        m_thread.join();
}

ServerFixture::ServerFixture(double waitScale) {
    MmrResetProcessStateForTesting();
    ClearRecordedCalls();
    provider = std::make_shared<MmrMemoryChannelProvider>();
    MmrServerOptions options;
    options.channels = provider;
    options.waitScale = waitScale;
    server = std::make_unique<MmrNetworkServerImpl>(options);
    client = std::make_unique<ScriptedClient>(provider, AcceptAll);
}

ServerFixture::~ServerFixture() {
    // The server goes first, while the client can still answer anything sent during shutdown.
    server.reset();
    client.reset();
    MmrResetProcessStateForTesting();
}

int32_t ServerFixture::Register(int32_t* sessionId, MmrProxyReply* reply) {
    MmrProxyReply ignored;
    const int32_t r = server->MmrInitializeProxy(sessionId, reply ? reply : &ignored);
    if (r == 0)
        server->SetEventCallback(&RecordingCallback, *sessionId);
    return r;
}

}  // namespace mmr::test
