// The media clock and the presentation's decisions, driven with a time of the test's own:
// pause, run, seek and stop; frames due, late and dropped; when the end counts as presented.
#include <gtest/gtest.h>

#include "client/present/media_clock.h"
#include "client/present/presentation_core.h"

namespace mmr::client::present {
namespace {

constexpr Ticks kMs = kTicksPerMs;

TEST(MediaClock, HoldsWhilePausedAndGoesOnAfterRun) {
    MediaClock c;
    c.DataQueued(0, 0);
    EXPECT_EQ(c.Position(1000 * kMs), 0) << "stopped";
    c.Run(1000 * kMs);
    EXPECT_EQ(c.Position(1400 * kMs), 400 * kMs);
    c.Pause(1500 * kMs);
    EXPECT_EQ(c.Position(9000 * kMs), 500 * kMs) << "paused holds";
    c.Run(9000 * kMs);
    EXPECT_EQ(c.Position(9250 * kMs), 750 * kMs) << "run goes on where it paused";
    c.Run(9300 * kMs);  // a second RUN changes nothing
    EXPECT_EQ(c.Position(9300 * kMs), 800 * kMs);
}

TEST(MediaClock, SeekStartsAgainAtTheFirstSampleAfterIt) {
    MediaClock c;
    c.DataQueued(0, 0);
    c.Run(0);
    c.Flush(2000 * kMs);  // seek while running: samples restart from 0
    EXPECT_EQ(c.Position(2100 * kMs), 0) << "waits for data after a flush";
    c.DataQueued(0, 2300 * kMs);
    EXPECT_EQ(c.Position(2400 * kMs), 100 * kMs);
    c.Pause(2500 * kMs);
    c.Flush(2600 * kMs);  // seek while paused
    c.DataQueued(40 * kMs, 2700 * kMs);
    EXPECT_EQ(c.Position(5000 * kMs), 40 * kMs) << "a stream that starts late starts there";
    c.Run(5000 * kMs);
    EXPECT_EQ(c.Position(5060 * kMs), 100 * kMs);
}

TEST(MediaClock, StopEndsAtZeroAndFollowsTheSoundWhenMoving) {
    MediaClock c;
    c.DataQueued(0, 0);
    c.Run(0);
    c.Sync(950 * kMs, 1000 * kMs);  // the sound runs 50 ms behind the wall
    EXPECT_EQ(c.Position(1100 * kMs), 1050 * kMs);
    c.Stop();
    EXPECT_EQ(c.Position(1200 * kMs), 0);
    c.Sync(500 * kMs, 1200 * kMs);
    EXPECT_EQ(c.Position(1300 * kMs), 0) << "a stopped clock ignores the sound";
    c.Run(2000 * kMs);
    EXPECT_EQ(c.Position(2500 * kMs), 0) << "after a stop it waits for the first sample";
}

QueuedFrame Frame(int n) {
    QueuedFrame f;
    f.pts = n * 40 * kMs;
    f.duration = 40 * kMs;
    return f;
}

// Feeds `frames` 40 ms frames and runs the core at the test's time.
struct CoreWorld {
    explicit CoreWorld(EndOfStreamMode mode = EndOfStreamMode::kPresented, Ticks delay = 0)
        : buffer(10 * kTicksPerSecond), core(buffer, false, mode, delay) {}
    void Queue(int first, int count, Ticks now) {
        for (int i = first; i < first + count; ++i) {
            ASSERT_EQ(buffer.PushVideo(Frame(i)), JitterBuffer::Push::kQueued);
            core.OnQueued(true, Frame(i).pts, now);
        }
    }
    // Advances from `from` to `to` in 5 ms steps; returns the pts shown and when the end came.
    std::vector<Ticks> Play(Ticks from, Ticks to, std::optional<Ticks>* end = nullptr) {
        std::vector<Ticks> shown;
        for (Ticks t = from; t <= to; t += 5 * kMs) {
            for (;;) {
                PresentationCore::Step s = core.Advance(t);
                if (s.end_now && end != nullptr && !*end)
                    *end = t;
                if (!s.show)
                    break;
                shown.push_back(s.show->pts);
            }
        }
        return shown;
    }
    JitterBuffer buffer;
    PresentationCore core;
};

TEST(PresentationCore, ShowsEachFrameAtItsTimeAndNothingWhilePaused) {
    CoreWorld w;
    w.Queue(0, 10, 0);
    EXPECT_TRUE(w.Play(0, 1000 * kMs).empty()) << "nothing before RUN";
    w.core.Run(1000 * kMs);
    EXPECT_EQ(w.Play(1000 * kMs, 1100 * kMs).size(), 3u) << "0, 40 and 80 ms";
    w.core.Pause(1100 * kMs);
    EXPECT_TRUE(w.Play(1100 * kMs, 5000 * kMs).empty());
    w.core.Run(5000 * kMs);
    std::vector<Ticks> rest = w.Play(5000 * kMs, 6000 * kMs);
    ASSERT_EQ(rest.size(), 7u);
    EXPECT_EQ(rest.front(), 120 * kMs);
    const PresentationFigures& f = w.core.figures();
    EXPECT_EQ(f.frames_presented, 10u);
    EXPECT_EQ(f.frames_late, 0u);
    ASSERT_EQ(f.start_latency.size(), 1u) << "a RUN after a pause is no new start";
    EXPECT_EQ(f.start_latency[0], 0);
    const OffsetSummary o = f.Offsets();
    EXPECT_LE(o.p95, 5 * kMs) << "shown within one step of its time";
    EXPECT_LE(o.max, 0) << "never before its time";
}

TEST(PresentationCore, FramesLaterThanOneFrameAreDroppedAndCounted) {
    CoreWorld w;
    w.Queue(0, 10, 0);
    w.core.Run(0);
    w.Play(0, 0);  // frame 0
    // The presentation thread was held up for 200 ms: frames 1 to 3 are more than one
    // frame late, frame 4 (160 ms) is 40 ms late, which is still within one frame.
    std::vector<Ticks> shown = w.Play(200 * kMs, 200 * kMs);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0], 160 * kMs);
    EXPECT_EQ(shown[1], 200 * kMs);
    EXPECT_EQ(w.core.figures().frames_late, 3u);
    EXPECT_EQ(w.core.figures().frames_dropped, 3u);
    EXPECT_EQ(w.core.figures().Offsets().min, -40 * kMs) << "shown 40 ms after its time";
}

TEST(PresentationCore, SeekDiscardsWhatIsQueuedAndMeasuresTheFirstNewFrame) {
    CoreWorld w;
    w.Queue(0, 10, 0);
    w.core.Run(0);
    w.Play(0, 100 * kMs);  // 0, 40, 80
    w.core.BeginFlush(100 * kMs);
    EXPECT_EQ(w.core.figures().frames_dropped, 7u);
    ASSERT_EQ(w.buffer.PushVideo(Frame(50)), JitterBuffer::Push::kDiscarded)
        << "samples before the end flush belong to the old position";
    w.core.EndFlush(true, 120 * kMs);
    w.Queue(0, 5, 150 * kMs);  // the new position's samples start again at 0
    std::vector<Ticks> shown = w.Play(150 * kMs, 400 * kMs);
    ASSERT_EQ(shown.size(), 5u);
    EXPECT_EQ(shown[0], 0);
    ASSERT_EQ(w.core.figures().seek_latency.size(), 1u);
    EXPECT_EQ(w.core.figures().seek_latency[0], 50 * kMs) << "BEGINFLUSH to the first new frame";
    EXPECT_EQ(w.core.figures().frames_late, 0u);
}

TEST(PresentationCore, EndIsAnsweredOnceTheLastSampleHasBeenPresented) {
    struct Case {
        const char* name;
        EndOfStreamMode mode;
        Ticks delay;
        Ticks expected_end;  // wall time of message 16; frames from 1000 ms, EOS at 1010 ms
    };
    const Case cases[] = {
        // 10 frames of 40 ms from 1000 ms: the last (360 ms) has been presented at 1400.
        {"presented", EndOfStreamMode::kPresented, 0, 1400 * kMs},
        {"immediate", EndOfStreamMode::kImmediate, 0, 1010 * kMs},
        {"delayed", EndOfStreamMode::kDelayed, 250 * kMs, 1260 * kMs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CoreWorld w(c.mode, c.delay);
        w.Queue(0, 10, 0);
        w.core.Run(1000 * kMs);
        std::optional<Ticks> end;
        std::vector<Ticks> shown = w.Play(1000 * kMs, 1005 * kMs, &end);
        w.core.EndOfStream(1010 * kMs);
        std::vector<Ticks> more = w.Play(1010 * kMs, 2000 * kMs, &end);
        ASSERT_TRUE(end.has_value());
        EXPECT_EQ(*end, c.expected_end);
        EXPECT_EQ(shown.size() + more.size(), 10u);
        EXPECT_FALSE(w.core.EndOwed());
    }
}

TEST(PresentationCore, StopAnswersAnOwedEndAndAFlushCancelsIt) {
    {
        CoreWorld w;
        w.Queue(0, 10, 0);
        w.core.Run(0);
        w.Play(0, 0);
        w.core.EndOfStream(10 * kMs);
        w.core.Stop(20 * kMs);
        EXPECT_EQ(w.core.figures().frames_dropped, 9u) << "frame 0 had been shown";
        EXPECT_TRUE(w.core.Advance(20 * kMs).end_now) << "nothing more will be presented";
        EXPECT_FALSE(w.core.Advance(25 * kMs).end_now) << "once";
    }
    {
        CoreWorld w;
        w.Queue(0, 10, 0);
        w.core.Run(0);
        w.core.EndOfStream(10 * kMs);
        w.core.BeginFlush(20 * kMs);
        std::optional<Ticks> end;
        w.Play(20 * kMs, 2000 * kMs, &end);
        EXPECT_FALSE(end.has_value()) << "the seek's own END_OF_STREAM answers";
    }
}

TEST(PresentationCore, SoundPassesAtTheClockAndADryBufferIsAnUnderrun) {
    JitterBuffer buffer(10 * kTicksPerSecond);
    PresentationCore core(buffer, false, EndOfStreamMode::kPresented, 0);
    auto block = [](int n) {
        PcmBlock b;
        b.pts = n * 100 * kMs;
        b.rate = 1000;
        b.channels = 1;
        b.samples.assign(100, 1);
        return b;
    };
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(buffer.PushAudio(block(i)), JitterBuffer::Push::kQueued);
        core.OnQueued(false, block(i).pts, 0);
    }
    core.Run(0);
    core.Advance(250 * kMs);
    EXPECT_EQ(buffer.AudioHeld(), 100 * kMs) << "the two blocks heard are gone";
    EXPECT_EQ(core.figures().underruns, 0u);
    core.Advance(350 * kMs);
    core.Advance(400 * kMs);
    EXPECT_EQ(core.figures().underruns, 1u) << "one dry spell counts once";
    ASSERT_EQ(buffer.PushAudio(block(4)), JitterBuffer::Push::kQueued);
    core.OnQueued(false, block(4).pts, 410 * kMs);
    core.Advance(420 * kMs);
    core.Advance(600 * kMs);
    EXPECT_EQ(core.figures().underruns, 2u);
}

// The sound is often here before the first picture (the server decodes that one first). A
// start waits for every announced stream's first sample, so the first pictures are not late;
// it waits a bounded time for a stream that does not come, and not at all at the end.
TEST(PresentationCore, AStartWaitsForTheFirstSampleOfEveryAnnouncedStream) {
    struct Case {
        const char* what;
        Ticks picture_at;   // when frame 0 is queued (-1: never)
        bool end_at_50;     // END_OF_STREAM comes at 50 ms
        Ticks clock_moves;  // when the clock leaves 0
    } cases[] = {
        {"the picture comes 120 ms after the sound", 120 * kMs, false, 120 * kMs},
        {"no picture: the clock goes after the wait", -1, false, kPrerollLimit},
        {"no picture and the stream ends", -1, true, 50 * kMs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CoreWorld w;
        w.core.Expect(true);
        w.core.Expect(false);
        w.core.Run(0);
        PcmBlock sound;
        sound.pts = 0;
        sound.rate = 1000;
        sound.channels = 1;
        sound.samples.assign(1000, 1);
        ASSERT_EQ(w.buffer.PushAudio(sound), JitterBuffer::Push::kQueued);
        w.core.OnQueued(false, 0, 0);
        std::optional<Ticks> moved;
        for (Ticks t = 0; t <= 400 * kMs && !moved; t += 5 * kMs) {
            if (t == c.picture_at)
                w.Queue(0, 5, t);
            if (c.end_at_50 && t == 50 * kMs)
                w.core.EndOfStream(t);
            PresentationCore::Step step = w.core.Advance(t);
            EXPECT_LE(step.wake, t + kPrerollLimit);
            if (w.core.Position(t + kMs) > 0)
                moved = t;
        }
        ASSERT_TRUE(moved);
        EXPECT_EQ(*moved, c.clock_moves);
        if (c.picture_at > 0) {
            w.Play(c.picture_at, c.picture_at + 200 * kMs);
            EXPECT_EQ(w.core.figures().frames_late, 0u);
            EXPECT_EQ(w.core.figures().frames_presented, 5u);
        }
    }
    // Only what was announced is awaited: a clip without pictures starts on its sound.
    CoreWorld w;
    w.core.Expect(false);
    w.core.Run(0);
    w.core.OnQueued(false, 0, 0);
    EXPECT_EQ(w.core.Position(10 * kMs), 10 * kMs);
}

TEST(PresentationFigures, OffsetPercentilesAreOfTheMagnitudeAndExtremesSigned) {
    std::vector<Ticks> v;
    for (int i = 1; i <= 100; ++i)
        v.push_back((i % 2 == 0 ? 1 : -1) * i * kMs);
    const OffsetSummary s = SummariseOffsets(v);
    EXPECT_EQ(s.count, 100u);
    EXPECT_EQ(s.p50, 50 * kMs);
    EXPECT_EQ(s.p95, 95 * kMs);
    EXPECT_EQ(s.min, -99 * kMs);
    EXPECT_EQ(s.max, 100 * kMs);
    EXPECT_EQ(SummariseOffsets({}).count, 0u);
}

}  // namespace
}  // namespace mmr::client::present
