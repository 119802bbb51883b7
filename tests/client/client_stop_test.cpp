// Stopping a client, as an operator's signal or an embedder's Stop() does: the commands
// that had come are still handled (a DESTROY_PROXY the server sent just before is not lost)
// and the end names the stop, not the server; later bytes are not taken; a write that
// blocks ends; answers written on the channel thread keep their order with late ones.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "tests/client/client_fixture.h"
#include "tests/client/embedded_core.h"

namespace mmr::client::testing {
namespace {

using std::chrono::milliseconds;

// A gate a callback waits at (bounded) until the test opens it.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool reached = false;
    bool open = false;
    void Wait() {
        std::unique_lock<std::mutex> lock(mu);
        reached = true;
        cv.notify_all();
        cv.wait_for(lock, milliseconds(kWaitMs), [&] { return open; });
    }
    bool WaitReached() {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, milliseconds(kWaitMs), [&] { return reached; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(mu);
        open = true;
        cv.notify_all();
    }
};

bool Has(const std::vector<std::string>& lines, const std::vector<std::string>& parts) {
    for (const std::string& line : lines) {
        bool all = true;
        for (const std::string& p : parts)
            all = all && line.find(p) != std::string::npos;
        if (all)
            return true;
    }
    return false;
}

// mmr-client: the server writes STOP and DESTROY_PROXY and closes while the client's
// channel thread is still busy with INITIALIZE_PROXY; the stop comes before it reads them.
TEST(ClientStop, MmrClientHandlesWhatTheServerSentBeforeTheStop) {
    TempDir dir;
    ClientConfig config;
    config.channel_dir = dir.path() + "/chan";
    auto client = std::make_unique<Client>(config);
    Gate gate;
    std::mutex mu;  // outlive the client
    std::vector<std::string> lines;
    client->SetLogSink([&, c = client.get()](const std::string& line) {
        {
            std::lock_guard<std::mutex> lock(mu);
            lines.push_back(line);
        }
        if (line.find("\"dir\":\"in\"") != std::string::npos &&
            line.find("\"INITIALIZE_PROXY\"") != std::string::npos) {
            gate.Wait();
            c->Stop();  // on the channel thread: the stop comes before the next read
        }
    });
    std::string error;
    ASSERT_TRUE(client->Start(&error)) << error;
    {
        FakeChannel ch(client->endpoint());
        ASSERT_TRUE(ch.Valid());
        ASSERT_TRUE(ch.Send(INITIALIZE_PROXY, 7, std::vector<uint8_t>(16, 0)));
        ASSERT_TRUE(gate.WaitReached());
        ASSERT_TRUE(ch.Send(STOP, 7));
        ASSERT_TRUE(ch.Send(DESTROY_PROXY, 7));
    }  // the server closes its end
    gate.Open();
    ASSERT_TRUE(client->WaitUntil([](const ClientStats& s) { return s.channels_open == 0; },
                                  milliseconds(kWaitMs)));
    EXPECT_EQ(client->Stats().sessions_live, 0);
    client.reset();
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_TRUE(Has(lines, {"\"dir\":\"in\"", "\"name\":\"STOP\""}));
    EXPECT_TRUE(Has(lines, {"\"dir\":\"in\"", "\"name\":\"DESTROY_PROXY\"", "\"session\":7"}));
    EXPECT_TRUE(Has(lines, {"\"event\":\"channel_closed\"", "\"reason\":\"stopped\""}));
    EXPECT_FALSE(Has(lines, {"\"reason\":\"closed by the server\""}));
}

// The embedded core: what was pushed before Stop() is handled, what is pushed after is not.
TEST(ClientStop, TheCoreHandlesWhatWasPushedBeforeTheStopAndNothingAfter) {
    auto side = std::make_shared<EmbedderSide>();
    Gate gate;
    std::atomic<Core*> self{nullptr};
    CoreEvents events = CaptureEvents(side);
    events.log_line = [inner = events.log_line, &gate, &self](const std::string& line) {
        inner(line);
        if (line.find("\"dir\":\"in\"") != std::string::npos &&
            line.find("\"INITIALIZE_PROXY\"") != std::string::npos) {
            gate.Wait();
            self.load()->Stop();
        }
    };
    std::unique_ptr<Core> core = MakeCore({}, side, std::move(events));
    ASSERT_TRUE(core);
    self.store(core.get());
    const auto init = Command(INITIALIZE_PROXY, 3, std::vector<uint8_t>(16));
    ASSERT_TRUE(core->PushBytes(init.data(), init.size()));
    ASSERT_TRUE(gate.WaitReached());
    const auto destroy = Command(DESTROY_PROXY, 3);
    ASSERT_TRUE(core->PushBytes(destroy.data(), destroy.size()));
    core->PushClosed();
    gate.Open();
    ASSERT_TRUE(side->WaitClosed());
    const auto late = Command(RUN, 3, std::vector<uint8_t>(8));
    EXPECT_FALSE(core->PushBytes(late.data(), late.size()));
    self.store(nullptr);
    core.reset();
    std::lock_guard<std::mutex> lock(side->mu);
    EXPECT_EQ(*side->closed, "stopped");
    EXPECT_TRUE(Has(side->log, {"\"dir\":\"in\"", "\"name\":\"DESTROY_PROXY\""}));
    EXPECT_FALSE(Has(side->log, {"\"dir\":\"in\"", "\"name\":\"RUN\""}));
}

// A transport whose writes wait at a gate; it notes writes that overlap.
class GatedTransport : public ChannelTransport {
public:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<int32_t> ids;  // in the order the writes began
        int active = 0;
        bool overlapped = false;
        bool cancelled = false;
        int32_t hold = 0;  // a write of this id waits for release or Cancel
        bool released = false;
    };
    explicit GatedTransport(std::shared_ptr<State> s) : s_(std::move(s)) {}
    bool Write(const uint8_t* data, size_t size) override {
        if (size < kMmrResultHeaderSize)
            return false;
        const MmrResultHeader h = MmrDecodeResultHeader(data);
        std::unique_lock<std::mutex> lock(s_->mu);
        s_->overlapped = s_->overlapped || s_->active > 0;
        ++s_->active;
        s_->ids.push_back(h.commandId);
        s_->cv.notify_all();
        if (h.commandId == s_->hold)
            s_->cv.wait(lock, [&] { return s_->released || s_->cancelled; });
        --s_->active;
        return !s_->cancelled;
    }
    void Cancel() override {
        std::lock_guard<std::mutex> lock(s_->mu);
        s_->cancelled = true;
        s_->cv.notify_all();
    }

private:
    std::shared_ptr<State> s_;
};

bool WaitFor(const std::shared_ptr<GatedTransport::State>& s, size_t writes) {
    std::unique_lock<std::mutex> lock(s->mu);
    return s->cv.wait_for(lock, milliseconds(kWaitMs), [&] { return s->ids.size() >= writes; });
}

// An answer due at once waits behind a late one that is being written, and goes after it.
TEST(ClientStop, AnAnswerDueAtOnceWaitsForTheWriteInProgress) {
    auto state = std::make_shared<GatedTransport::State>();
    state->hold = PAUSE;
    auto side = std::make_shared<EmbedderSide>();
    Gate handled;
    CoreEvents events = CaptureEvents(side);
    events.log_line = [inner = events.log_line, &handled](const std::string& line) {
        inner(line);
        if (line.find("\"dir\":\"in\"") != std::string::npos &&
            line.find("\"name\":\"STOP\"") != std::string::npos)
            handled.Open();  // RUN, before it, has been handled and its answer placed
    };
    CoreConfig config;
    config.commands[PAUSE].delay_ms = 1;
    std::string error;
    std::unique_ptr<Core> core =
        Core::Create(config, std::make_unique<GatedTransport>(state), std::move(events), &error);
    ASSERT_TRUE(core) << error;
    const auto pause = Command(PAUSE, 1);
    ASSERT_TRUE(core->PushBytes(pause.data(), pause.size()));
    ASSERT_TRUE(WaitFor(state, 1));  // the late answer's write has begun, and waits
    const auto run = Command(RUN, 1, std::vector<uint8_t>(8));
    const auto stop = Command(STOP, 1);
    ASSERT_TRUE(core->PushBytes(run.data(), run.size()));
    ASSERT_TRUE(core->PushBytes(stop.data(), stop.size()));
    {
        std::unique_lock<std::mutex> lock(handled.mu);
        ASSERT_TRUE(handled.cv.wait_for(lock, milliseconds(kWaitMs), [&] { return handled.open; }));
    }
    {
        std::lock_guard<std::mutex> lock(state->mu);
        state->released = true;
        state->cv.notify_all();
    }
    ASSERT_TRUE(WaitFor(state, 3));
    core.reset();
    std::lock_guard<std::mutex> lock(state->mu);
    EXPECT_EQ(state->ids, (std::vector<int32_t>{PAUSE, RUN, STOP}));
    EXPECT_FALSE(state->overlapped);
}

// An answer written on the channel thread to a channel that takes nothing: Stop() ends it.
TEST(ClientStop, StopEndsAnAnswerWriteThatBlocks) {
    auto state = std::make_shared<GatedTransport::State>();
    state->hold = INITIALIZE_PROXY;
    auto side = std::make_shared<EmbedderSide>();
    std::string error;
    std::unique_ptr<Core> core =
        Core::Create({}, std::make_unique<GatedTransport>(state), CaptureEvents(side), &error);
    ASSERT_TRUE(core) << error;
    const auto init = Command(INITIALIZE_PROXY, 1, std::vector<uint8_t>(16));
    ASSERT_TRUE(core->PushBytes(init.data(), init.size()));
    ASSERT_TRUE(WaitFor(state, 1));
    core->Stop();  // returns once the write has ended and the threads are joined
    EXPECT_TRUE(core->Ended());
    std::lock_guard<std::mutex> lock(side->mu);
    EXPECT_EQ(side->closed.value_or(""), "stopped");
}

}  // namespace
}  // namespace mmr::client::testing
