// The add-in's worker with the client core inside: it asks for framed streams, answers a
// command on a raw channel and on a framed stream (acknowledging what the core took), and
// ends the channel on its side when more comes than its bound.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "client/api/mmr_client.h"
#include "netserver/records.h"
#include "rdp/addin/channel_worker.h"
#include "rdp/mux/mux_frame.h"

namespace mmr::rdp {
namespace {

using namespace std::chrono_literals;

class WorkerTest : public ::testing::Test {
protected:
    void Start(WorkerConfig config = {}, client::CoreConfig core = {}) {
        worker_ = std::make_unique<ChannelWorker>(
            core, config,
            [this](const uint8_t* d, size_t n) {
                std::lock_guard<std::mutex> lock(mu_);
                out_.insert(out_.end(), d, d + n);
                return true;
            },
            [](int, const std::string&) {}, [](const std::string&) {});
        worker_->Start();
    }
    void TearDown() override {
        if (worker_)
            worker_->Stop();
    }
    std::vector<uint8_t> Out() {
        std::lock_guard<std::mutex> lock(mu_);
        return out_;
    }
    // Waits, bounded, until the output holds `n` bytes past `from`.
    bool WaitOut(size_t n) {
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (Out().size() < n)
            if (std::chrono::steady_clock::now() > until)
                return false;
            else
                std::this_thread::sleep_for(2ms);
        return true;
    }
    void Push(const std::vector<uint8_t>& b) { ASSERT_TRUE(worker_->Push(b.data(), b.size())); }
    static std::vector<uint8_t> InitializeProxy() {
        const std::vector<uint8_t> payload(16, 0);
        return MmrCommand(INITIALIZE_PROXY, 0, payload).Bytes();
    }

    std::unique_ptr<ChannelWorker> worker_;
    std::mutex mu_;
    std::vector<uint8_t> out_;
};

TEST_F(WorkerTest, RawChannelIsAnsweredInPlainRecordsAfterTheHello) {
    Start();
    ASSERT_TRUE(WaitOut(kHelloSize));
    EXPECT_EQ(DecodeHello(Out().data()), kHelloAsk);
    const size_t hellos = Out().size();
    ASSERT_EQ(hellos % kHelloSize, 0u);
    Push(InitializeProxy());
    ASSERT_TRUE(WaitOut(hellos + 24));
    std::vector<uint8_t> out = Out();
    // Hellos may go on until the command came; the answer follows them.
    size_t at = 0;
    while (at + kHelloSize <= out.size() && DecodeHello(out.data() + at))
        at += kHelloSize;
    ASSERT_GE(out.size(), at + 24);
    const MmrResultHeader r = MmrDecodeResultHeader(out.data() + at);
    EXPECT_EQ(r.commandId, INITIALIZE_PROXY);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(worker_->Framed());
}

TEST_F(WorkerTest, FramedStreamIsAnsweredInItsOwnFramesAndAcknowledged) {
    Start();
    ASSERT_TRUE(WaitOut(kHelloSize));
    std::vector<uint8_t> in(kHelloSize);
    EncodeHello(kHelloAnswer, in.data());
    AppendFrame(&in, 3, FrameType::kOpen);
    AppendFrame(&in, 0, FrameType::kPing);
    const auto cmd = InitializeProxy();
    AppendFrame(&in, 3, FrameType::kData, cmd);
    Push(in);
    // Find the stream's answer and its ack among the frames after the hellos.
    bool answered = false, acked = false;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!(answered && acked) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
        std::vector<uint8_t> out = Out();
        size_t at = 0;
        while (at + kHelloSize <= out.size() && DecodeHello(out.data() + at))
            at += kHelloSize;
        FrameReader reader;
        std::vector<uint8_t> answer;
        reader.Feed(std::span<const uint8_t>(out.data() + at, out.size() - at),
                    [&](const FrameHeader& h, std::span<const uint8_t> p) {
                        EXPECT_EQ(h.stream, 3u);
                        if (h.type == static_cast<uint16_t>(FrameType::kAck)) {
                            uint32_t n;
                            std::memcpy(&n, p.data(), 4);
                            acked = n == cmd.size();
                        } else if (h.type == static_cast<uint16_t>(FrameType::kData)) {
                            answer.insert(answer.end(), p.begin(), p.end());
                        }
                    });
        if (answer.size() >= 24)
            answered = MmrDecodeResultHeader(answer.data()).commandId == INITIALIZE_PROXY;
    }
    EXPECT_TRUE(answered);
    EXPECT_TRUE(acked);
    EXPECT_TRUE(worker_->Framed());
    EXPECT_EQ(worker_->Streams(), 1u);
}

TEST_F(WorkerTest, MoreThanItsBoundEndsTheChannelOnItsSideAndNeverBlocks) {
    WorkerConfig config;
    config.queue_limit = 64 * 1024;
    Start(config);
    // The callback's side: pushes beyond the bound fail at once instead of waiting.
    const std::vector<uint8_t> chunk(16 * 1024, 0x5A);
    bool refused = false;
    for (int i = 0; i < 64 && !refused; ++i)
        refused = !worker_->Push(chunk.data(), chunk.size());
    // The worker may drain between pushes; push until the bound is met in one go.
    for (int i = 0; i < 10000 && !refused; ++i)
        refused = !worker_->Push(chunk.data(), chunk.size());
    EXPECT_TRUE(refused);
    EXPECT_FALSE(worker_->Push(chunk.data(), 1));  // and stays refused
}

TEST_F(WorkerTest, ACoreThatTakesNothingCountsTowardTheBound) {
    // The core freezes at its first command and takes nothing more; what the channel then
    // brings is held for it, and the bound counts it: the callback's side is refused in the
    // end instead of the add-in growing without limit.
    WorkerConfig config;
    config.queue_limit = 1u << 20;
    client::CoreConfig core;
    core.freeze_on = INITIALIZE_PROXY;
    Start(config, core);
    Push(InitializeProxy());
    const std::vector<uint8_t> chunk(64 * 1024, 0);
    size_t pushed = 0;
    bool refused = false;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!refused && pushed < (64u << 20) && std::chrono::steady_clock::now() < until) {
        refused = !worker_->Push(chunk.data(), chunk.size());
        if (!refused)
            pushed += chunk.size();
        else
            break;
        std::this_thread::sleep_for(1ms);  // pacing only: the bound is the state waited for
    }
    EXPECT_TRUE(refused);
    EXPECT_LT(pushed, 16u << 20);  // the core's own queue (4 MiB) plus the bound, not more
}

}  // namespace
}  // namespace mmr::rdp
