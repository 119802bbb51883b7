// The media seam: a presentation that waits on a full buffer holds up no command (the
// server awaits VIDEO_FORMAT without a limit), a control releases it, and message 16 goes
// only when the presentation says the end was presented, once.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "tests/client/embedded_core.h"
#include "tests/client/fake_server.h"
#include "tests/client/jpeg_sample.h"

namespace mmr::client::testing {
namespace {

// What the presentation saw, shared with the test.
struct Presented {
    std::mutex mu;
    std::condition_variable cv;
    int frames = 0;         // guarded by mu
    bool waiting = false;   // guarded by mu: in OnVideo, its buffer "full"
    uint64_t releases = 0;  // guarded by mu: controls that empty the buffer
    EndPresented end;       // guarded by mu
    template <class P>
    bool Wait(P pred) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), pred);
    }
};

// Its buffer holds nothing: each picture waits until a flush, stop or new session.
class FullBuffer : public MediaSink {
public:
    explicit FullBuffer(std::shared_ptr<Presented> p) : p_(std::move(p)) {}
    void OnVideo(const VideoFrame&) override {
        std::unique_lock<std::mutex> lock(p_->mu);
        ++p_->frames;
        p_->waiting = true;
        p_->cv.notify_all();
        const uint64_t at = p_->releases;
        p_->cv.wait(lock, [&] { return p_->releases != at; });
        p_->waiting = false;
    }
    void OnAudio(const AudioBlock&) override {}
    void OnControl(const SessionControl& c) override {
        using Kind = SessionControl::Kind;
        if (c.kind == Kind::kBeginFlush || c.kind == Kind::kStop || c.kind == Kind::kDestroy ||
            c.kind == Kind::kStart) {
            std::lock_guard<std::mutex> lock(p_->mu);
            ++p_->releases;
            p_->cv.notify_all();
        }
    }
    void OnEnd(int32_t, EndPresented presented) override {
        std::lock_guard<std::mutex> lock(p_->mu);
        p_->end = std::move(presented);
        p_->cv.notify_all();
    }

private:
    std::shared_ptr<Presented> p_;
};

TEST(ClientMediaSeam, AFullPresentationHoldsUpNoCommandAndAnswersTheEndWhenItSays) {
    auto side = std::make_shared<EmbedderSide>();
    auto shown = std::make_shared<Presented>();
    CoreConfig config;
    config.decode = true;
    config.presentation = [shown](int) { return std::make_unique<FullBuffer>(shown); };
    std::unique_ptr<Core> core = MakeCore(std::move(config), side, CaptureEvents(side));
    ASSERT_TRUE(core);
    FakeAvListener av;
    auto push = [&](const std::vector<uint8_t>& record) {
        ASSERT_TRUE(core->PushBytes(record.data(), record.size()));
    };
    push(Command(INITIALIZE_PROXY, 1, std::vector<uint8_t>(16)));
    push(Command(VIDEO_FORMAT, 1, JpegVideoFormat(64, 48)));
    push(Command(CONNECT_SOCKET, 1, ConnectSocketPayload("127.0.0.1", av.port())));
    for (size_t i = 0; i < 3; ++i) {
        auto m = side->Message(i);
        ASSERT_TRUE(m) << i;
        EXPECT_EQ(m->status, 0) << m->commandId;
    }
    UniqueFd data = av.Accept();
    ASSERT_TRUE(data.Valid());
    const std::vector<uint8_t> jpeg = JpegFrame(64, 48);
    ASSERT_FALSE(jpeg.empty());
    MmrAvHeader h;
    h.packetType = VIDEO_SAMPLE;
    h.timesValid = 1;
    h.syncPoint = 1;
    h.stopTime = 400000;
    h.payloadLength = static_cast<int32_t>(jpeg.size());
    ASSERT_TRUE(SendAv(data.Get(), h, jpeg));
    ASSERT_TRUE(shown->Wait([&] { return shown->waiting; })) << "no picture reached the sink";

    // The presentation waits; a new format is still answered.
    push(Command(VIDEO_FORMAT, 1, JpegVideoFormat(128, 96)));
    auto f = side->Message(3);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->commandId, VIDEO_FORMAT);
    EXPECT_EQ(f->status, 0);
    {
        std::lock_guard<std::mutex> lock(shown->mu);
        EXPECT_TRUE(shown->waiting);
    }
    // BEGINFLUSH releases it.
    push(Command(BEGINFLUSH, 1));
    ASSERT_TRUE(side->Message(4));
    ASSERT_TRUE(shown->Wait([&] { return !shown->waiting; }));

    // The end: message 16 waits for the presentation.
    ASSERT_TRUE(SendAv(data.Get(), MmrAvHeader::Control(END_OF_STREAM)));
    ASSERT_TRUE(shown->Wait([&] { return static_cast<bool>(shown->end); }));
    EXPECT_EQ(side->Written(), 5u);  // nothing more yet
    EndPresented end;
    {
        std::lock_guard<std::mutex> lock(shown->mu);
        end = shown->end;
    }
    end();
    auto eos = side->Message(5);
    ASSERT_TRUE(eos);
    EXPECT_EQ(eos->commandId, CLIENT_END_OF_STREAM);
    EXPECT_EQ(eos->sessionId, 1);
    end();  // a second call sends nothing
    push(Command(STOP, 1));
    auto stop = side->Message(6);
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->commandId, STOP);  // not a second message 16
    core.reset();
    end();  // after the core has gone: nothing, no crash
}

}  // namespace
}  // namespace mmr::client::testing
