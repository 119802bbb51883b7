// The jitter buffer bounds what it holds: a reader that fills it stops reading, so the
// writer on the other end of its connection finds its send blocked; flush, stop and close
// release a waiting reader, and none of them waits for it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "client/present/jitter_buffer.h"

namespace mmr::client::present {
namespace {

using namespace std::chrono_literals;
constexpr Ticks kMs = kTicksPerMs;
constexpr size_t kFrameBytes = 4096;

QueuedFrame Frame(int n) {
    QueuedFrame f;
    f.pts = n * 40 * kMs;
    f.duration = 40 * kMs;
    return f;
}

TEST(JitterBuffer, AFullBufferStopsTheReaderAndTheWritersSendBlocks) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const int small = 16 * 1024;
    ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    JitterBuffer buffer(500 * kMs);
    // The reader: one frame per kFrameBytes read, pushed as it comes.
    std::atomic<int> read_frames{0};
    std::thread reader([&] {
        std::vector<uint8_t> bytes(kFrameBytes);
        for (int n = 0;; ++n) {
            size_t got = 0;
            while (got < bytes.size()) {
                const ssize_t r = ::read(sv[1], bytes.data() + got, bytes.size() - got);
                if (r <= 0)
                    return;
                got += static_cast<size_t>(r);
            }
            read_frames = n + 1;
            if (buffer.PushVideo(Frame(n)) == JitterBuffer::Push::kClosed)
                return;
        }
    });
    // The writer: as fast as the connection takes it, never waiting.
    ::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    std::vector<uint8_t> frame(kFrameBytes, 0x5a);
    size_t written = 0;
    bool blocked = false;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        const ssize_t w = ::write(sv[0], frame.data(), frame.size() - written % frame.size());
        if (w > 0) {
            written += static_cast<size_t>(w);
            continue;
        }
        ASSERT_EQ(errno, EAGAIN);
        // A full socket only counts once the reader is waiting on the buffer: before
        // that it may just not have read yet.
        if (buffer.Waiting() == 1) {
            blocked = true;
            break;
        }
        std::this_thread::yield();
    }
    ASSERT_TRUE(blocked) << "the send never blocked on a full buffer";
    EXPECT_LE(buffer.VideoHeld(), 500 * kMs);
    EXPECT_GT(buffer.VideoHeld(), 500 * kMs - 40 * kMs) << "full: the next frame does not fit";
    // What the connection holds is what the socket buffers take, not the stream.
    const size_t in_flight = written - static_cast<size_t>(read_frames) * kFrameBytes;
    EXPECT_LT(in_flight, 40u * kFrameBytes);

    // The consumer makes room: the reader goes on.
    buffer.PopVideo();
    EXPECT_TRUE(buffer.WaitUntilWaiting(1, 5s));
    buffer.Close();
    ::close(sv[0]);
    reader.join();
    ::close(sv[1]);
}

TEST(JitterBuffer, FlushStopAndCloseReleaseAWaitingPush) {
    struct Case {
        const char* name;
        void (*release)(JitterBuffer&);
        JitterBuffer::Push expected;
    };
    const Case cases[] = {
        {"BEGINFLUSH", [](JitterBuffer& b) { b.BeginFlush(); }, JitterBuffer::Push::kDiscarded},
        {"STOP", [](JitterBuffer& b) { b.Clear(); }, JitterBuffer::Push::kDiscarded},
        {"close", [](JitterBuffer& b) { b.Close(); }, JitterBuffer::Push::kClosed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JitterBuffer buffer(200 * kMs);
        for (int i = 0; i < 5; ++i)
            ASSERT_EQ(buffer.PushVideo(Frame(i)), JitterBuffer::Push::kQueued);
        std::atomic<int> result{-1};
        std::thread pusher([&] { result = static_cast<int>(buffer.PushVideo(Frame(5))); });
        ASSERT_TRUE(buffer.WaitUntilWaiting(1, 5s));
        c.release(buffer);  // from another thread, while the push waits: returns at once
        pusher.join();
        EXPECT_EQ(result.load(), static_cast<int>(c.expected));
        EXPECT_TRUE(buffer.Empty());
    }
}

TEST(JitterBuffer, EachStreamIsBoundOnItsOwnAndEndFlushReopensOnlyItsStream) {
    JitterBuffer buffer(100 * kMs, 8);
    PcmBlock block;
    block.rate = 1000;
    block.channels = 2;
    block.samples.assign(2 * 50, 7);  // 50 ms
    for (int i = 0; i < 2; ++i) {
        block.pts = i * 50 * kMs;
        ASSERT_EQ(buffer.PushAudio(block), JitterBuffer::Push::kQueued);
    }
    EXPECT_EQ(buffer.AudioHeld(), 100 * kMs);
    // Video is not held back by full audio.
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(buffer.PushVideo(Frame(i)), JitterBuffer::Push::kQueued);
    // Untimed frames still stop at the item bound.
    JitterBuffer untimed(100 * kMs, 3);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(untimed.PushVideo(QueuedFrame{}), JitterBuffer::Push::kQueued);
    std::thread pusher([&] { untimed.PushVideo(QueuedFrame{}); });
    EXPECT_TRUE(untimed.WaitUntilWaiting(1, 5s));
    untimed.Close();
    pusher.join();

    // Reading sound across blocks, with its time.
    int16_t out[2 * 60];
    Ticks pts = -1;
    EXPECT_EQ(buffer.ReadAudio(out, 60, 2, &pts), 60u);
    EXPECT_EQ(pts, 0);
    EXPECT_EQ(buffer.ReadAudio(out, 60, 2, &pts), 40u);
    EXPECT_EQ(pts, 60 * kMs);

    buffer.BeginFlush();
    buffer.EndFlush(true);
    EXPECT_EQ(buffer.PushVideo(Frame(0)), JitterBuffer::Push::kQueued);
    EXPECT_EQ(buffer.PushAudio(block), JitterBuffer::Push::kDiscarded) << "audio still flushing";
    buffer.EndFlush(false);
    EXPECT_EQ(buffer.PushAudio(block), JitterBuffer::Push::kQueued);
}

TEST(JitterBuffer, AStreamThatLeadsOnTheConnectionDoesNotStarveTheOther) {
    // The server may send one stream's samples seconds ahead of the other's: waiting on
    // full sound would hold back the pictures behind it on the connection.
    PcmBlock block;
    block.rate = 1000;
    block.channels = 1;
    block.samples.assign(100, 3);  // 100 ms, 200 bytes
    const size_t twenty = 20 * (sizeof(PcmBlock) + 200);
    // Past the item bound too: it is for untimed samples, the byte bound holds here.
    JitterBuffer buffer(500 * kMs, 8, twenty);
    ASSERT_EQ(buffer.PushVideo(Frame(0)), JitterBuffer::Push::kQueued);
    for (int i = 0; i < 20; ++i) {
        block.pts = i * 100 * kMs;
        ASSERT_EQ(buffer.PushAudio(block), JitterBuffer::Push::kQueued)
            << "block " << i << ": the pictures run short, the sound goes past its capacity";
    }
    EXPECT_EQ(buffer.AudioHeld(), 2000 * kMs);
    // Past its byte bound it waits all the same.
    block.pts = 2000 * kMs;
    std::thread over([&] { buffer.PushAudio(block); });
    ASSERT_TRUE(buffer.WaitUntilWaiting(1, 5s)) << "no bound on the leading stream";
    buffer.Close();
    over.join();

    // Before any picture came, the sound grows only when pictures are expected.
    JitterBuffer first(500 * kMs, 1024, twenty);
    for (int i = 0; i < 5; ++i) {
        block.pts = i * 100 * kMs;
        ASSERT_EQ(first.PushAudio(block), JitterBuffer::Push::kQueued);
    }
    block.pts = 500 * kMs;
    std::thread alone([&] { first.PushAudio(block); });
    ASSERT_TRUE(first.WaitUntilWaiting(1, 5s)) << "a session of sound alone is bound";
    first.Expect(true);  // VIDEO_WINDOW: pictures will come
    alone.join();
    EXPECT_EQ(first.AudioHeld(), 600 * kMs);

    // Once the pictures have caught up, the sound waits at its own capacity.
    JitterBuffer even(500 * kMs, 1024, twenty);
    for (int i = 0; i < 12; ++i)
        ASSERT_EQ(even.PushVideo(Frame(i)), JitterBuffer::Push::kQueued);
    for (int i = 0; i < 5; ++i) {
        block.pts = i * 100 * kMs;
        ASSERT_EQ(even.PushAudio(block), JitterBuffer::Push::kQueued);
    }
    block.pts = 500 * kMs;
    std::thread waits([&] { even.PushAudio(block); });
    EXPECT_TRUE(even.WaitUntilWaiting(1, 5s));
    even.Close();
    waits.join();
}

}  // namespace
}  // namespace mmr::client::present
