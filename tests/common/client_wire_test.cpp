// The volume and seeking objects of two filters against the reference thin client over the
// host channel: their commands as the client decodes them, the channel dropped under both,
// and the next filter of the process linking again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "client/client.h"
#include "common/basic_audio.h"
#include "common/source_seeking.h"
#include "netserver/network_server.h"
#include "netserver/process_state.h"
#include "netserver/server_impl.h"
#include "platform/os/host_stand_ins.h"
#include "tests/client/client_fixture.h"

namespace mmr::test {
namespace {

// The client's log lines; counts those that contain every one of given parts.
class LogCapture {
public:
    // The client's sink appends here while the test body may be counting, so each access to lines_
    // goes through mu_.
    void Add(const std::string& line) {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.push_back(line);
    }
    // Matches plain substrings in any position and order, so a part must carry enough of the JSON
    // to be unambiguous. An empty list of parts would count every line.
    int Count(const std::vector<std::string>& parts) {
        std::lock_guard<std::mutex> lock(mu_);
        int n = 0;
        for (const std::string& line : lines_) {
            bool all = true;
            for (const std::string& p : parts)
                all = all && line.find(p) != std::string::npos;
            n += all ? 1 : 0;
        }
        return n;
    }
    // Serves as the failure message of the count checks. It takes mu_ itself, and std::mutex is
    // not recursive, so it must not be called with the lock held.
    std::string All() {
        std::lock_guard<std::mutex> lock(mu_);
        std::string s;
        for (const std::string& line : lines_)
            s += line + "\n";
        return s;
    }

private:
    std::mutex mu_;
    std::vector<std::string> lines_;
};

// The trailing comma ends the number: without it session 1 would also match a record of session
// 12. It relies on another field following the session in the record.
std::string Session(int32_t sid) {
    return "\"session\":" + std::to_string(sid) + ",";
}

class ClientWire : public ::testing::Test {
protected:
    void SetUp() override {
        // StartClient hands the client this same directory, which is how the two ends meet. The
        // last argument 1 overwrites the value an earlier test left in the environment.
        setenv("MMR_CHANNEL_DIR", dir_.path().c_str(), 1);
        setenv("MMR_REGISTRY", (dir_.path() + "/registry.reg").c_str(), 1);
        // The server state belongs to the process, not to the fixture, so it is reset both here
        // and in TearDown to keep sessions from leaking between tests.
        MmrResetProcessStateForTesting();
        // A dropped channel must not cost the full protocol waits.
        MmrServerOptions options;
        options.waitScale = 0.05;
        MmrSetDefaultServerOptionsForTesting(&options);
        // The mixer state outlives the fixture too: it is saved here, replaced by a default one
        // for the test, and put back in TearDown.
        mixer_ = os::GetHostMixerState();
        os::SetHostMixerState(os::HostMixerState{});
    }
    void TearDown() override {
        MmrResetProcessStateForTesting();
        MmrSetDefaultServerOptionsForTesting(nullptr);
        os::SetHostMixerState(mixer_);
        // Stopping must happen before the members are destroyed: log_ is declared after client_
        // and so dies first, while the sink still points at it. The pointer is null when a test
        // never started a client.
        if (client_)
            client_->Stop();
    }

    // The caller's channel_dir is overwritten. A failed ASSERT leaves only this helper, not the
    // calling test, which then runs on with the failure recorded.
    void StartClient(client::ClientConfig config) {
        config.channel_dir = dir_.path();
        client_ = std::make_unique<client::Client>(config);
        // Installed before Start so that the lines written from the very beginning are counted.
        client_->SetLogSink([this](const std::string& line) { log_.Add(line); });
        std::string error;
        ASSERT_TRUE(client_->Start(&error)) << error;
    }

    // Registers a session as a filter does; the server or nullptr.
    MmrNetworkServer* Link(int32_t* sid) {
        // Starting at -1 makes a call that never writes its result fail the check below. The
        // checks are EXPECT because ASSERT cannot be used in a function returning a value; callers
        // assert on the pointer instead.
        int32_t result = -1;
        MmrProxyReply reply;
        MmrNetworkServer* server = MmrCreateNetworkServerInterface(sid, &result, &reply);
        EXPECT_NE(server, nullptr);
        EXPECT_EQ(result, 0);
        return result == 0 ? server : nullptr;
    }

    // Declared first, so it is destroyed last, after the client that uses the directory.
    client::testing::TempDir dir_;
    os::HostMixerState mixer_;
    std::unique_ptr<client::Client> client_;
    LogCapture log_;
};

TEST_F(ClientWire, CommandsOfTwoFiltersThenTheChannelDropsUnderBoth) {
    client::ClientConfig config;
    config.commands[SET_BALANCE].drop = true;
    StartClient(config);

    int32_t renderer = -1, source = -1;
    MmrNetworkServer* server = Link(&renderer);
    ASSERT_NE(server, nullptr);
    // Both sessions share one server object and differ only in their id, which is why a drop
    // caused by one filter reaches the other.
    ASSERT_EQ(Link(&source), server) << "one server per process";
    CMMRBasicAudio audio(nullptr, nullptr);
    audio.SetNetworkServer(server, renderer);
    MmrOpenUrlReply reply;
    reply.seekingCapabilities = 0xF;
    // In 100 ns units, so 600000000 is 60 s.
    reply.duration = 600000000;
    HRESULT hr = S_OK;
    CCritSec stateLock;
    auto* seeking = new CMMRSourceSeeking(nullptr, nullptr, &hr, &stateLock, reply, server, source);
    // The object starts with no references; this takes the first, and the NonDelegatingRelease at
    // the end of the test deletes it. The audio object lives on the stack and is never counted.
    seeking->NonDelegatingAddRef();

    EXPECT_EQ(audio.put_Volume(-2500), S_OK);
    // The current position is 10 s. The stop of 42 goes with AM_SEEKING_NoPositioning, to show
    // that the value is sent even when its flags ask for no move.
    LONGLONG current = 100000000, stop = 42;
    EXPECT_EQ(seeking->SetPositions(&current, AM_SEEKING_AbsolutePositioning, &stop,
                                    AM_SEEKING_NoPositioning),
              S_OK);
    EXPECT_EQ(log_.Count({"\"rec\":\"command\"", "\"name\":\"SET_VOLUME\"", Session(renderer),
                          "\"length\":4", "\"volume\":-2500"}),
              1)
        << log_.All();
    // The 32 bytes are two halves of 16, each a 64-bit time, 32-bit flags and 4 bytes of padding.
    EXPECT_EQ(log_.Count({"\"rec\":\"command\"", "\"name\":\"SET_POSITIONS\"", Session(source),
                          "\"length\":32",
                          "\"current\":100000000,\"current_flags\":1,\"stop\":42,"
                          "\"stop_flags\":0"}),
              1)
        << log_.All();

    // The client drops the channel on the balance: both filters' commands fail from then on.
    EXPECT_EQ(audio.put_Balance(100), E_FAIL);
    // The balance went out on the renderer's session, yet this call on the source's session fails
    // as well.
    EXPECT_EQ(seeking->SetPositions(&current, AM_SEEKING_AbsolutePositioning, &stop, 0), E_FAIL);
    EXPECT_EQ(audio.put_Volume(-1), E_FAIL);

    // Both filters give their sessions up, withdrawing the links first.
    audio.ClearNetworkServer();
    seeking->ClearNetworkServer();
    // Giving up a session succeeds with 0 even though its channel is already gone.
    EXPECT_EQ(MmrDestroyNetworkServerInterface(renderer), 0);
    EXPECT_EQ(MmrDestroyNetworkServerInterface(source), 0);
    EXPECT_EQ(audio.put_Volume(-3), S_OK) << "no link: stored only";
    EXPECT_EQ(seeking->SetPositions(&current, AM_SEEKING_AbsolutePositioning, &stop, 0), S_OK);
    seeking->NonDelegatingRelease();

    // Neither session nor value is given, so the failed -1 or the unlinked -3 would raise the
    // count if either had reached the client.
    EXPECT_EQ(log_.Count({"\"rec\":\"command\"", "\"name\":\"SET_VOLUME\""}), 1)
        << "nothing of the withdrawn links";
    EXPECT_EQ(log_.Count({"\"rec\":\"command\"", "\"name\":\"SET_POSITIONS\""}), 1) << log_.All();
}

// Once the sessions a dropped channel broke are destroyed, the next registration opens a
// fresh channel.
TEST_F(ClientWire, TheNextFilterLinksAgainAfterTheChannelDropped) {
    client::ClientConfig config;
    config.commands[SET_BALANCE].drop = true;
    StartClient(config);
    int32_t first = -1;
    MmrNetworkServer* server = Link(&first);
    ASSERT_NE(server, nullptr);
    CMMRBasicAudio audio(nullptr, nullptr);
    audio.SetNetworkServer(server, first);
    EXPECT_EQ(audio.put_Balance(100), E_FAIL);
    audio.ClearNetworkServer();
    EXPECT_EQ(MmrDestroyNetworkServerInterface(first), 0);

    int32_t next = -1;
    // The new pointer is not compared with the old one; the test only needs a server that works.
    MmrNetworkServer* again = Link(&next);
    ASSERT_NE(again, nullptr);
    CMMRBasicAudio audio2(nullptr, nullptr);
    audio2.SetNetworkServer(again, next);
    EXPECT_EQ(audio2.put_Volume(-700), S_OK);
    EXPECT_EQ(log_.Count({"\"rec\":\"command\"", "\"name\":\"SET_VOLUME\"", Session(next),
                          "\"volume\":-700"}),
              1)
        << log_.All();
    // One opening for the first session and one for the next; a count of 1 would mean the broken
    // channel had been kept.
    EXPECT_EQ(log_.Count({"\"event\":\"channel_open\""}), 2) << log_.All();
    audio2.ClearNetworkServer();
    EXPECT_EQ(MmrDestroyNetworkServerInterface(next), 0);
}

}  // namespace
}  // namespace mmr::test
