/*
 * Makes the clips the media tests play, runs a graph over them, and gives a reference decode to
 * compare the graph's output with. A test takes a row of the clip table and has MediaScope encode
 * it into the scope's directory. It then hands the path to a graph held by Playback, or to
 * LocalDecode, which uses the FFmpeg libraries without any filter. MediaScope registers the media
 * classes when it is built, so it has to exist before a graph is asked to render a clip.
 */
#include "tests/media/media_fixture.h"

#include <cstdio>
#include <map>

#include "platform/host/media/decoder_open.h"
#include "platform/host/media/media_classes.h"

namespace mmr::test {
namespace {

// A FOURCC subtype is the PCM subtype GUID with its first field replaced by the four characters,
// first character in the lowest byte: "WMV1" gives 0x31564D57. The array parameter makes a text of
// any length but four a compile error.
GUID Fourcc(const char (&s)[5]) {
    GUID g = MEDIASUBTYPE_PCM;
    g.Data1 = static_cast<DWORD>(s[0]) | static_cast<DWORD>(s[1]) << 8 |
              static_cast<DWORD>(s[2]) << 16 | static_cast<DWORD>(s[3]) << 24;
    return g;
}

ClipSpec Spec(const char* container, const char* video, const char* audio) {
    ClipSpec s;
    s.container = container;
    s.video = video;
    s.audio = audio;
    return s;
}

}  // namespace

// The redirection tests take rows 0 (WMV1 with WMA) and 3 (MP43 with PCM) by index, so new rows
// belong at the end. Names become GoogleTest parameter names and may hold only letters, digits and
// underscores.
std::vector<ClipCase> CodecClips() {
    return {
        {"wmv1_wmav2", ".wmv", Spec("asf", "wmv1", "wmav2"), Fourcc("WMV1"), FORMAT_VideoInfo,
         WAVE_FORMAT_WMAUDIO2},
        {"wmv2_wmav2", ".wmv", Spec("asf", "wmv2", "wmav2"), Fourcc("WMV2"), FORMAT_VideoInfo,
         WAVE_FORMAT_WMAUDIO2},
        {"msmpeg4v2_mp3", ".avi", Spec("avi", "msmpeg4v2", "libmp3lame"), Fourcc("MP42"),
         FORMAT_VideoInfo, WAVE_FORMAT_MPEGLAYER3},
        {"msmpeg4v3_pcm", ".avi", Spec("avi", "msmpeg4", "pcm_s16le"), Fourcc("MP43"),
         FORMAT_VideoInfo, WAVE_FORMAT_PCM},
        {"mpeg4_aac", ".mp4", Spec("mp4", "mpeg4", "aac"), Fourcc("MP4S"), FORMAT_VideoInfo,
         0x00FF},
        {"mpeg1_mp2", ".mpg", Spec("mpeg", "mpeg1video", "mp2"), MEDIASUBTYPE_MPEG1Payload,
         FORMAT_MPEGVideo, WAVE_FORMAT_MPEG},
        {"mpeg2_mp2", ".ts", Spec("mpegts", "mpeg2video", "mp2"), MEDIASUBTYPE_MPEG2_VIDEO,
         FORMAT_MPEG2_VIDEO, WAVE_FORMAT_MPEG},
        {"h264_aac", ".mkv", Spec("matroska", "libx264", "aac"), Fourcc("AVC1"), FORMAT_VideoInfo2,
         0x00FF},
    };
}

std::string CaseName(const ClipCase& c) {
    return c.name;
}

void PrintTo(const ClipCase& c, std::ostream* os) {
    *os << c.name;
}

MediaScope::MediaScope() {
    // registry_ is constructed before this body runs, so the registration finds the scope in
    // place. A constructor cannot use ASSERT_EQ, which returns; a failure here is recorded and the
    // test goes on.
    EXPECT_EQ(mmr::media::RegisterMediaClasses(), S_OK);
}

std::string MediaScope::Make(const ClipSpec& spec, const std::string& fileName) {
    const std::string path = registry_.dir() + "/" + fileName;
    std::string error;
    if (!MakeClip(spec, path, &error)) {
        ADD_FAILURE() << "cannot make " << fileName << ": " << error;
        return {};
    }
    return path;
}

std::string MediaScope::Make(const ClipCase& c) {
    return Make(c.spec, std::string(c.name) + c.extension);
}

// A null graph leaves all the interfaces null, so tests check control and events before using
// them.
Playback::Playback(ComPtr<IGraphBuilder> g) : graph(std::move(g)) {
    if (!graph)
        return;
    graph->QueryInterface(IID_IMediaControl, control.OutVoid());
    graph->QueryInterface(IID_IMediaEventEx, events.OutVoid());
    graph->QueryInterface(IID_IMediaSeeking, seeking.OutVoid());
}

Playback::~Playback() {
    if (control)
        control->Stop();
}

ComPtr<IBaseFilter> Playback::Find(REFCLSID clsid) {
    ComPtr<IEnumFilters> e;
    graph->EnumFilters(e.Out());
    IBaseFilter* f = nullptr;
    ULONG n = 0;
    while (e && e->Next(1, &f, &n) == S_OK) {
        ComPtr<IBaseFilter> held(f);
        CLSID id = GUID_NULL;
        f->GetClassID(&id);
        if (id == clsid)
            return held;
    }
    return ComPtr<IBaseFilter>();
}

// WaitForCompletion also returns S_OK when an error or user abort ends playback, so the event code
// is checked too. Run may return S_FALSE while the graph is still changing state, which is no
// failure.
bool Playback::RunToCompletion(int ms, LONG* code) {
    *code = 0;
    if (FAILED(control->Run()))
        return false;
    return events->WaitForCompletion(ms, code) == S_OK && *code == EC_COMPLETE;
}

Decodes LocalDecode(const std::string& path) {
    Decodes out;
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0)
        return out;
    // Wrapped only after a successful open, since avformat_open_input frees the context itself
    // when it fails.
    mmr::media::FormatContextPtr fmt(raw);
    avformat_find_stream_info(fmt.get(), nullptr);
    std::map<int, mmr::media::CodecContextPtr> codecs;
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        const AVCodecParameters* p = fmt->streams[i]->codecpar;
        if (p->codec_type != AVMEDIA_TYPE_VIDEO && p->codec_type != AVMEDIA_TYPE_AUDIO)
            continue;
        mmr::media::CodecContextPtr c(avcodec_alloc_context3(avcodec_find_decoder(p->codec_id)));
        avcodec_parameters_to_context(c.get(), p);
        c->thread_count = 1;
        // Gives the decoder the unit of the packet timestamps, which it needs when it trims
        // samples and adjusts times.
        c->pkt_timebase = fmt->streams[i]->time_base;
        avcodec_open2(c.get(), c->codec, nullptr);
        codecs[static_cast<int>(i)] = std::move(c);
    }
    mmr::media::FramePtr frame(av_frame_alloc());
    // Takes frames until the decoder wants more input or, after the flush, reports its end.
    // Draining after each packet leaves room for the next one to be accepted.
    auto drain = [&](AVCodecContext* c) {
        const bool video = c->codec_type == AVMEDIA_TYPE_VIDEO;
        while (avcodec_receive_frame(c, frame.get()) == 0) {
            char hex[17];
            std::snprintf(hex, sizeof hex, "%016llx",
                          static_cast<unsigned long long>(mmr::media::FrameHash(*frame, video)));
            (video ? out.video : out.audio).push_back(hex);
            av_frame_unref(frame.get());
        }
    };
    mmr::media::PacketPtr pkt(av_packet_alloc());
    while (av_read_frame(fmt.get(), pkt.get()) >= 0) {
        auto it = codecs.find(pkt->stream_index);
        if (it != codecs.end()) {
            avcodec_send_packet(it->second.get(), pkt.get());
            drain(it->second.get());
        }
        av_packet_unref(pkt.get());
    }
    // A null packet starts the flush: pictures held back for reordering come out only now, and
    // without it the last hashes would be missing.
    for (auto& [i, c] : codecs) {
        avcodec_send_packet(c.get(), nullptr);
        drain(c.get());
    }
    return out;
}

MmrWString Wide(const std::string& s) {
    MmrWString w;
    MmrUtf8ToWide(s, &w);
    return w;
}

// Takes just the first type each output pin offers. A pin that offers none adds no entry, so the
// result can be shorter than the list of pins.
std::vector<CMediaType> OutputTypes(IBaseFilter* filter) {
    std::vector<CMediaType> out;
    for (ComPtr<IPin>& pin : mmr::host::PinsOf(filter)) {
        if (mmr::host::DirectionOf(pin.Get()) != PINDIR_OUTPUT)
            continue;
        ComPtr<IEnumMediaTypes> e;
        pin->EnumMediaTypes(e.Out());
        AM_MEDIA_TYPE* mt = nullptr;
        ULONG n = 0;
        if (e && e->Next(1, &mt, &n) == S_OK) {
            // CMediaType copies the format block, so the enumerator's own allocation is freed
            // right after.
            out.emplace_back(*mt);
            DeleteMediaType(mt);
        }
    }
    return out;
}

}  // namespace mmr::test
