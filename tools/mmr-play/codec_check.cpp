#include "tools/mmr-play/codec_check.h"

#include <thread>

#include "platform/host/media/ffmpeg_ptr.h"
#include "platform/host/media/splitter_types.h"

namespace mmr::play {

const char* const kSupportedVideoCodecs =
    "WMV1, WMV2, WMV3, MPEG-4 part 2, MPEG-1 and MPEG-2 (forwarded as they are); H.264, VC-1, "
    "MS MPEG-4 v1 to v3 (decoded on the server and sent as JPEG frames)";
const char* const kSupportedAudioCodecs =
    "PCM, IEEE float, MPEG layer 1 to 3, WMA v1 and v2, AAC, AC-3";

namespace {

bool CheckOnThisThread(const std::string& file, CodecCheck* out) {
    // The input check has said what there is to say about the file itself.
    if (av_log_get_level() > AV_LOG_ERROR)
        av_log_set_level(AV_LOG_ERROR);
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, file.c_str(), nullptr, nullptr) < 0)
        return false;
    mmr::media::FormatContextPtr fmt(raw);
    if (avformat_find_stream_info(fmt.get(), nullptr) < 0)
        return false;
    int plays = 0;
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        const AVStream* st = fmt->streams[i];
        const AVMediaType kind = st->codecpar->codec_type;
        if (kind != AVMEDIA_TYPE_VIDEO && kind != AVMEDIA_TYPE_AUDIO)
            continue;
        CMediaType mt;
        if (mmr::media::SplitterMediaType(*st, &mt) == S_OK)
            ++plays;
        else
            out->unsupported.push_back(
                std::string(kind == AVMEDIA_TYPE_VIDEO ? "video " : "audio ") +
                avcodec_get_name(st->codecpar->codec_id));
    }
    out->playable = plays > 0;
    return true;
}

}  // namespace

bool CheckCodecs(const std::string& file, CodecCheck* out) {
    *out = CodecCheck();
    // On a thread of its own, so that the per-thread state that building the media types
    // leaves behind goes with that thread and does not stay on the main thread, which
    // outlives the filter module it may belong to.
    bool ok = false;
    std::thread([&] { ok = CheckOnThisThread(file, out); }).join();
    return ok;
}

std::string UnsupportedText(const CodecCheck& c) {
    std::string s;
    for (size_t i = 0; i < c.unsupported.size(); ++i)
        s += (i == 0 ? "the " : " and the ") + c.unsupported[i].substr(0, 5) + " codec " +
             c.unsupported[i].substr(6);
    return s + (c.unsupported.size() > 1 ? " are" : " is") +
           " not supported (video: " + kSupportedVideoCodecs + "; audio: " + kSupportedAudioCodecs +
           ")";
}

}  // namespace mmr::play
