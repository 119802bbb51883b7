/*
 * Plays one URL on its own thread and logs a hash of every decoded frame, then a closing record
 * with the totals. Start launches Run, which opens the URL, sets up at most one video and one
 * audio decoder, and reads packets until the end, an error or a stop. The atomic stop_ carries the
 * request in from the destructor, and done_ carries completion out to Done.
 */
#include "client/decode/url_player.h"

#include <map>

#include "platform/host/media/decoder_open.h"
#include "platform/host/media/ffmpeg_ptr.h"

namespace mmr::client {

UrlPlayer::UrlPlayer(ClientCore& core, int channel, int32_t session, std::string url)
    : core_(core), channel_(channel), session_(session), url_(std::move(url)) {}

// Run uses this object's members, so the thread must be joined before they go. stop_ is set first;
// otherwise the join would wait for the URL to play out.
UrlPlayer::~UrlPlayer() {
    stop_.store(true);
    if (thread_.joinable())
        thread_.join();
}

bool UrlPlayer::Start(std::string* error) {
    if (core_.StartThread(
            &thread_, [this] { Run(); }, "URL player", error))
        return true;
    // No thread will ever set this, so a player that failed to start counts as finished.
    done_.store(true);
    return false;
}

// libavformat calls this during blocking network work; a nonzero result aborts the open or read in
// progress, so the destructor need not wait for the peer.
int UrlPlayer::Interrupted(void* self) {
    return static_cast<UrlPlayer*>(self)->stop_.load() ? 1 : 0;
}

void UrlPlayer::Run() {
    uint64_t frames = 0, samples = 0;
    std::string outcome = "played";
    AVFormatContext* raw = avformat_alloc_context();
    if (raw != nullptr) {
        raw->interrupt_callback = {&UrlPlayer::Interrupted, this};
        // Keeps the URL, and whatever it leads to, from opening other protocols such as local
        // files. The string is duplicated because the context frees it.
        raw->protocol_whitelist = av_strdup("http,https,tcp,tls");
    }
    AVDictionary* options = nullptr;
    // In microseconds: a network read or write that stalls for 10 seconds fails.
    av_dict_set(&options, "rw_timeout", "10000000", 0);
    const int err = raw == nullptr ? AVERROR(ENOMEM)
                                   : avformat_open_input(&raw, url_.c_str(), nullptr, &options);
    av_dict_free(&options);
    // On failure avformat_open_input has already freed the context, so ownership is taken only on
    // success.
    mmr::media::FormatContextPtr fmt(err >= 0 ? raw : nullptr);
    std::map<int, mmr::media::CodecContextPtr> codecs;
    if (!fmt || avformat_find_stream_info(fmt.get(), nullptr) < 0) {
        outcome = "cannot open";
    } else {
        for (AVMediaType type : {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO}) {
            const int i = av_find_best_stream(fmt.get(), type, -1, -1, nullptr, 0);
            if (i < 0)
                continue;
            const AVCodecParameters* p = fmt->streams[i]->codecpar;
            const AVCodec* codec = avcodec_find_decoder(p->codec_id);
            mmr::media::CodecContextPtr c(codec != nullptr ? avcodec_alloc_context3(codec)
                                                           : nullptr);
            if (!c || avcodec_parameters_to_context(c.get(), p) < 0)
                continue;
            c->thread_count = 1;
            c->max_pixels = mmr::media::kMaxDecodedPixels;
            c->pkt_timebase = fmt->streams[i]->time_base;
            if (avcodec_open2(c.get(), codec, nullptr) >= 0)
                codecs[i] = std::move(c);
        }
    }
    mmr::media::FramePtr frame(av_frame_alloc());
    mmr::media::PacketPtr pkt(av_packet_alloc());
    auto drain = [&](AVCodecContext* c) {
        const bool video = c->codec_type == AVMEDIA_TYPE_VIDEO;
        while (avcodec_receive_frame(c, frame.get()) == 0) {
            // The number is the position before this frame is counted: audio blocks of 1024
            // samples log 0, 1024, 2048, while pictures log 0, 1, 2.
            core_.log().Write(JsonLine()
                                  .Str("rec", "url_decoded")
                                  .Int("chan", channel_)
                                  .Int("session", session_)
                                  .Str("stream", video ? "video" : "audio")
                                  .Uint("frame", video ? frames : samples)
                                  .Hex64("hash", mmr::media::FrameHash(*frame, video)));
            if (video)
                ++frames;
            else
                samples += static_cast<uint64_t>(frame->nb_samples);
            av_frame_unref(frame.get());
        }
    };
    while (!codecs.empty() && frame && pkt && !stop_.load()) {
        const int r = av_read_frame(fmt.get(), pkt.get());
        if (r < 0) {
            if (r != AVERROR_EOF)
                outcome = stop_.load() ? "stopped" : "read error: " + mmr::media::AvErrorText(r);
            break;
        }
        auto it = codecs.find(pkt->stream_index);
        // Packets of other streams, or ones the decoder rejects, are skipped. Draining after each
        // accepted packet makes room for the next.
        if (it != codecs.end() && avcodec_send_packet(it->second.get(), pkt.get()) >= 0)
            drain(it->second.get());
        av_packet_unref(pkt.get());
    }
    // Decoders may hold back frames for reordering; the null packet brings them out. This also
    // runs after a read error, but not after a stop.
    if (frame && !stop_.load()) {
        for (auto& [i, c] : codecs) {
            avcodec_send_packet(c.get(), nullptr);
            drain(c.get());
        }
    }
    core_.log().Write(JsonLine()
                          .Str("rec", "event")
                          .Str("event", "url_played")
                          .Int("chan", channel_)
                          .Int("session", session_)
                          .Str("outcome", stop_.load() ? "stopped" : outcome)
                          .Uint("frames", frames)
                          .Uint("samples", samples));
    // Set last, so once Done is true the url_played record has been written.
    done_.store(true);
}

}  // namespace mmr::client
