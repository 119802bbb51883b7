// The volume object against a scripted client on an in-memory channel, with the host mixer
// stand-in as the speakers' mute switch.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/basic_audio.h"
#include "platform/os/host_stand_ins.h"
#include "tests/netserver/fake_client.h"

namespace mmr::test {
namespace {

using os::HostMixerState;

// The host mixer in a chosen state for one test, put back afterwards.
class MixerScope {
public:
    explicit MixerScope(const HostMixerState& s) : m_saved(os::GetHostMixerState()) {
        os::SetHostMixerState(s);
    }
    ~MixerScope() { os::SetHostMixerState(m_saved); }
    static void SetMuted(bool muted) {
        HostMixerState s = os::GetHostMixerState();
        s.muted = muted;
        os::SetHostMixerState(s);
    }
    static void SetReadResult(os::MmResult rc) {
        HostMixerState s = os::GetHostMixerState();
        s.read_result = rc;
        os::SetHostMixerState(s);
    }

private:
    HostMixerState m_saved;
};

HostMixerState Unmuted() {
    return HostMixerState{};
}
HostMixerState Muted() {
    HostMixerState s;
    s.muted = true;
    return s;
}

// The int32 payloads of every command `id` the client saw for `session`, in order.
std::vector<int32_t> Values(ScriptedClient& client, int32_t id, int32_t session) {
    std::vector<int32_t> out;
    for (const SeenCommand& c : client.Seen()) {
        if (c.header.commandId != id || c.header.sessionId != session)
            continue;
        EXPECT_EQ(c.header.payloadLength, 4);
        EXPECT_EQ(c.header.reserved, 0);
        EXPECT_EQ(c.payload.size(), 4u);
        if (c.payload.size() == 4)
            out.push_back(MmrGetLeI32(c.payload.data()));
    }
    return out;
}

// Answers every command, except `id` for `session`, which gets `status` (or no answer at
// all when `silent`).
ClientPolicy AnswerExcept(int32_t id, int32_t session, int32_t status, bool silent = false) {
    return [=](const SeenCommand& c) -> std::vector<std::vector<uint8_t>> {
        if (c.header.commandId == id && c.header.sessionId == session) {
            if (silent)
                return {};
            return {MmrEncodeResultMessage(id, session, status)};
        }
        return AcceptAll(c);
    };
}

class BasicAudio : public ::testing::Test {
protected:
    // Waits of a hundredth: a silent client costs 80 ms, not 8 s.
    ServerFixture fx_{0.01};
};

TEST_F(BasicAudio, VolumeAndBalanceReachTheClientAsGiven) {
    MixerScope mixer(Unmuted());
    int32_t sid = -1;
    ASSERT_EQ(fx_.Register(&sid), 0);
    CMMRBasicAudio audio(nullptr, nullptr);
    audio.SetNetworkServer(fx_.server.get(), sid);

    // No range checks: what is put goes out.
    for (LONG v : {-2500L, 500L, -10000L, 0L})
        EXPECT_EQ(audio.put_Volume(v), S_OK) << v;
    for (LONG b : {20000L, -10000L})
        EXPECT_EQ(audio.put_Balance(b), S_OK) << b;
    EXPECT_EQ(Values(*fx_.client, SET_VOLUME, sid), (std::vector<int32_t>{-2500, 500, -10000, 0}));
    EXPECT_EQ(Values(*fx_.client, SET_BALANCE, sid), (std::vector<int32_t>{20000, -10000}));
    LONG v = 1, b = 1;
    EXPECT_EQ(audio.get_Volume(&v), S_OK);
    EXPECT_EQ(audio.get_Balance(&b), S_OK);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(b, -10000);
    EXPECT_EQ(audio.get_Volume(nullptr), E_POINTER);
    EXPECT_EQ(audio.get_Balance(nullptr), E_POINTER);
}

TEST_F(BasicAudio, WithoutALinkValuesAreOnlyStored) {
    MixerScope mixer(Unmuted());
    int32_t sid = -1;
    ASSERT_EQ(fx_.Register(&sid), 0);
    CMMRBasicAudio audio(nullptr, nullptr);
    EXPECT_EQ(audio.put_Volume(-300), S_OK);
    EXPECT_EQ(audio.put_Balance(77), S_OK);
    EXPECT_EQ(audio.SendVolume(), S_OK);
    // A link that came and went: the same.
    audio.SetNetworkServer(fx_.server.get(), sid);
    audio.ClearNetworkServer();
    EXPECT_EQ(audio.put_Volume(-400), S_OK);
    LONG v = 0, b = 0;
    audio.get_Volume(&v);
    audio.get_Balance(&b);
    EXPECT_EQ(v, -400);
    EXPECT_EQ(b, 77);
    EXPECT_EQ(fx_.client->Count(SET_VOLUME) + fx_.client->Count(SET_BALANCE), 0);
}

TEST_F(BasicAudio, RefusedOrUnansweredCommandsFailAndKeepTheValue) {
    MixerScope mixer(Unmuted());
    int32_t sid = -1;
    ASSERT_EQ(fx_.Register(&sid), 0);
    CMMRBasicAudio audio(nullptr, nullptr);
    audio.SetNetworkServer(fx_.server.get(), sid);

    fx_.client->SetPolicy(AnswerExcept(SET_VOLUME, sid, 3));
    EXPECT_EQ(audio.put_Volume(-1200), E_FAIL);
    fx_.client->SetPolicy(AnswerExcept(SET_BALANCE, sid, -1));
    EXPECT_EQ(audio.put_Balance(300), E_FAIL);
    LONG v = 0, b = 0;
    audio.get_Volume(&v);
    audio.get_Balance(&b);
    EXPECT_EQ(v, -1200);
    EXPECT_EQ(b, 300);

    // No answer at all: the (scaled) wait runs out, and the session is broken for good.
    fx_.client->SetPolicy(AnswerExcept(SET_VOLUME, sid, 0, /*silent=*/true));
    EXPECT_EQ(audio.put_Volume(-50), E_FAIL);
    fx_.client->SetPolicy(AcceptAll);
    EXPECT_EQ(audio.put_Balance(1), E_FAIL) << "a broken session's commands fail at once";
}

TEST_F(BasicAudio, MuteSwitchFoundOrNotAtConstruction) {
    auto with = [](auto change) {
        HostMixerState s;
        change(s);
        return s;
    };
    struct Case {
        const char* what;
        HostMixerState mixer;
        int32_t state;  // at construction
        int32_t read;   // GetMuteState afterwards
    } cases[] = {
        {"unmuted", Unmuted(), 0, 0},
        {"muted", Muted(), 1, 1},
        {"no mixer", with([](HostMixerState& s) { s.devices = 0; }), -1, -1},
        {"device 0 does not open", with([](HostMixerState& s) { s.open_result = 2; }), 0, -1},
        {"no speakers", with([](HostMixerState& s) { s.speakers_result = 1024; }), -1, -1},
        {"no mute switch", with([](HostMixerState& s) { s.mute_control_result = 1025; }), -1, -1},
        {"switch unreadable", with([](HostMixerState& s) { s.read_result = 1; }), -1, -1},
    };
    for (const Case& c : cases) {
        MixerScope mixer(c.mixer);
        CMMRBasicAudio audio(nullptr, nullptr);
        EXPECT_EQ(audio.MuteState(), c.state) << c.what;
        EXPECT_EQ(audio.GetMuteState(), c.read) << c.what;
    }
}

TEST_F(BasicAudio, ThePollFollowsTheMuteSwitch) {
    MixerScope mixer(Unmuted());
    int32_t sid = -1;
    ASSERT_EQ(fx_.Register(&sid), 0);
    CMMRBasicAudio audio(nullptr, nullptr);
    audio.SetNetworkServer(fx_.server.get(), sid);
    ASSERT_EQ(audio.put_Volume(-2500), S_OK);

    audio.PollMuteState();  // no change: nothing
    MixerScope::SetMuted(true);
    audio.PollMuteState();
    audio.PollMuteState();  // still muted: nothing more
    EXPECT_EQ(audio.put_Volume(-2000), S_OK) << "while muted, silence goes out";
    LONG v = 0;
    audio.get_Volume(&v);
    EXPECT_EQ(v, -2000) << "the stored volume, not silence";
    MixerScope::SetMuted(false);
    audio.PollMuteState();
    // The switch stops answering: the stored volume once, then the poll has ended.
    MixerScope::SetReadResult(1);
    audio.PollMuteState();
    EXPECT_EQ(audio.MuteState(), -1);
    MixerScope::SetReadResult(0);
    MixerScope::SetMuted(true);
    audio.PollMuteState();
    EXPECT_EQ(audio.MuteState(), -1) << "a failed read is final";
    EXPECT_EQ(audio.put_Volume(-100), S_OK);
    EXPECT_EQ(Values(*fx_.client, SET_VOLUME, sid),
              (std::vector<int32_t>{-2500, -10000, -10000, -2000, -2000, -100}));
}

TEST_F(BasicAudio, AMixerThatDoesNotOpenSendsTheVolumeOnceAndStops) {
    HostMixerState s;
    s.open_result = 2;
    MixerScope mixer(s);
    int32_t sid = -1;
    ASSERT_EQ(fx_.Register(&sid), 0);
    CMMRBasicAudio audio(nullptr, nullptr);
    audio.SetNetworkServer(fx_.server.get(), sid);
    ASSERT_EQ(audio.MuteState(), 0);
    ASSERT_EQ(audio.put_Volume(-700), S_OK);
    audio.PollMuteState();
    audio.PollMuteState();
    EXPECT_EQ(audio.MuteState(), -1);
    EXPECT_EQ(Values(*fx_.client, SET_VOLUME, sid), (std::vector<int32_t>{-700, -700}));
}

// Player threads put volume and balance and the tracking thread polls the mute switch while
// the filter withdraws the link and releases its session, and the server goes away. Nothing
// may touch the server after the withdrawal, and the client sees nothing of this session
// after its DESTROY_PROXY.
TEST(BasicAudioLink, CallsRacingTheWithdrawalOfTheLinkNeverOutliveIt) {
    MixerScope mixer(Unmuted());
    for (int round = 0; round < 20; ++round) {
        auto fx = std::make_unique<ServerFixture>(0.01);
        int32_t sid = -1;
        ASSERT_EQ(fx->Register(&sid), 0);
        CMMRBasicAudio audio(nullptr, nullptr);
        audio.SetNetworkServer(fx->server.get(), sid);

        std::atomic<bool> stop{false};
        std::atomic<int> afterWithdrawal{0};
        std::atomic<bool> withdrawn{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t) {
            threads.emplace_back([&, t] {
                for (LONG i = 0; !stop.load(); ++i) {
                    const bool late = withdrawn.load();
                    HRESULT hr =
                        t == 0   ? audio.put_Volume(-i % 10000)
                        : t == 1 ? audio.put_Balance(i % 10000)
                                 : (MixerScope::SetMuted(i % 2 == 0), audio.PollMuteState(), S_OK);
                    if (late && hr != S_OK)
                        ++afterWithdrawal;  // a late call must not even fail: it has no link
                }
            });
        }
        ASSERT_TRUE(fx->client->WaitFor(SET_VOLUME, 3));
        ASSERT_TRUE(fx->client->WaitFor(SET_BALANCE, 3));
        audio.ClearNetworkServer();
        withdrawn.store(true);
        const int seenAtWithdrawal = fx->client->Count(SET_VOLUME) + fx->client->Count(SET_BALANCE);
        EXPECT_EQ(fx->server->MmrDestroyProxy(sid), 0);
        ASSERT_TRUE(fx->client->WaitFor(DESTROY_PROXY, 1));
        fx->server.reset();  // what the last session's release does
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // let the callers run on
        stop.store(true);
        for (auto& th : threads)
            th.join();

        EXPECT_EQ(afterWithdrawal.load(), 0);
        const std::vector<SeenCommand> seen = fx->client->Seen();
        bool destroyed = false;
        int volumeOrBalance = 0;
        for (const SeenCommand& c : seen) {
            const bool ours = c.header.commandId == SET_VOLUME || c.header.commandId == SET_BALANCE;
            volumeOrBalance += ours ? 1 : 0;
            EXPECT_FALSE(destroyed && ours) << "a command after the session was destroyed";
            destroyed = destroyed || c.header.commandId == DESTROY_PROXY;
        }
        EXPECT_LE(volumeOrBalance, seenAtWithdrawal + 1)
            << "at most the one command that was in flight when the withdrawal began";
    }
}

// Two filters' volume objects on one server: one client session stops answering and breaks,
// the other goes on, and a filter that registers anew after the broken one has its link.
TEST_F(BasicAudio, ABrokenSessionLeavesTheOtherAndTheNextOneAlone) {
    MixerScope mixer(Unmuted());
    int32_t bad = -1, good = -1;
    ASSERT_EQ(fx_.Register(&bad), 0);
    ASSERT_EQ(fx_.Register(&good), 0);
    CMMRBasicAudio a(nullptr, nullptr), b(nullptr, nullptr);
    a.SetNetworkServer(fx_.server.get(), bad);
    b.SetNetworkServer(fx_.server.get(), good);

    fx_.client->SetPolicy(AnswerExcept(SET_VOLUME, bad, 0, /*silent=*/true));
    std::thread stuck([&] { EXPECT_EQ(a.put_Volume(-1), E_FAIL); });
    EXPECT_EQ(b.put_Volume(-2), S_OK) << "queued behind the stuck exchange, then carried out";
    stuck.join();
    fx_.client->SetPolicy(AcceptAll);
    EXPECT_EQ(a.put_Balance(5), E_FAIL);
    EXPECT_EQ(b.put_Balance(6), S_OK);

    // The broken filter gives its session up; the next filter of the process links anew.
    a.ClearNetworkServer();
    fx_.server->MmrDestroyProxy(bad);
    int32_t next = -1;
    ASSERT_EQ(fx_.Register(&next), 0);
    CMMRBasicAudio c(nullptr, nullptr);
    c.SetNetworkServer(fx_.server.get(), next);
    EXPECT_EQ(c.put_Volume(-3), S_OK);
    EXPECT_EQ(Values(*fx_.client, SET_VOLUME, good), (std::vector<int32_t>{-2}));
    EXPECT_EQ(Values(*fx_.client, SET_VOLUME, next), (std::vector<int32_t>{-3}));
    EXPECT_EQ(Values(*fx_.client, SET_BALANCE, good), (std::vector<int32_t>{6}));
}

// A server that breaks the session in the middle of an exchange and, as the network server
// does, tells the session's callback on the sender's thread; that callback withdraws the link.
class WithdrawingServer : public MmrNetworkServer {
public:
    CMMRBasicAudio* audio = nullptr;
    int sends = 0;

    int32_t MmrInitializeProxy(int32_t*, MmrProxyReply*) override { return 0; }
    int32_t MmrConnectSocket(int32_t) override { return 0; }
    int32_t ReservedOperation(int32_t, int32_t) override { return 0; }
    int32_t SendCmd(const MmrCommand*, MmrResult* result, uint32_t) override {
        ++sends;
        audio->ClearNetworkServer();
        result->status = -1;
        return kMmrFailed;
    }
    int32_t SetEventCallback(MmrEventCallback, int32_t) override { return 0; }
    int32_t SendAVData(const MmrAvPacket*, int32_t) override { return 0; }
    int32_t SetInstanceValue(int32_t) override { return 0; }
    int32_t MmrDestroyProxy(int32_t) override { return 0; }
};

TEST(BasicAudioLink, AWithdrawalFromInsideItsOwnCommandDoesNotWaitForItself) {
    MixerScope mixer(Unmuted());
    CMMRBasicAudio audio(nullptr, nullptr);
    WithdrawingServer server;
    server.audio = &audio;
    audio.SetNetworkServer(&server, 3);
    EXPECT_EQ(audio.put_Volume(-10), E_FAIL);
    EXPECT_EQ(audio.put_Balance(10), S_OK) << "withdrawn: stored only";
    EXPECT_EQ(server.sends, 1);
}

}  // namespace
}  // namespace mmr::test
