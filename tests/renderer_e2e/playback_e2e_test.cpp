// Playback end to end: graph building by merit, the command order of a run, and every sample
// arriving at the client as one packet with its times, flags and bytes unchanged.
#include <cstring>

#include "renderer/mmrfilter.h"
#include "tests/renderer_e2e/e2e_fixture.h"

namespace mmr::test {
namespace {

using mmr::host::TestSourceConfig;

// REFERENCE_TIME counts units of 100 ns, so 400000 is one frame at 25 frames a second. The audio
// source gets the same buffer duration, so one formula gives the expected times of both streams.
constexpr REFERENCE_TIME kFrame = 400000;  // 40 ms

// What the test sources put in sample `index`.
std::vector<uint8_t> CompressedBytes(LONG index, size_t size) {
    // Byte i is the low byte of index * 31 + i: sample 2 has 66 at offset 4 and 67 at offset 5.
    std::vector<uint8_t> b(size);
    for (size_t i = 0; i < size; ++i)
        b[i] = static_cast<uint8_t>(index * 31 + i);
    // The first bytes become the index itself. Without it, samples 256 apart would be identical,
    // since 256 * 31 is a multiple of 256. The min keeps the copy inside a buffer shorter than a
    // LONG.
    std::memcpy(b.data(), &index, std::min(sizeof index, size));
    return b;
}

std::vector<uint8_t> AudioBytes(LONG index, size_t size) {
    std::vector<uint8_t> b(size);
    // Sample 1 begins 21, 24, 27. The pattern repeats after 256 samples, so there only the times
    // tell two audio samples apart.
    for (size_t i = 0; i < size; ++i)
        b[i] = static_cast<uint8_t>((index * 7 + i) * 3);
    return b;
}

std::string Hex(uint64_t v) {
    // Sixteen digits and the terminating zero. The zero padding matters because the checksums are
    // compared as text.
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

class PlaybackE2e : public RendererE2e {};

TEST_F(PlaybackE2e, RunSendsEverySampleUnchangedInCommandOrderAndCompletesAfterTheClient) {
    StartClient();
    // At 40 ms each, 1500 video samples end at 60 s and 1400 audio samples at 56 s.
    constexpr LONG kVideoSamples = 1500;
    // Audio ends first: with a video input, the video's end of stream is the filter's.
    constexpr LONG kAudioSamples = 1400;
    constexpr DWORD kVideoBytes = 4096;
    auto graph = MakeGraph();
    TestSourceConfig video = mmr::host::CompressedVideoSourceConfig(
        MEDIASUBTYPE_WMV3, FORMAT_VideoInfo, 320, 240, 25.0, kVideoSamples);
    video.compressedBytes = kVideoBytes;
    TestSourceConfig audio = mmr::host::PcmAudioSourceConfig(2, 44100, 16, kFrame, kAudioSamples);
    auto vsrc = AddSource(graph.Get(), video, u"video");
    auto asrc = AddSource(graph.Get(), audio, u"audio");
    ASSERT_EQ(graph->Render(mmr::host::PinsOf(vsrc.Get())[0].Get()), S_OK);
    ASSERT_EQ(graph->Render(mmr::host::PinsOf(asrc.Get())[0].Get()), S_OK);
    ComPtr<IBaseFilter> renderer = Renderer(graph.Get());
    ASSERT_TRUE(renderer) << "the renderer was not picked by merit";

    ComPtr<IMediaControl> control;
    ASSERT_EQ(graph->QueryInterface(IID_IMediaControl, control.OutVoid()), S_OK);
    ASSERT_TRUE(SUCCEEDED(control->Run()));
    // Completion must come before Stop, which would otherwise cut the streams short and make the
    // sample counts fail.
    ASSERT_TRUE(WaitForEvent(graph.Get(), EC_COMPLETE, 60000));
    control->Stop();
    renderer.Reset();
    vsrc.Reset();
    asrc.Reset();
    control.Reset();
    graph.Reset();
    ASSERT_TRUE(FinishClient());

    std::vector<LogRecord> log = Log();
    // The state commands in order: COLOR_KEY, PAUSE, RUN (with the graph's start time).
    std::vector<std::string> order;
    for (const LogRecord& r : log) {
        const std::string n = r.Str("name");
        if (r.Is("command") &&
            (n == "COLOR_KEY" || n == "PAUSE" || n == "RUN" || n == "STOP" || n == "BEGINFLUSH"))
            order.push_back(n);
    }
    // Only the first three commands are compared; a STOP or BEGINFLUSH may follow them from the
    // stop.
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ(order[0], "COLOR_KEY");
    EXPECT_EQ(order[1], "PAUSE");
    EXPECT_EQ(order[2], "RUN");
    for (const LogRecord& r : Commands("COLOR_KEY")) {
        EXPECT_EQ(r.Int("red"), 16);
        EXPECT_EQ(r.Int("green"), 0);
        EXPECT_EQ(r.Int("blue"), 16);
    }

    // Every sample once, in order per stream, with times, flags and bytes unchanged.
    LONG videoIndex = 0, audioIndex = 0;
    int eos = 0;
    for (size_t i = 0; i < log.size(); ++i) {
        const LogRecord& r = log[i];
        if (r.Is("av", "END_OF_STREAM"))
            ++eos;
        if (!r.Is("av", "VIDEO_SAMPLE") && !r.Is("av", "AUDIO_SAMPLE"))
            continue;
        const bool isVideo = r.Str("name") == "VIDEO_SAMPLE";
        // A reference, so the increment at the end of the loop advances the counter of the stream
        // this record belongs to.
        LONG& index = isVideo ? videoIndex : audioIndex;
        const REFERENCE_TIME duration = isVideo ? kFrame : kFrame;
        SCOPED_TRACE((isVideo ? "video sample " : "audio sample ") + std::to_string(index));
        EXPECT_EQ(r.Int("times_valid"), 1);
        // Sample 3, for example, must start at 1200000 and stop at 1600000.
        EXPECT_EQ(r.Int("start"), index * duration);
        EXPECT_EQ(r.Int("stop"), (index + 1) * duration);
        // Video has a key frame at samples 0, 10, 20 and so on, while each audio sample is a sync
        // point. Only the first sample of a stream is a discontinuity.
        EXPECT_EQ(r.Int("sync_point"), isVideo ? (index % 10 == 0 ? 1 : 0) : 1);
        EXPECT_EQ(r.Int("discontinuity"), index == 0 ? 1 : 0);
        const size_t length = static_cast<size_t>(r.Int("length"));
        const std::vector<uint8_t> want =
            isVideo ? CompressedBytes(index, kVideoBytes) : AudioBytes(index, length);
        EXPECT_EQ(length, want.size());
        // The payload's checksum follows its header.
        ASSERT_LT(i + 1, log.size());
        size_t j = i + 1;
        // Records of the other stream may lie between a header and its payload, so the search
        // matches both session and type.
        while (j < log.size() &&
               !(log[j].Is("av_payload") && log[j].Int("session") == r.Int("session") &&
                 log[j].Int("type") == r.Int("type")))
            ++j;
        ASSERT_LT(j, log.size());
        EXPECT_EQ(log[j].Str("checksum"), Hex(PayloadChecksum(want.data(), want.size())));
        ++index;
    }
    EXPECT_EQ(videoIndex, kVideoSamples);
    EXPECT_EQ(audioIndex, kAudioSamples);
    // Two inputs end but only one END_OF_STREAM goes out.
    EXPECT_EQ(eos, 1);
    bool message16 = false;
    for (const LogRecord& r : log)
        message16 = message16 || (r.Str("rec") == "message" && r.Int("id") == 16);
    EXPECT_TRUE(message16) << "EC_COMPLETE without the client's end of stream";
}

}  // namespace
}  // namespace mmr::test
