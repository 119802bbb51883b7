// Pacing between the two inputs while running, with the pacing sleep counted instead of
// spent: a sample a second or more ahead of the other stream waits in 50 ms steps, at most
// ten; less than a second ahead it goes at once.
#include <atomic>

#include "renderer/pacing.h"
#include "tests/renderer_e2e/e2e_fixture.h"
#include "tests/renderer_e2e/manual_source.h"

namespace mmr::test {
namespace {

std::atomic<int> g_steps{0};
std::atomic<int> g_badStep{0};

void CountStep(uint32_t ms) {
    if (ms != 50)
        ++g_badStep;
    ++g_steps;
}

class PacingE2e : public RendererE2e {
protected:
    void SetUp() override {
        RendererE2e::SetUp();
        mmr::renderer::SetPacingSleepForTesting(&CountStep);
    }
    void TearDown() override {
        mmr::renderer::SetPacingSleepForTesting(nullptr);
        RendererE2e::TearDown();
    }

    // Steps the sample waited.
    static int Push(ManualSource* source, REFERENCE_TIME start) {
        g_steps = 0;
        REFERENCE_TIME stop = start + 400000;
        EXPECT_EQ(source->Push(std::vector<uint8_t>(64, 1), &start, &stop), S_OK);
        return g_steps.exchange(0);
    }

    // A client, and a graph with one video and one audio source on the renderer.
    void Build() {
        StartClient();
        graph = MakeGraph();
        vf = MakeManualSource(GUID_NULL, CompressedVideoType(MEDIASUBTYPE_WMV3, 320, 240), &video);
        af = MakeManualSource(GUID_NULL, PcmAudioType(), &audio);
        ASSERT_EQ(graph->AddFilter(vf.Get(), u"video"), S_OK);
        ASSERT_EQ(graph->AddFilter(af.Get(), u"audio"), S_OK);
        ASSERT_EQ(graph->Render(video->Pin()), S_OK);
        ASSERT_EQ(graph->Render(audio->Pin()), S_OK);
        ASSERT_EQ(graph->QueryInterface(IID_IMediaControl, control.OutVoid()), S_OK);
    }
    // Stops and releases the graph; every sample pushed has reached the client by then.
    void Finish() {
        control->Stop();
        control.Reset();
        vf.Reset();
        af.Reset();
        graph.Reset();
        EXPECT_TRUE(FinishClient());
    }

    ComPtr<IGraphBuilder> graph;
    ComPtr<IBaseFilter> vf, af;
    ManualSource* video = nullptr;
    ManualSource* audio = nullptr;
    ComPtr<IMediaControl> control;
};

TEST_F(PacingE2e, EachInputWaitsAtMostTenStepsWhileASecondOrMoreAheadOfTheOther) {
    ASSERT_NO_FATAL_FAILURE(Build());

    ASSERT_TRUE(SUCCEEDED(control->Run()));
    // The first samples after a start never wait (the last starts were reset).
    EXPECT_EQ(Push(audio, 100000), 0);
    EXPECT_EQ(Push(video, 100000 + 15000000), 0);
    struct Case {
        const char* what;
        bool isVideo;
        REFERENCE_TIME lead;  // ahead of the other stream's latest start
        int steps;
    } cases[] = {
        {"video 1.5 s ahead", true, 15000000, 10},
        {"video 0.9 s ahead", true, 9000000, 0},
        {"audio exactly 1 s ahead", false, 10000000, 10},
        {"audio 1 s less one unit ahead", false, 9999999, 0},
        {"audio 1.5 s ahead", false, 15000000, 10},
    };
    REFERENCE_TIME lastVideo = 100000 + 15000000;
    REFERENCE_TIME lastAudio = 100000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.isVideo) {
            lastVideo = lastAudio + c.lead;
            EXPECT_EQ(Push(video, lastVideo), c.steps);
        } else {
            lastAudio = lastVideo + c.lead;
            EXPECT_EQ(Push(audio, lastAudio), c.steps);
        }
    }
    EXPECT_EQ(g_badStep.load(), 0) << "a pacing step was not 50 ms";

    // Once audio has ended, video no longer waits for it.
    ASSERT_EQ(audio->EndOfStream(), S_OK);
    EXPECT_EQ(Push(video, lastAudio + 30000000), 0);

    Finish();
    // Every pushed sample reached the client.
    EXPECT_EQ(Packets("VIDEO_SAMPLE").size() + Packets("AUDIO_SAMPLE").size(), 8u);
}

// Streams start at 0 after every start and seek: a first sample at 0 is a sample, and the
// other input paces against it. Before, 0 stood for "no sample yet", and no sample yet let
// the other input run: a clip's whole sound went out ahead of its first pictures.
TEST_F(PacingE2e, AFirstSampleAtZeroOrNoneYetPacesTheOtherInput) {
    ASSERT_NO_FATAL_FAILURE(Build());

    ASSERT_TRUE(SUCCEEDED(control->Run()));
    EXPECT_EQ(Push(video, 0), 0);
    EXPECT_EQ(Push(audio, 0), 0);
    EXPECT_EQ(Push(audio, 15000000), 10) << "audio 1.5 s ahead of a picture at 0";
    EXPECT_EQ(Push(video, 0 + 15000000 + 15000000), 10) << "video 1.5 s ahead of the sound";

    // The same after a pause: both starts are forgotten, then a sound at 0 holds the video.
    ASSERT_TRUE(SUCCEEDED(control->Pause()));
    ASSERT_TRUE(SUCCEEDED(control->Run()));
    EXPECT_EQ(Push(audio, 0), 0);
    EXPECT_EQ(Push(video, 0), 0);
    EXPECT_EQ(Push(video, 15000000), 10) << "video 1.5 s ahead of a sound at 0";

    // A picture that is slow to come (a decoder's first frame) holds the sound back as if it
    // were at the sound's beginning; once the picture input has ended, nothing waits for it.
    ASSERT_TRUE(SUCCEEDED(control->Pause()));
    ASSERT_TRUE(SUCCEEDED(control->Run()));
    EXPECT_EQ(Push(audio, 20000000), 0);
    EXPECT_EQ(Push(audio, 20000000 + 9000000), 0) << "0.9 s into the sound, no picture yet";
    EXPECT_EQ(Push(audio, 20000000 + 15000000), 10) << "1.5 s into the sound, no picture yet";
    ASSERT_EQ(video->EndOfStream(), S_OK);
    EXPECT_EQ(Push(audio, 20000000 + 30000000), 0) << "the pictures have ended";

    Finish();
    EXPECT_EQ(Packets("VIDEO_SAMPLE").size() + Packets("AUDIO_SAMPLE").size(), 11u);
}

}  // namespace
}  // namespace mmr::test
