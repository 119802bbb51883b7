// Everything in the server that reads bytes from the client: the record decoders, and the
// channel reader behind the process's entry points. The input is a script: the filters'
// calls (register, send with or without waiting, destroy, set a callback) and what the
// client sends in answer to each record the server writes or unasked (results, stale
// answers, message 16, stray and cut bytes), its writes failing and its end of the channel
// going away. Beyond the sanitizers it checks what the filters rely on: the outcome and the
// result record of every send, finite waits that end, the callback's arguments, a broken
// session's commands never written, and a fresh channel that serves the next user.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fuzz/netserver/scripted_client.h"
#include "netserver/network_server.h"
#include "netserver/process_state.h"
#include "netserver/records.h"
#include "netserver/server_impl.h"

using namespace mmr;
using mmr::fuzz::Plan;
using mmr::fuzz::ScriptedClient;

namespace {

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "channel reader: %s\n", what.c_str());
    std::abort();
}

void Decoders(std::span<const uint8_t> in) {
    MmrMediaTypeRecord media;
    MmrMediaTypeRecord::Decode(in, &media);
    MmrConnectSocketPayload connect;
    MmrConnectSocketPayload::Decode(in, &connect);
    MmrOpenUrlReply reply;
    MmrOpenUrlReply::Decode(in, &reply);
    MmrSetPositions positions;
    MmrSetPositions::Decode(in, &positions);
    MmrProxyVersion version;
    MmrProxyVersion::Decode(in, &version);
    std::u16string url;
    MmrDecodeUrl(in, &url);
    if (in.size() >= kMmrResultHeaderSize)
        MmrDecodeResultHeader(in.data());
    if (in.size() >= kMmrAvHeaderSize)
        MmrAvHeader::Decode(in.data());
}

// Short protocol waits keep an execution fast: 8 s becomes 4 ms.
constexpr double kFuzzWaitScale = 0.0005;
// The next user's server waits in earnest, so a loaded machine cannot fail its check.
constexpr double kNextUserWaitScale = 0.25;
// Beyond its limit a finite wait may take this long to end (thread wake-ups, the reader's
// hand-over poll).
constexpr auto kWaitSlack = std::chrono::seconds(5);

// The filters' state the callback sees; reset for each input.
struct CallbackLog {
    std::mutex mutex;
    ScriptedClient* client = nullptr;
    std::thread::id driver;
    std::set<int32_t> broken;  // sessions whose break the callback was told of
};
CallbackLog g_log;

int32_t Callback(int32_t eventId, const uint8_t* payload, int32_t length, int32_t sessionId) {
    if (eventId != CLIENT_END_OF_STREAM)
        Fail("callback with event " + std::to_string(eventId));
    if (length < 0 || (length > 0) != (payload != nullptr))
        Fail("callback payload " + std::string(payload ? "set" : "none") + " with length " +
             std::to_string(length));
    volatile uint8_t sink = 0;
    for (int32_t i = 0; i < length; ++i)
        sink = sink ^ payload[i];  // the whole payload is readable during the call
    std::lock_guard<std::mutex> lock(g_log.mutex);
    if (std::this_thread::get_id() == g_log.driver) {
        // The sender tells of a broken session: on the filter's own thread, no payload.
        if (payload != nullptr)
            Fail("a break notice with a payload");
        g_log.broken.insert(sessionId);
    } else if (payload != nullptr && g_log.client->Framed() &&
               !g_log.client->TakeMessage16(sessionId, payload, length)) {
        Fail("message 16 for session " + std::to_string(sessionId) +
             " does not carry what the client sent");
    }
    return 0;
}

bool Broken(int32_t sessionId) {
    std::lock_guard<std::mutex> lock(g_log.mutex);
    return g_log.broken.count(sessionId) != 0;
}

// A registration hands out the id again once the server has started over.
void Registered(int32_t sessionId) {
    std::lock_guard<std::mutex> lock(g_log.mutex);
    g_log.broken.erase(sessionId);
}

struct Session {
    MmrNetworkServer* server;
    int32_t id;
};

const int32_t kCommands[] = {
    RUN,        STOP,        PAUSE,     BEGINFLUSH, VIDEO_FORMAT,  AUDIO_FORMAT,     VIDEO_WINDOW,
    SET_VOLUME, SET_BALANCE, COLOR_KEY, OPEN_URL,   SET_POSITIONS, INITIALIZE_PROXY, DESTROY_PROXY};

void CheckSend(ScriptedClient& client, const MmrCommand& cmd, uint32_t timeoutMs, int32_t rc,
               const MmrResult& r) {
    const std::string what = "command " + std::to_string(cmd.CommandId()) + " session " +
                             std::to_string(cmd.SessionId()) + " timeout " +
                             std::to_string(timeoutMs) + ": rc " + std::to_string(rc) +
                             ", result " + std::to_string(r.commandId) + "/" +
                             std::to_string(r.sessionId) + " status " + std::to_string(r.status);
    const bool failure = r.commandId == cmd.CommandId() && r.sessionId == cmd.SessionId() &&
                         r.status == -1 && r.payload.empty() && r.payloadLength == 0;
    const bool cleared = r.commandId == 0 && r.sessionId == 0 && r.status == 0 &&
                         r.payload.empty() && r.payloadLength == 0;
    switch (rc) {
        case kMmrOk:
            if (timeoutMs == kMmrNoWait) {
                if (r.commandId != cmd.CommandId() || r.status != 0 || !r.payload.empty())
                    Fail(what + " (a command that is only written)");
                return;
            }
            if (r.commandId != cmd.CommandId() || r.sessionId != cmd.SessionId())
                Fail(what + " (the answer of another command)");
            if (r.payload.size() != static_cast<size_t>(std::max(r.payloadLength, 0)))
                Fail(what + " (payload of " + std::to_string(r.payload.size()) + " bytes, length " +
                     std::to_string(r.payloadLength) + ")");
            if (client.Framed() && !client.WasSent(r.commandId, r.sessionId, r.status, r.payload))
                Fail(what + " (not an answer the client sent)");
            return;
        case kMmrTimedOut:
            if (!failure)
                Fail(what + " (a timed-out command's result)");
            return;
        case kMmrFailed:
            if (!failure && !cleared)
                Fail(what + " (a failed command's result)");
            return;
        default:
            Fail(what + " (no such outcome)");
    }
}

void Send(ScriptedClient& client, const Session& s, fuzz::Script& in) {
    const int32_t id = kCommands[in.Byte() % std::size(kCommands)];
    static const uint32_t kWaits[] = {kMmrNoWait, kMmrCommandWait, kMmrLongWait, 1};
    const uint32_t timeoutMs = kWaits[in.Byte() % std::size(kWaits)];
    const std::vector<uint8_t> payload = in.Bytes(in.Byte() % 48);
    client.AnswerNextWrite(fuzz::ReadPlan(in));
    const MmrCommand cmd(id, s.id, payload);
    MmrResult r;
    const bool broken = Broken(s.id);
    const int writes = client.Writes();
    const auto t0 = std::chrono::steady_clock::now();
    const int32_t rc = s.server->SendCmd(&cmd, &r, timeoutMs);
    const auto took = std::chrono::steady_clock::now() - t0;
    CheckSend(client, cmd, timeoutMs, rc, r);
    if (broken && (rc != kMmrFailed || client.Writes() != writes))
        Fail("a command of broken session " + std::to_string(s.id) + " went out");
    const auto limit = std::chrono::milliseconds(
        static_cast<int64_t>(static_cast<double>(timeoutMs) * kFuzzWaitScale) + 1);
    if (took > limit + kWaitSlack)
        Fail("a send with a " + std::to_string(timeoutMs) + " ms wait took " +
             std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
             " ms");
    client.AnswerNextWrite({});
}

bool Create(ScriptedClient& client, Plan answer, bool callback, std::vector<Session>* sessions) {
    client.AnswerNextWrite(std::move(answer));
    int32_t sid = -1, result = kMmrFailed;
    MmrProxyReply reply;
    MmrNetworkServer* server = MmrCreateNetworkServerInterface(&sid, &result, &reply);
    client.AnswerNextWrite({});
    if (server == nullptr)
        return false;
    if (result != kMmrOk) {
        // A failed registration still holds a session: its filter releases it at once.
        MmrDestroyNetworkServerInterface(sid);
        return false;
    }
    sessions->push_back(Session{server, sid});
    Registered(sid);
    if (callback)
        server->SetEventCallback(&Callback, sid);
    return true;
}

void Destroy(ScriptedClient& client, std::vector<Session>* sessions, size_t index, Plan answer) {
    client.AnswerNextWrite(std::move(answer));
    MmrDestroyNetworkServerInterface((*sessions)[index].id);
    client.AnswerNextWrite({});
    sessions->erase(sessions->begin() + static_cast<ptrdiff_t>(index));
}

// The client's proper answer to whatever is written next.
Plan Proper() {
    fuzz::Piece p;
    p.kind = fuzz::Piece::Answer;
    p.bytes.assign(kMmrProxyReplySize, 0);
    return Plan{p};
}

// Once every session of the script is gone, broken ones included, the next filter of the
// process registers on a fresh channel and is served, whatever the script did before.
void NextUser(ScriptedClient& client) {
    const int opened = client.OpenCount();
    std::vector<Session> sessions;
    const bool registered = Create(client, Proper(), true, &sessions);
    if (client.OpenCount() == opened)
        Fail("the next user is handed the old channel");
    if (!registered)
        Fail("the next user's registration on a fresh channel failed");
    client.AnswerNextWrite(Proper());
    const MmrCommand stop(STOP, sessions[0].id);
    MmrResult r;
    const int32_t rc = sessions[0].server->SendCmd(&stop, &r, kMmrCommandWait);
    client.AnswerNextWrite({});
    if (rc != kMmrOk || r.status != 0)
        Fail("the next user's command on a fresh channel failed: rc " + std::to_string(rc));
    Destroy(client, &sessions, 0, {});
}

void RunScript(const uint8_t* data, size_t size) {
    auto client = std::make_shared<ScriptedClient>();
    {
        std::lock_guard<std::mutex> lock(g_log.mutex);
        g_log.client = client.get();
        g_log.driver = std::this_thread::get_id();
        g_log.broken.clear();
    }
    MmrServerOptions options;
    options.channels = client;
    options.waitScale = kFuzzWaitScale;
    MmrSetDefaultServerOptionsForTesting(&options);

    fuzz::Script in(data, size);
    std::vector<Session> sessions;
    for (int ops = 0; ops < 32 && !in.Empty(); ++ops) {
        const uint8_t op = in.Byte();
        const size_t pick = in.Byte();
        switch (op % 7) {
            case 0:
                // The client answers a registration properly unless the script says how.
                if (sessions.size() < 4)
                    Create(*client, (pick & 2) ? fuzz::ReadPlan(in) : Proper(), (pick & 1) == 0,
                           &sessions);
                break;
            case 1:
                if (!sessions.empty())
                    Send(*client, sessions[pick % sessions.size()], in);
                break;
            case 2:
                if (!sessions.empty())
                    Destroy(*client, &sessions, pick % sessions.size(), fuzz::ReadPlan(in));
                break;
            case 3:
                client->SendNow(fuzz::ReadPlan(in));
                break;
            case 4:
                client->FailWrites((pick & 1) != 0);
                break;
            case 5:
                client->EndReads(static_cast<ScriptedClient::ReadEnd>(1 + pick % 3));
                break;
            case 6:
                if (!sessions.empty()) {
                    const Session& s = sessions[(pick >> 1) % sessions.size()];
                    s.server->SetEventCallback((pick & 1) ? &Callback : nullptr, s.id);
                }
                break;
        }
    }
    while (!sessions.empty())
        Destroy(*client, &sessions, sessions.size() - 1, {});

    options.waitScale = kNextUserWaitScale;
    MmrSetDefaultServerOptionsForTesting(&options);
    NextUser(*client);

    MmrResetProcessStateForTesting();
    MmrSetDefaultServerOptionsForTesting(nullptr);
    if (client->LiveChannels() != 0)
        Fail(std::to_string(client->LiveChannels()) + " channels outlive their server");
    std::lock_guard<std::mutex> lock(g_log.mutex);
    g_log.client = nullptr;
}

}  // namespace

static char g_channelDir[] = "/tmp/mmr-fuzz-XXXXXX";

static void RemoveChannelDir() {
    ::unlink((std::string(g_channelDir) + "/MMRNetworkSingleInstance.lock").c_str());
    ::rmdir(g_channelDir);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The single-instance marker lives in the channel directory: one of this process's own.
    if (::mkdtemp(g_channelDir) == nullptr)
        Fail("mkdtemp");
    ::setenv("MMR_CHANNEL_DIR", g_channelDir, 1);
    std::atexit(&RemoveChannelDir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Decoders(std::span<const uint8_t>(data, size));
    RunScript(data, size);
    return 0;
}
