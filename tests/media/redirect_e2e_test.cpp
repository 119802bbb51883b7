// Real clips end to end: RenderFile builds demultiplexer, (decoder,) redirection renderer;
// mmr-client runs as a separate process and decodes what arrives. Every packet the
// demultiplexer produced arrives with its checksum, forwarded video decodes to exactly the
// pictures of a local decode, H.264 (decoded here and sent as JPEG frames) comes within
// 30 dB of it; seeking lands on the new position; with no client the graph plays locally.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

extern "C" {
#include <libswscale/swscale.h>
}

#include "client/payload_checksum.h"
#include "platform/host/graph/host_interfaces.h"
#include "platform/host/media/decoder_open.h"
#include "platform/host/media/media_classes.h"
#include "renderer/renderer_guids.h"
#include "tests/media/http_server.h"
#include "tests/media/media_fixture.h"
#include "tests/renderer_e2e/e2e_fixture.h"

namespace mmr::test {
namespace {

constexpr int kWaitMs = 60000;

std::string Hex(uint64_t v) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

// Checksums of the packets the demultiplexer hands out, by stream kind, in file order.
struct SentPackets {
    std::vector<std::string> video, audio;
};
SentPackets FilePackets(const std::string& path) {
    SentPackets out;
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0)
        return out;
    mmr::media::FormatContextPtr fmt(raw);
    avformat_find_stream_info(fmt.get(), nullptr);
    const int64_t start = fmt->start_time == AV_NOPTS_VALUE ? 0 : fmt->start_time;
    mmr::media::PacketPtr pkt(av_packet_alloc());
    while (av_read_frame(fmt.get(), pkt.get()) >= 0) {
        const AVStream* st = fmt->streams[pkt->stream_index];
        const bool cut = (pkt->flags & AV_PKT_FLAG_DISCARD) != 0 && pkt->pts != AV_NOPTS_VALUE &&
                         av_rescale_q(pkt->pts, st->time_base, AV_TIME_BASE_Q) >= start;
        if (!cut && (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO ||
                     st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)) {
            mmr::client::PayloadChecksum c;
            c.Add(pkt->data, static_cast<size_t>(pkt->size));
            (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO ? out.video : out.audio)
                .push_back(Hex(c.Value()));
        }
        av_packet_unref(pkt.get());
    }
    return out;
}

// Pictures as RGB24, by decoding a file (its video stream) or PNG images.
using Rgb = std::vector<uint8_t>;
// The JPEG frames carry the decoded Y, Cb and Cr as they stand, without range conversion,
// and decode as full-range JPEG: the local picture is compared read the same way.
Rgb ToRgb(const AVFrame& f) {
    Rgb out(static_cast<size_t>(f.width) * f.height * 3);
    AVPixelFormat format = static_cast<AVPixelFormat>(f.format);
    if (format == AV_PIX_FMT_YUV420P)
        format = AV_PIX_FMT_YUVJ420P;
    SwsContext* sws = sws_getContext(f.width, f.height, format, f.width, f.height, AV_PIX_FMT_RGB24,
                                     SWS_POINT, nullptr, nullptr, nullptr);
    uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
    int stride[4] = {f.width * 3, 0, 0, 0};
    sws_scale(sws, f.data, f.linesize, 0, f.height, dst, stride);
    sws_freeContext(sws);
    return out;
}
std::vector<Rgb> DecodePictures(const std::string& path) {
    std::vector<Rgb> out;
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0)
        return out;
    mmr::media::FormatContextPtr fmt(raw);
    avformat_find_stream_info(fmt.get(), nullptr);
    const int v = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (v < 0)
        return out;
    const AVCodecParameters* p = fmt->streams[v]->codecpar;
    mmr::media::CodecContextPtr c(avcodec_alloc_context3(avcodec_find_decoder(p->codec_id)));
    avcodec_parameters_to_context(c.get(), p);
    c->thread_count = 1;
    avcodec_open2(c.get(), c->codec, nullptr);
    mmr::media::FramePtr frame(av_frame_alloc());
    mmr::media::PacketPtr pkt(av_packet_alloc());
    auto drain = [&] {
        while (avcodec_receive_frame(c.get(), frame.get()) == 0)
            out.push_back(ToRgb(*frame));
    };
    while (av_read_frame(fmt.get(), pkt.get()) >= 0) {
        if (pkt->stream_index == v) {
            avcodec_send_packet(c.get(), pkt.get());
            drain();
        }
        av_packet_unref(pkt.get());
    }
    avcodec_send_packet(c.get(), nullptr);
    drain();
    return out;
}

double Psnr(const Rgb& a, const Rgb& b) {
    if (a.size() != b.size() || a.empty())
        return 0;
    double se = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        se += d * d;
    }
    const double mse = se / static_cast<double>(a.size());
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

class MediaE2e : public RendererE2e {
protected:
    void SetUp() override {
        RendererE2e::SetUp();
        ASSERT_EQ(mmr::media::RegisterMediaClasses(), S_OK);
    }
    // Runs the built graph until it completes, then stops it.
    void PlayToTheEnd(IGraphBuilder* graph) {
        ComPtr<IMediaControl> control;
        graph->QueryInterface(IID_IMediaControl, control.OutVoid());
        ASSERT_TRUE(SUCCEEDED(control->Run()));
        ASSERT_TRUE(WaitForEvent(graph, EC_COMPLETE, kWaitMs));
        control->Stop();
    }
    std::string Make(const ClipCase& c) {
        const std::string path = dir_.File(std::string(c.name) + c.extension);
        std::string error;
        EXPECT_TRUE(MakeClip(c.spec, path, &error)) << error;
        return path;
    }
    // Strings of one field of the log's records of `rec`, filtered.
    std::vector<std::string> Field(const std::string& rec, const std::string& key,
                                   const std::function<bool(const LogRecord&)>& keep) {
        std::vector<std::string> out;
        for (const LogRecord& r : Log()) {
            if (r.Is(rec) && keep(r))
                out.push_back(r.Str(key));
        }
        return out;
    }
    bool Contains(IGraphBuilder* graph, REFCLSID clsid) {
        for (const CLSID& id : FilterClasses(graph))
            if (id == clsid)
                return true;
        return false;
    }
};

class RedirectTest : public MediaE2e, public ::testing::WithParamInterface<ClipCase> {};

TEST_P(RedirectTest, EveryPacketArrivesAndDecodesAsALocalDecode) {
    const ClipCase& c = GetParam();
    const std::string path = Make(c);
    const std::string frames = dir_.File("frames");
    std::filesystem::create_directory(frames);
    StartClient({"--decode", "--save-frames", frames, "--save-every", "1"});
    {
        auto graph = MakeGraph();
        ASSERT_EQ(graph->RenderFile(Wide(path).c_str(), nullptr), S_OK);
        ASSERT_TRUE(Renderer(graph.Get())) << "the renderer did not join";
        // H.264 is not forwarded: it is decoded here and reaches the renderer as YUY2.
        const bool h264 = c.spec.video == "libx264";
        EXPECT_EQ(Contains(graph.Get(), CLSID_MmrHostDecoder), h264);
        EXPECT_FALSE(Contains(graph.Get(), CLSID_MmrHostAudioRenderer));
        ASSERT_NO_FATAL_FAILURE(PlayToTheEnd(graph.Get()));
    }
    ASSERT_EQ(WaitClient(), 0) << client_->err();

    const bool h264 = c.spec.video == "libx264";
    const SentPackets sent = FilePackets(path);
    auto ofType = [](int type) {
        return [type](const LogRecord& r) { return r.Int("type") == type; };
    };
    EXPECT_EQ(Field("av_payload", "checksum", ofType(0)), sent.audio);
    const Decodes local = LocalDecode(path);
    const std::vector<std::string> decoded =
        Field("decoded", "hash", [](const LogRecord& r) { return r.Str("stream") == "video"; });
    EXPECT_EQ(
        Field("decoded", "hash", [](const LogRecord& r) { return r.Str("stream") == "audio"; }),
        local.audio);
    if (!h264) {
        EXPECT_EQ(Field("av_payload", "checksum", ofType(1)), sent.video);
        EXPECT_EQ(decoded, local.video);
        return;
    }
    // One JPEG frame per decoded picture, each close to the local decode.
    ASSERT_EQ(decoded.size(), local.video.size());
    const std::vector<Rgb> pictures = DecodePictures(path);
    ASSERT_EQ(pictures.size(), decoded.size());
    int compared = 0;
    for (const auto& entry : std::filesystem::directory_iterator(frames)) {
        const std::string name = entry.path().filename().string();
        const size_t at = name.find("-frame");
        ASSERT_NE(at, std::string::npos) << name;
        const size_t index = std::stoul(name.substr(at + 6));
        ASSERT_LT(index, pictures.size());
        std::vector<Rgb> shown = DecodePictures(entry.path().string());
        ASSERT_EQ(shown.size(), 1u) << name;
        EXPECT_GE(Psnr(shown[0], pictures[index]), 30.0) << name;
        ++compared;
    }
    EXPECT_EQ(compared, static_cast<int>(pictures.size()));
}

INSTANTIATE_TEST_SUITE_P(Codecs, RedirectTest, ::testing::ValuesIn(CodecClips()),
                         [](const auto& info) { return CaseName(info.param); });

// An http URL that no protocol entry names goes to the demultiplexer by its extension,
// which reads it over HTTP; the redirection renderer takes its streams.
TEST_F(MediaE2e, AWmvUrlGoesThroughTheDemultiplexerAndTheRenderer) {
    const ClipCase c = CodecClips()[0];
    const std::string path = Make(c);
    std::ifstream in(path, std::ios::binary);
    HttpServer http({{"/clip.wmv", std::string(std::istreambuf_iterator<char>(in), {})}});
    StartClient({"--decode"});
    {
        auto graph = MakeGraph();
        ASSERT_EQ(graph->RenderFile(Wide(http.Url("/clip.wmv")).c_str(), nullptr), S_OK);
        EXPECT_TRUE(Contains(graph.Get(), CLSID_MmrHostDemux));
        ASSERT_TRUE(Renderer(graph.Get()));
        ASSERT_NO_FATAL_FAILURE(PlayToTheEnd(graph.Get()));
    }
    ASSERT_EQ(WaitClient(), 0) << client_->err();
    EXPECT_GT(http.Requests(), 0);
    EXPECT_EQ(
        Field("decoded", "hash", [](const LogRecord& r) { return r.Str("stream") == "video"; }),
        LocalDecode(path).video);
}

// Seek while paused, pause and resume, stop and start again: after each flush the client
// decodes exactly the pictures from the new position on.
TEST_F(MediaE2e, AfterEachSeekTheClientDecodesThePicturesAtTheNewPosition) {
    ClipCase c = CodecClips()[3];  // MP43 with PCM in AVI
    c.spec.seconds = 2;
    const std::string path = Make(c);
    const Decodes local = LocalDecode(path);
    ASSERT_EQ(local.video.size(), 50u);
    StartClient({"--decode"});
    {
        auto graph = MakeGraph();
        ASSERT_EQ(graph->RenderFile(Wide(path).c_str(), nullptr), S_OK);
        ASSERT_TRUE(Renderer(graph.Get()));
        ComPtr<IMediaControl> control;
        ComPtr<IMediaSeeking> seeking;
        graph->QueryInterface(IID_IMediaControl, control.OutVoid());
        graph->QueryInterface(IID_IMediaSeeking, seeking.OutVoid());
        auto seek = [&](LONGLONG to) {
            ASSERT_EQ(seeking->SetPositions(&to, AM_SEEKING_AbsolutePositioning, nullptr,
                                            AM_SEEKING_NoPositioning),
                      S_OK);
        };
        auto state = [&] {
            OAFilterState s = -1;
            control->GetState(5000, &s);
            return s;
        };
        ASSERT_TRUE(SUCCEEDED(control->Pause()));
        ASSERT_EQ(state(), State_Paused);
        seek(10000000);  // 1 s: picture 25
        ASSERT_TRUE(SUCCEEDED(control->Run()));
        ASSERT_TRUE(SUCCEEDED(control->Pause()));  // and on again
        ASSERT_EQ(state(), State_Paused);
        ASSERT_TRUE(SUCCEEDED(control->Run()));
        ASSERT_TRUE(WaitForEvent(graph.Get(), EC_COMPLETE, kWaitMs));
        ASSERT_EQ(control->Stop(), S_OK);
        seek(0);
        ASSERT_TRUE(SUCCEEDED(control->Run()));
        ASSERT_TRUE(WaitForEvent(graph.Get(), EC_COMPLETE, kWaitMs));
        control->Stop();
    }
    ASSERT_EQ(WaitClient(), 0) << client_->err();

    // The decoded pictures between the video end-flush packets.
    std::vector<std::vector<std::string>> runs(1);
    for (const LogRecord& r : Log()) {
        if (r.Is("av", "VIDEO_END_FLUSH"))
            runs.emplace_back();
        else if (r.Is("decoded") && r.Str("stream") == "video")
            runs.back().push_back(r.Str("hash"));
    }
    std::vector<std::vector<std::string>> played;
    for (auto& run : runs) {
        if (!run.empty())
            played.push_back(run);
    }
    ASSERT_GE(played.size(), 2u);
    // The last two runs: from the seek to the end, and the whole clip again.
    const std::vector<std::string> fromOne(local.video.begin() + 25, local.video.end());
    EXPECT_EQ(played[played.size() - 2], fromOne);
    EXPECT_EQ(played.back(), local.video);
}

// A client that refuses the sound: the video still goes to the client, the sound is decoded
// here and played by the audio renderer stand-in, and the graph completes once both have.
TEST_F(MediaE2e, SoundTheClientRefusesPlaysLocallyBesideRedirectedVideo) {
    const ClipCase c = CodecClips()[0];  // WMV1 and WMA
    const std::string path = Make(c);
    // WMA, and the PCM a decoder here would make of it.
    StartClient({"--decode", "--refuse-subtype", "{00000161-0000-0010-8000-00AA00389B71}",
                 "--refuse-subtype", "{00000001-0000-0010-8000-00AA00389B71}"});
    {
        auto graph = MakeGraph();
        ASSERT_TRUE(SUCCEEDED(graph->RenderFile(Wide(path).c_str(), nullptr)));
        ASSERT_TRUE(Renderer(graph.Get()));
        EXPECT_TRUE(Contains(graph.Get(), CLSID_MmrHostAudioRenderer));
        ASSERT_NO_FATAL_FAILURE(PlayToTheEnd(graph.Get()));
    }
    ASSERT_EQ(WaitClient(), 0) << client_->err();
    EXPECT_TRUE(Field("av_payload", "checksum", [](const LogRecord& r) {
                    return r.Int("type") == 0;
                }).empty());
    EXPECT_EQ(
        Field("decoded", "hash", [](const LogRecord& r) { return r.Str("stream") == "video"; }),
        LocalDecode(path).video);
}

class FallbackTest : public MediaE2e, public ::testing::WithParamInterface<ClipCase> {};

// No client: the renderer refuses to join, and the decoders and the stand-in renderers play
// the clip to EC_COMPLETE.
TEST_P(FallbackTest, WithNoClientTheRendererStaysOutAndTheClipPlaysLocally) {
    const std::string path = Make(GetParam());
    auto graph = MakeGraph();
    ASSERT_EQ(graph->RenderFile(Wide(path).c_str(), nullptr), S_OK);
    EXPECT_FALSE(Renderer(graph.Get()));
    EXPECT_TRUE(Contains(graph.Get(), CLSID_MmrHostDecoder));
    EXPECT_TRUE(Contains(graph.Get(), CLSID_MmrHostAudioRenderer));
    EXPECT_TRUE(Contains(graph.Get(), CLSID_VideoRenderer));
    ASSERT_NO_FATAL_FAILURE(PlayToTheEnd(graph.Get()));
}

INSTANTIATE_TEST_SUITE_P(Codecs, FallbackTest, ::testing::ValuesIn(CodecClips()),
                         [](const auto& info) { return CaseName(info.param); });

}  // namespace
}  // namespace mmr::test
