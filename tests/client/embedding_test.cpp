// The client core through its public face, as an RDP add-in embeds it: bytes pushed in any
// chunking from the embedder's thread, Stop() from every callback the core makes, and a
// throwing callback that ends only its own channel.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "tests/client/embedded_core.h"
#include "tests/client/fake_server.h"

namespace mmr::client::testing {
namespace {

using std::chrono::milliseconds;

// Joins whole records in list order with nothing between them, so a push can end in the middle of
// a record and the core has to find the boundaries itself.
std::vector<uint8_t> Stream(std::initializer_list<std::vector<uint8_t>> records) {
    std::vector<uint8_t> out;
    for (const auto& r : records)
        out.insert(out.end(), r.begin(), r.end());
    return out;
}

TEST(ClientEmbedding, BytesPushedInAnyChunkingAreAnsweredInOrder) {
    // The six commands here and the ids below share one order, because answer i is compared with
    // ids[i]. A command added to one list must be added to the other at the same place.
    const std::vector<uint8_t> stream = Stream(
        {Command(INITIALIZE_PROXY, 2, std::vector<uint8_t>(16)),
         Command(COLOR_KEY, 2, std::vector<uint8_t>(12)), Command(PAUSE, 2),
         Command(RUN, 2, std::vector<uint8_t>(8)), Command(STOP, 2), Command(DESTROY_PROXY, 2)});
    const int32_t ids[] = {INITIALIZE_PROXY, COLOR_KEY, PAUSE, RUN, STOP, DESTROY_PROXY};
    // Each chunk size gets a fresh core and side, so answers count from 0 again. A size of 1 cuts
    // through every field wider than a byte.
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{1600}}) {
        auto side = std::make_shared<EmbedderSide>();
        std::unique_ptr<Core> core = MakeCore({}, side, CaptureEvents(side));
        ASSERT_TRUE(core);
        // From a thread that is not the test's, as FreeRDP's callbacks are.
        std::thread pusher([&] {
            // The last push is cut to what remains: with chunks of 7 and 10 bytes left, it sends
            // 7, then 3, and never reads past the stream.
            for (size_t at = 0; at < stream.size(); at += chunk)
                EXPECT_TRUE(
                    core->PushBytes(stream.data() + at, std::min(chunk, stream.size() - at)));
        });
        // The thread uses locals by reference, so it must end before they do. The join also puts
        // every push before the PushClosed() below.
        pusher.join();
        for (size_t i = 0; i < std::size(ids); ++i) {
            auto m = side->Message(i);
            ASSERT_TRUE(m) << "answer " << i << ", chunks of " << chunk;
            EXPECT_EQ(m->commandId, ids[i]);
            EXPECT_EQ(m->sessionId, 2);
            EXPECT_EQ(m->status, 0);
        }
        // The close is pushed only after the six answers have been read, so it cannot overtake one
        // of them.
        core->PushClosed();
        ASSERT_TRUE(side->WaitClosed());
        EXPECT_EQ(*side->closed, "closed by the server");
        EXPECT_TRUE(core->Ended());
        // These bytes were accepted earlier in the loop, so the refusal comes from the core having
        // ended and not from their content.
        EXPECT_FALSE(core->PushBytes(stream.data(), 16));
    }
}

// A presentation whose every control can stop the core it serves.
class StoppingSink : public MediaSink {
public:
    explicit StoppingSink(std::function<void()> stop) : stop_(std::move(stop)) {}
    void OnVideo(const VideoFrame&) override {}
    void OnAudio(const AudioBlock&) override {}
    // Calls the stop from inside the core's own callback, and only for kRun. The test therefore
    // has to push RUN in its presentation case, or nothing would stop the core.
    void OnControl(const SessionControl& c) override {
        if (c.kind == SessionControl::Kind::kRun)
            stop_();
    }

private:
    std::function<void()> stop_;
};

TEST(ClientEmbedding, StopFromEveryCallbackTheCoreMakes) {
    enum class From { kNotice, kLogLine, kWrite, kClosed, kPresentation };
    const struct {
        From from;
        const char* name;
    } cases[] = {{From::kNotice, "notice"},
                 {From::kLogLine, "log line"},
                 {From::kWrite, "transport write"},
                 {From::kClosed, "closed event"},
                 {From::kPresentation, "presentation control"}};
    for (const auto& c : cases) {
        for (int run = 0; run < 5; ++run) {
            auto side = std::make_shared<EmbedderSide>();
            // The callbacks are built before the core exists, so they reach it through this shared
            // cell. It stays null until MakeCore() has returned, and a callback that runs earlier
            // neither stops nor counts.
            auto self = std::make_shared<std::atomic<Core*>>(nullptr);
            std::atomic<int> stops{0};
            auto stop = [self, &stops] {
                // The count goes up only after Stop() has returned, so a Stop() that hung inside a
                // callback would not be counted.
                if (Core* core = self->load()) {
                    core->Stop();
                    ++stops;
                }
            };
            CoreConfig config;
            CoreEvents events = CaptureEvents(side);
            switch (c.from) {
                case From::kNotice:
                    // The capture copies the original handler before the assignment replaces it.
                    // Calling events.notice from inside would call the wrapper itself without end.
                    events.notice = [inner = events.notice, stop](const std::string& t) {
                        inner(t);
                        stop();
                    };
                    break;
                case From::kLogLine:
                    events.log_line = [inner = events.log_line, stop](const std::string& l) {
                        inner(l);
                        // Other log lines pass through, so the stop falls while a received record
                        // is being logged.
                        if (l.find("\"dir\":\"in\"") != std::string::npos)
                            stop();
                    };
                    break;
                case From::kWrite:
                    side->on_write = stop;
                    break;
                case From::kClosed:
                    events.closed = [inner = events.closed, stop](const std::string& r) {
                        // The stop comes first here, unlike in the other wrappers, because inner
                        // reports the close that WaitClosed() waits for. In the other order the
                        // test could wake and clear the cell before stop() read it, and the count
                        // would stay 0.
                        stop();
                        inner(r);
                    };
                    break;
                case From::kPresentation:
                    config.decode = true;
                    config.presentation = [stop](int) {
                        return std::make_unique<StoppingSink>(stop);
                    };
                    break;
            }
            std::unique_ptr<Core> core = MakeCore(std::move(config), side, std::move(events));
            ASSERT_TRUE(core);
            // Stored before the first push, so callbacks caused by the pushed command find the
            // core.
            self->store(core.get());
            std::vector<uint8_t> in = Command(INITIALIZE_PROXY, 1, std::vector<uint8_t>(16));
            // INITIALIZE_PROXY serves the log, write and closed cases. The notice case needs a
            // command that raises a notice, here a connect to an address reserved for
            // documentation.
            if (c.from == From::kNotice)
                in = Command(CONNECT_SOCKET, 1, ConnectSocketPayload("192.0.2.1", 9427));
            if (c.from == From::kPresentation)
                in = Command(RUN, 1, std::vector<uint8_t>(8));
            core->PushBytes(in.data(), in.size());
            // In this case the stop sits in the closed event itself, so something else has to end
            // the channel first.
            if (c.from == From::kClosed)
                core->PushClosed();
            ASSERT_TRUE(side->WaitClosed()) << c.name << ", run " << run;
            EXPECT_TRUE(core->Ended()) << c.name;
            // Cleared before the core is destroyed, so a callback that starts during the teardown
            // finds null and leaves the core alone.
            self->store(nullptr);
            core.reset();                          // joins what the Stop() from inside could not
            EXPECT_GE(stops.load(), 1) << c.name;  // and the Stop() returned
        }
    }
}

TEST(ClientEmbedding, AThrowingCallbackEndsOnlyItsOwnChannel) {
    auto sideA = std::make_shared<EmbedderSide>();
    auto sideB = std::make_shared<EmbedderSide>();
    CoreEvents throwing = CaptureEvents(sideA);
    // Replaces the capturing handler altogether and throws only for an incoming record, so the
    // failure is set off by the push below.
    throwing.log_line = [](const std::string& line) {
        if (line.find("\"dir\":\"in\"") != std::string::npos)
            throw std::runtime_error("the embedder's log is full");
    };
    std::unique_ptr<Core> a = MakeCore({}, sideA, std::move(throwing));
    std::unique_ptr<Core> b = MakeCore({}, sideB, CaptureEvents(sideB));
    ASSERT_TRUE(a && b);
    const std::vector<uint8_t> init = Command(INITIALIZE_PROXY, 0, std::vector<uint8_t>(16));
    a->PushBytes(init.data(), init.size());
    ASSERT_TRUE(sideA->WaitClosed());
    // The reason for closing carries both the callback that failed and the exception's own text,
    // so an embedder can tell its own error from a network one.
    EXPECT_NE(sideA->closed->find("the log sink threw: the embedder's log is full"),
              std::string::npos)
        << *sideA->closed;
    EXPECT_TRUE(a->Ended());
    EXPECT_FALSE(a->PushBytes(init.data(), init.size()));

    // The other channel goes on as if nothing happened.
    ASSERT_TRUE(b->PushBytes(init.data(), init.size()));
    auto m = sideB->Message(0);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->commandId, INITIALIZE_PROXY);
    EXPECT_FALSE(b->Ended());
}

// A presentation that throws: the channel says so and goes on answering.
class ThrowingSink : public MediaSink {
public:
    void OnVideo(const VideoFrame&) override {}
    void OnAudio(const AudioBlock&) override {}
    void OnControl(const SessionControl&) override { throw std::runtime_error("no window"); }
};

TEST(ClientEmbedding, AThrowingPresentationIsANoticeNotACrash) {
    auto side = std::make_shared<EmbedderSide>();
    CoreConfig config;
    config.decode = true;
    config.presentation = [](int) { return std::make_unique<ThrowingSink>(); };
    std::unique_ptr<Core> core = MakeCore(std::move(config), side, CaptureEvents(side));
    ASSERT_TRUE(core);
    // Both records go in as one push. INITIALIZE_PROXY takes answer 0, so PAUSE must be answer 1,
    // which shows that the throwing sink cost the later command nothing.
    const std::vector<uint8_t> in =
        Stream({Command(INITIALIZE_PROXY, 4, std::vector<uint8_t>(16)), Command(PAUSE, 4)});
    core->PushBytes(in.data(), in.size());
    // Matches on the exception's text; the notice must also name session 4.
    auto n = side->WaitNotice("no window");
    ASSERT_TRUE(n);
    EXPECT_NE(n->find("session 4"), std::string::npos) << *n;
    auto m = side->Message(1);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->commandId, PAUSE);
    EXPECT_FALSE(core->Ended());
}

TEST(ClientEmbedding, CreateRefusesWhatItCannotServe) {
    std::string error;
    EXPECT_FALSE(Core::Create({}, nullptr, {}, &error));
    EXPECT_EQ(error, "no channel transport");
    CoreConfig bad;
    // An IPv4 prefix has at most 32 bits, so 33 is out of range.
    bad.av_addresses.allow.push_back("10.0.0.0/33");
    auto side = std::make_shared<EmbedderSide>();
    // A real transport is passed this time, so the address rule alone can cause the refusal, and
    // the message must quote the bad entry.
    EXPECT_FALSE(Core::Create(bad, std::make_unique<CaptureTransport>(side), {}, &error));
    EXPECT_NE(error.find("10.0.0.0/33"), std::string::npos) << error;
}

}  // namespace
}  // namespace mmr::client::testing
