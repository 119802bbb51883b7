// The reference client's decoding: fed the samples and media types the demultiplexer gives
// (as the renderer forwards them), it decodes every frame and every block of sound exactly
// as a local libavcodec decode of the same file does; formats it cannot decode are refused,
// and samples that do not decode are counted, not fatal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "client/client_core.h"
#include "client/decode/session_media.h"
#include "client/options.h"
#include "netserver/media_type.h"
#include "tests/os/temp_dir.h"
#include "platform/host/media/demux_filter.h"
#include "tests/media/media_fixture.h"

namespace {

using mmr::AUDIO_SAMPLE;
using mmr::MmrAvHeader;
using mmr::MmrMediaTypeRecord;
using mmr::VIDEO_SAMPLE;
using mmr::host::ComPtr;
using mmr::test::ClipCase;

constexpr int32_t kSession = 33;

// The client's side: decoded-frame lines of its log, by stream.
class ClientSide {
public:
    // The sink runs wherever the core logs, so it takes the same lock as Got(). Lines that are not
    // decoded-frame records are dropped; the rest are filed under video when they name that stream
    // and under audio otherwise, in the order they are logged.
    ClientSide() : core_(Config()), media_(core_, 0) {
        core_.log().SetSink([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mu_);
            if (line.find("\"rec\":\"decoded\"") == std::string::npos)
                return;
            // The marker is 8 characters long, so at + 8 is the first character of the hash, and
            // the 16 characters from there are what the local decode is compared with.
            const size_t at = line.find("\"hash\":\"");
            (line.find("\"stream\":\"video\"") != std::string::npos ? got_.video : got_.audio)
                .push_back(line.substr(at + 8, 16));
        });
        core_.SetNoticeSink([](const std::string&) {});
    }
    mmr::client::SessionMedia& media() { return media_; }
    mmr::client::ClientStats Stats() const { return core_.Stats(); }
    // Returns a copy made under the lock, so the caller can compare it while the sink may still
    // add to the original.
    mmr::test::Decodes Got() {
        std::lock_guard<std::mutex> lock(mu_);
        return got_;
    }

private:
    // Static because it is called from the constructor's initialiser list, before any member
    // exists.
    static mmr::client::ClientConfig Config() {
        mmr::client::ClientConfig c;
        c.decode = true;
        return c;
    }
    // Must stay declared before media_: members are built in this order and destroyed in reverse,
    // and media_ is constructed with a reference to the core.
    mmr::client::ClientCore core_;
    mmr::client::SessionMedia media_;
    std::mutex mu_;
    mmr::test::Decodes got_;
};

class ClientDecodeTest : public ::testing::TestWithParam<ClipCase> {
protected:
    mmr::test::MediaScope media_;
};

// Runs the clip through the host demultiplexer into sinks, replays the recorded samples into the
// client by hand, and compares the logged hashes with those of a direct decode of the same file.
// No network or renderer takes part, so a difference comes from the demultiplexer or the client's
// decoding.
TEST_P(ClientDecodeTest, DecodesWhatItIsGivenAsALocalDecodeDoes) {
    const ClipCase& c = GetParam();
    const std::string path = media_.Make(c);
    ASSERT_FALSE(path.empty());

    // The demultiplexer's pins feed sinks that keep every sample whole.
    ComPtr<IGraphBuilder> graph = mmr::test::MakeGraph();
    ComPtr<IBaseFilter> demux;
    ASSERT_EQ(mmr::media::CreateDemux(nullptr, IID_IBaseFilter, demux.OutVoid()), S_OK);
    ASSERT_EQ(graph->AddFilter(demux.Get(), u"demux"), S_OK);
    ComPtr<IFileSourceFilter> source;
    demux->QueryInterface(IID_IFileSourceFilter, source.OutVoid());
    ASSERT_EQ(source->Load(mmr::test::Wide(path).c_str(), nullptr), S_OK);
    ClientSide client;
    // The sink pointer is a plain one into the object that filter keeps alive, so the two must
    // stay together in one Leg.
    struct Leg {
        mmr::test::SinkFilter* sink = nullptr;
        ComPtr<IBaseFilter> filter;
        bool video = false;
    };
    std::vector<Leg> legs;
    for (ComPtr<IPin>& out : mmr::host::PinsOf(demux.Get())) {
        Leg leg;
        leg.filter = mmr::test::MakeSink(GUID_NULL, &leg.sink);
        ASSERT_EQ(graph->AddFilter(leg.filter.Get(), legs.empty() ? u"sink 1" : u"sink 2"), S_OK);
        ComPtr<IPin> in = mmr::test::FirstPin(leg.filter.Get(), PINDIR_INPUT);
        // Connected without a proposed type, so the pins agree on one themselves. That type is
        // read back below and is the one the client is told to decode.
        ASSERT_EQ(graph->ConnectDirect(out.Get(), in.Get(), nullptr), S_OK);
        AM_MEDIA_TYPE mt{};
        ASSERT_EQ(out->ConnectionMediaType(&mt), S_OK);
        leg.video = mt.majortype == MEDIATYPE_Video;
        std::string why;
        // EXPECT and not ASSERT: a failed ASSERT would leave the function before FreeMediaType
        // releases the format block that ConnectionMediaType allocated.
        EXPECT_TRUE(
            client.media().SetFormat(kSession, leg.video, mmr::MmrEncodeMediaType(mt), &why))
            << why;
        FreeMediaType(mt);
        legs.push_back(std::move(leg));
    }
    ComPtr<IMediaControl> control;
    graph->QueryInterface(IID_IMediaControl, control.OutVoid());
    ASSERT_EQ(control->Run(), S_OK);
    for (Leg& leg : legs)
        ASSERT_TRUE(leg.sink->WaitForSamples(SIZE_MAX, 20000));
    control->Stop();

    // The samples as AV packets, the streams interleaved by time as the renderer sends them.
    struct Item {
        MmrAvHeader header;
        std::span<const uint8_t> payload;
    };
    // The payload spans in items point into these buffers. Growing the outer vector moves the
    // inner ones, which keeps their heap storage in place, so earlier spans stay valid; changing
    // an inner vector would break them.
    std::vector<std::vector<BYTE>> kept;
    std::vector<Item> items;
    for (Leg& leg : legs) {
        kept.push_back(leg.sink->Bytes());
        // Offset of the next sample in the sink's bytes, which hold all samples end to end. With
        // lengths 100 and 40 the second sample starts at 100 and a third at 140.
        size_t at = 0;
        for (const mmr::test::SeenSample& s : leg.sink->Samples()) {
            MmrAvHeader h;
            h.packetType = leg.video ? VIDEO_SAMPLE : AUDIO_SAMPLE;
            h.timesValid = s.timed ? 1 : 0;
            h.syncPoint = s.sync ? 1 : 0;
            h.discontinuity = s.discontinuity ? 1 : 0;
            h.startTime = s.start;
            h.stopTime = s.stop;
            h.payloadLength = s.length;
            items.push_back({h, {kept.back().data() + at, static_cast<size_t>(s.length)}});
            at += static_cast<size_t>(s.length);
        }
    }
    // Stable, so samples with the same start time keep the order they were collected in: within a
    // stream the decoder still gets them as the demultiplexer delivered them.
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        return a.header.startTime < b.header.startTime;
    });
    // The session's end of stream comes with the video's, while the last sound may still
    // follow; the connection closes after everything.
    size_t lastVideo = 0;
    // Ends as the index of the last video item: for video, sound, video, sound, sound it is 2, so
    // the end of stream is signalled after item 2 and two blocks of sound still follow it.
    for (size_t i = 0; i < items.size(); ++i)
        lastVideo = items[i].header.packetType == VIDEO_SAMPLE ? i : lastVideo;
    for (size_t i = 0; i < items.size(); ++i) {
        client.media().OnSample(kSession, items[i].header, items[i].payload);
        if (i == lastVideo)
            client.media().OnEndOfStream(kSession);
    }
    client.media().OnClosed(kSession);

    const mmr::test::Decodes local = mmr::test::LocalDecode(path);
    const mmr::test::Decodes got = client.Got();
    // Keeps the comparisons below from passing on two empty lists. At 25 pictures a second for one
    // second at least 24 are required, which leaves room for one lost in the container or codec.
    EXPECT_GE(local.video.size(), static_cast<size_t>(c.spec.fps * c.spec.seconds - 1));
    EXPECT_EQ(got.video, local.video);
    EXPECT_EQ(got.audio, local.audio);
    const mmr::client::ClientStats stats = client.Stats();
    EXPECT_EQ(stats.video_frames_decoded, local.video.size());
    EXPECT_EQ(stats.decode_errors, 0u);
    // For one second at 22050 Hz this is 20947 samples, 0.95 * 22050 cut to a whole number. The
    // slack is for what a codec drops or pads at the ends.
    EXPECT_GE(stats.audio_samples_decoded, static_cast<uint64_t>(0.95 * c.spec.sampleRate));
    // Fed in time order, picture and sound stay close (a decoder's delay of a picture or a
    // container's interleaving apart).
    EXPECT_LT(stats.av_offset_max, 2500000);
}

INSTANTIATE_TEST_SUITE_P(Codecs, ClientDecodeTest, ::testing::ValuesIn(mmr::test::CodecClips()),
                         [](const auto& info) { return mmr::test::CaseName(info.param); });

// Takes its configuration from the command-line parser rather than setting fields, so the options
// are tested together with the saving they switch on.
TEST(ClientDecodeOptionsTest, DecodeAndSaveEveryNthPictureAsPng) {
    mmr::client::ClientConfig config;
    std::string error;
    mmr::test::TempDir dir;
    ASSERT_EQ(mmr::client::ParseOptions(
                  {"--decode", "--save-frames", dir.path(), "--save-every", "4"}, &config, &error),
              mmr::client::ParseOutcome::kRun)
        << error;
    EXPECT_TRUE(config.decode);

    // Pictures 0, 4 and 8 of ten MJPEG frames, as PNG of the picture's size.
    mmr::client::ClientCore core(config);
    core.SetNoticeSink([](const std::string&) {});
    mmr::client::SessionMedia media(core, 0);
    mmr::test::ClipSpec spec;
    spec.container = "avi";
    spec.video = "mjpeg";
    spec.fps = 10;
    const std::string clip = dir.File("clip.avi");
    ASSERT_TRUE(mmr::test::MakeClip(spec, clip, &error)) << error;
    AVFormatContext* raw = nullptr;
    ASSERT_EQ(avformat_open_input(&raw, clip.c_str(), nullptr, nullptr), 0);
    mmr::media::FormatContextPtr fmt(raw);
    ASSERT_GE(avformat_find_stream_info(fmt.get(), nullptr), 0);
    AM_MEDIA_TYPE mt{};
    mt.majortype = MEDIATYPE_Video;
    mt.subtype = mmr::media::kMmrJpegSubtype;
    mt.formattype = FORMAT_VideoInfo;
    // A VIDEOINFOHEADER laid out by hand: 48 bytes of rectangles, rates and frame time, then a
    // 40-byte BITMAPINFOHEADER, 88 in all. Its width is at 48 + 4 = 52 and its height at 56;
    // everything else stays zero.
    std::vector<BYTE> vih(88, 0);
    const LONG w = spec.width, h = spec.height;
    std::memcpy(&vih[52], &w, 4);
    std::memcpy(&vih[56], &h, 4);
    mt.cbFormat = static_cast<ULONG>(vih.size());
    // Borrowed from vih, so the vector has to outlive the encoding of mt, and mt must not go to
    // FreeMediaType.
    mt.pbFormat = vih.data();
    ASSERT_TRUE(media.SetFormat(kSession, true, mmr::MmrEncodeMediaType(mt), &error)) << error;
    mmr::media::PacketPtr pkt(av_packet_alloc());
    int64_t t = 0;
    // The clip has no sound, so each packet belongs to the one video stream and stream_index needs
    // no check.
    while (av_read_frame(fmt.get(), pkt.get()) >= 0) {
        MmrAvHeader hdr;
        hdr.packetType = VIDEO_SAMPLE;
        hdr.timesValid = 1;
        hdr.startTime = t;
        // Sets the stop time and moves t on in one step: 1000000 units of 100 ns is one picture at
        // 10 a second, so picture 3 runs from 3000000 to 4000000.
        hdr.stopTime = t += 1000000;
        hdr.payloadLength = pkt->size;
        media.OnSample(kSession, hdr, {pkt->data, static_cast<size_t>(pkt->size)});
        av_packet_unref(pkt.get());
    }
    media.OnClosed(kSession);
    EXPECT_EQ(core.Stats().video_frames_decoded, 10u);
    EXPECT_EQ(core.Stats().frames_saved, 3u);
    // The number in the file name is the index of the picture in the stream, not a count of saved
    // files: the third file is frame8, not frame2.
    for (int n : {0, 4, 8}) {
        const std::string png =
            dir.File("session" + std::to_string(kSession) + "-frame" + std::to_string(n) + ".png");
        AVFormatContext* image = nullptr;
        ASSERT_EQ(avformat_open_input(&image, png.c_str(), nullptr, nullptr), 0) << png;
        mmr::media::FormatContextPtr owned(image);
        ASSERT_GE(avformat_find_stream_info(image, nullptr), 0);
        EXPECT_EQ(image->streams[0]->codecpar->codec_id, AV_CODEC_ID_PNG);
        EXPECT_EQ(image->streams[0]->codecpar->width, spec.width);
        EXPECT_EQ(image->streams[0]->codecpar->height, spec.height);
    }
}

TEST(ClientDecodeFormatsTest, RefusesWhatItCannotDecodeAndCountsSamplesThatDoNotDecode) {
    ClientSide client;
    std::string why;
    AM_MEDIA_TYPE mt{};
    mt.majortype = MEDIATYPE_Video;
    mt.subtype = MEDIASUBTYPE_PCM;
    // Subtypes made from a FOURCC share all of the GUID except Data1. The PCM subtype supplies
    // that common tail, so only the code itself is unknown here.
    mt.subtype.Data1 = MAKEFOURCC('Q', 'Q', 'Q', 'Q');
    mt.formattype = FORMAT_VideoInfo;
    std::vector<BYTE> vih(88, 0);
    const LONG w = 64, h = 48;
    std::memcpy(&vih[52], &w, 4);
    std::memcpy(&vih[56], &h, 4);
    mt.cbFormat = static_cast<ULONG>(vih.size());
    mt.pbFormat = vih.data();
    EXPECT_FALSE(client.media().SetFormat(kSession, true, mmr::MmrEncodeMediaType(mt), &why));
    EXPECT_FALSE(why.empty());

    // A record whose format block is cut short is no format.
    mt.subtype = MEDIASUBTYPE_WMV3;
    // The same type is accepted below when its record is whole, so the refusal here can only come
    // from the missing 10 bytes.
    std::vector<uint8_t> cut = mmr::MmrEncodeMediaType(mt);
    cut.resize(cut.size() - 10);
    EXPECT_FALSE(client.media().SetFormat(kSession, true, cut, &why));

    // Taken, then fed bytes that are no WMV3: errors are counted, nothing is shown.
    ASSERT_TRUE(client.media().SetFormat(kSession, true, mmr::MmrEncodeMediaType(mt), &why)) << why;
    std::vector<uint8_t> junk(3000);
    // A fixed pattern, 11, 48, 85 and so on modulo 256, so that each run feeds the decoder the
    // same bytes.
    for (size_t i = 0; i < junk.size(); ++i)
        junk[i] = static_cast<uint8_t>(i * 37 + 11);
    MmrAvHeader hdr;
    hdr.packetType = VIDEO_SAMPLE;
    hdr.timesValid = 1;
    hdr.payloadLength = static_cast<int32_t>(junk.size());
    for (int i = 0; i < 5; ++i) {
        // 400000 units of 100 ns is 40 ms, so the five samples start at 0, 40, 80, 120 and 160 ms.
        hdr.startTime = i * 400000;
        client.media().OnSample(kSession, hdr, junk);
    }
    client.media().OnEndOfStream(kSession);
    // Either outcome counts, since a decoder may make a picture out of junk. What must not happen
    // is that the samples leave no trace in the statistics.
    EXPECT_GT(client.Stats().decode_errors + client.Stats().video_frames_decoded, 0u);
}

}  // namespace
