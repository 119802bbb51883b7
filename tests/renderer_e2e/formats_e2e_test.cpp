// Formats end to end: the client's VIDEO_FORMAT / AUDIO_FORMAT answer decides, each
// announcement carries the type's record byte for byte, compressed samples of every forwarded
// subtype and format type arrive unchanged, and YUY2 goes out as JPEG frames the client
// decodes, at a size rounded down to whole 16 x 16 blocks.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "netserver/media_type.h"
#include "platform/com/activation.h"
#include "platform/baseclasses/streams.h"
#include "platform/com/guid_text.h"
#include "renderer/renderer_guids.h"
#include "tests/renderer_e2e/e2e_fixture.h"
#include "tests/renderer_e2e/manual_source.h"

namespace mmr::test {
namespace {

using mmr::host::PinsOf;
using mmr::host::TestSourceConfig;

// Each char goes through unsigned char first because std::tolower is undefined for negative
// values, which a plain char can hold.
std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Lower case on both sides of a comparison makes the case of the hex digits in the client's log
// irrelevant.
std::string GuidText(const GUID& g) {
    return Lower(MmrGuidToBracedString(g));
}

// Zero-padded to 16 digits so that it can be compared as text with a logged checksum: 255 gives
// 00000000000000ff. The buffer's 17th char is the terminator.
std::string Hex(uint64_t v) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

class FormatsE2e : public RendererE2e {
protected:
    // Renders `config` alone and plays it to its end; false when it did not complete.
    bool PlayToEnd(const TestSourceConfig& config) {
        // The graph and its source are locals, so each call builds its own and lets go of both on
        // return, while the client started by the test carries on.
        auto graph = MakeGraph();
        auto source = AddSource(graph.Get(), config, u"source");
        if (FAILED(graph->Render(PinsOf(source.Get())[0].Get())))
            return false;
        ComPtr<IMediaControl> control;
        graph->QueryInterface(IID_IMediaControl, control.OutVoid());
        control->Run();
        // Stop runs whether or not the completion event came within 20 s, so a timed-out graph is
        // not left running when it is released.
        const bool done = WaitForEvent(graph.Get(), EC_COMPLETE, 20000);
        control->Stop();
        return done;
    }
};

// One client serves all rounds, one graph for each pairing of subtype and format type. Its log
// keeps growing, so each round has to tell its own records from those of earlier rounds.
TEST_F(FormatsE2e, EveryForwardedSubtypeInEveryFormatTypeIsAnnouncedAndSentByteForByte) {
    StartClient();
    HoldSession();
    const GUID formats[] = {FORMAT_VideoInfo, FORMAT_VideoInfo2, FORMAT_MPEGVideo,
                            FORMAT_MPEG2_VIDEO};
    // Records already accounted for by earlier rounds. Samples of this round start at index
    // seenSamples of the payload list.
    size_t seenFormats = 0;
    size_t seenSamples = 0;
    for (const GUID& subtype : mmr::renderer::ForwardedVideoSubtypes()) {
        for (const GUID& format : formats) {
            SCOPED_TRACE(GuidText(subtype) + " in " + GuidText(format));
            TestSourceConfig config =
                mmr::host::CompressedVideoSourceConfig(subtype, format, 176, 144, 25.0, 3);
            config.compressedBytes = 1000;
            // Only the two MPEG format types are given sequence header bytes, so that the
            // announced record is also compared with such a header in its format block.
            if (IsEqualGUID(format, FORMAT_MPEGVideo) || IsEqualGUID(format, FORMAT_MPEG2_VIDEO))
                config.sequenceHeader = {0x00, 0x00, 0x01, 0xB3, 0x0B, 0x00, 0x90, 0x13};
            AM_MEDIA_TYPE mt{};
            ASSERT_EQ(mmr::host::TestSourceMediaType(config, &mt), S_OK);
            // The expected record is encoded from the same config that the source plays. It is a
            // copy in its own vector, so the format block can be freed before playing.
            const std::vector<uint8_t> record = mmr::MmrEncodeMediaType(mt);
            FreeMediaType(mt);
            ASSERT_TRUE(PlayToEnd(config));

            std::vector<LogRecord> formatsSent = Commands("VIDEO_FORMAT");
            // Growth proves that this round announced something; without it, back() could be a
            // record of the round before. A round may announce more than once, and the last one is
            // compared.
            ASSERT_GT(formatsSent.size(), seenFormats);
            const LogRecord& last = formatsSent.back();
            seenFormats = formatsSent.size();
            EXPECT_EQ(Lower(last.Str("subtype")), GuidText(subtype));
            EXPECT_EQ(Lower(last.Str("formattype")), GuidText(format));
            EXPECT_EQ(last.Int("length"), static_cast<int64_t>(record.size()));
            EXPECT_EQ(last.Str("checksum"), Hex(PayloadChecksum(record.data(), record.size())));

            // The three samples, each with the source's bytes.
            std::vector<LogRecord> payloads;
            for (LogRecord& r : Log()) {
                if (r.Is("av_payload") && r.Int("type") == mmr::VIDEO_SAMPLE)
                    payloads.push_back(std::move(r));
            }
            // Exactly three more than before: a lost sample and a repeated one both fail here, and
            // the indexing below stays in range.
            ASSERT_EQ(payloads.size(), seenSamples + 3);
            for (LONG index = 0; index < 3; ++index) {
                std::vector<uint8_t> want(config.compressedBytes);
                // Rebuilds the source's pattern: byte i is index * 31 + i, cut to eight bits. Byte
                // 200 of sample 2 is 62 + 200 = 262, stored as 6.
                for (size_t i = 0; i < want.size(); ++i)
                    want[i] = static_cast<uint8_t>(index * 31 + i);
                // The sample's index overwrites the first bytes, so this has to follow the fill
                // loop.
                std::memcpy(want.data(), &index, sizeof index);
                EXPECT_EQ(payloads[seenSamples + index].Str("checksum"),
                          Hex(PayloadChecksum(want.data(), want.size())));
            }
            seenSamples = payloads.size();
        }
    }
    ReleaseHeldSession();
    EXPECT_TRUE(FinishClient());
}

// The client is told to refuse WMV3 and, by its full GUID, PCM. Both renders must then fail and
// leave no renderer in the graph.
TEST_F(FormatsE2e, TypesTheClientRefusesAreNotConnected) {
    StartClient({"--refuse-subtype", "WMV3:3", "--refuse-subtype",
                 "{00000001-0000-0010-8000-00AA00389B71}:2"});
    auto graph = MakeGraph();
    auto video = AddSource(graph.Get(),
                           mmr::host::CompressedVideoSourceConfig(
                               MEDIASUBTYPE_WMV3, FORMAT_VideoInfo, 320, 240, 25, 3),
                           u"video");
    auto audio =
        AddSource(graph.Get(), mmr::host::PcmAudioSourceConfig(2, 44100, 16, 400000, 3), u"audio");
    EXPECT_TRUE(FAILED(graph->Render(PinsOf(video.Get())[0].Get())));
    EXPECT_TRUE(FAILED(graph->Render(PinsOf(audio.Get())[0].Get())));
    EXPECT_FALSE(Renderer(graph.Get()));
    video.Reset();
    audio.Reset();
    graph.Reset();
    EXPECT_TRUE(FinishClient());
    // The client was asked about both types, so the failed renders are refusals and not
    // connections that were never tried.
    EXPECT_FALSE(Commands("VIDEO_FORMAT").empty());
    EXPECT_FALSE(Commands("AUDIO_FORMAT").empty());
    for (const LogRecord& r : Commands("AUDIO_FORMAT"))
        EXPECT_EQ(r.Int("length"), 68 + 18);  // the record, then the 18-byte WAVEFORMATEX
    // Refused at once: nothing was ever sent on the data connection.
    EXPECT_TRUE(Packets().empty());
}

TEST_F(FormatsE2e, Yuy2IsAnnouncedInWholeBlocksAndEveryFrameArrivesAsAJpegTheClientDecodes) {
    StartClient();
    constexpr LONG kFrames = 8;
    // 352 is 22 blocks of 16 and stays. 289 is 18 blocks and one line over, so the frames are
    // expected 288 high.
    TestSourceConfig config =
        mmr::host::VideoSourceConfig(MEDIASUBTYPE_YUY2, 352, 289, 25, kFrames);
    ASSERT_TRUE(PlayToEnd(config));
    // The client is finished before its log is counted, so no frame is still on its way.
    EXPECT_TRUE(FinishClient());
    std::vector<LogRecord> announced = Commands("VIDEO_FORMAT");
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(Lower(announced[0].Str("subtype")), GuidText(MEDIASUBTYPE_MMRJPEG));
    int decoded = 0;
    for (const LogRecord& r : Log()) {
        if (!r.Is("jpeg"))
            continue;
        EXPECT_EQ(r.Str("outcome"), "decoded") << r.Str("cause");
        EXPECT_EQ(r.Int("width"), 352);
        EXPECT_EQ(r.Int("height"), 288);
        ++decoded;
    }
    // The loop above checks nothing if no jpeg record was logged; this count makes that a failure.
    // The packet count below ties one sent sample to each frame.
    EXPECT_EQ(decoded, kFrames);
    EXPECT_EQ(Packets("VIDEO_SAMPLE").size(), static_cast<size_t>(kFrames));
}

TEST_F(FormatsE2e, Yuy2IsAnnouncedAsTheInputTypeWithTheJpegSubtypeAndWholeBlocks) {
    StartClient();
    HoldSession();
    struct Case {
        LONG width, height;        // as the input gives them
        LONG annWidth, annHeight;  // biWidth / biHeight announced
        LONG right, bottom;        // rcSource and rcTarget announced
    } cases[] = {
        {352, 289, 352, 288, 352, 288},
        {330, -250, 320, 240, 320, 240},   // top-down: announced positive
        {320, -240, 320, -240, 320, 240},  // whole blocks already: unchanged
    };
    // Rendering alone brings about the announcement, so no graph is run here. Each case has its
    // own graph, released at the end of the round.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        // Starts from the input's own type and changes just the subtype, the size and the
        // rectangles. The checksum therefore also fails if another encoded field, such as the bit
        // count of 16, differs from the input's.
        CMediaType want = Yuy2Type(c.width, c.height);
        want.SetSubtype(&MEDIASUBTYPE_MMRJPEG);
        // Points into the format block that `want` owns, so these edits must be made before the
        // record is encoded below.
        auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(want.Format());
        vih->bmiHeader.biWidth = c.annWidth;
        vih->bmiHeader.biHeight = c.annHeight;
        vih->rcSource.right = vih->rcTarget.right = c.right;
        vih->rcSource.bottom = vih->rcTarget.bottom = c.bottom;
        const std::vector<uint8_t> record = mmr::MmrEncodeMediaType(want);

        auto graph = MakeGraph();
        auto source = MakeManualSource(GUID_NULL, Yuy2Type(c.width, c.height), nullptr);
        ASSERT_EQ(graph->AddFilter(source.Get(), u"yuy2"), S_OK);
        ASSERT_EQ(graph->Render(PinsOf(source.Get())[0].Get()), S_OK);
        std::vector<LogRecord> sent = Commands("VIDEO_FORMAT");
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().Str("checksum"), Hex(PayloadChecksum(record.data(), record.size())));
    }
    ReleaseHeldSession();
    EXPECT_TRUE(FinishClient());
}

}  // namespace
}  // namespace mmr::test
