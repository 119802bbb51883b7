/*
 * Answers an open request by opening the URL with libavformat, probing its streams and filling a
 * reply with picture size, duration and seeking bits. One deadline covers both the open and the
 * probe, and libavformat consults it while it blocks. The reply is written only on success.
 */
#include "client/decode/url_open.h"

#include <poll.h>

#include "platform/host/media/ffmpeg_ptr.h"

namespace mmr::client {
namespace {

struct Deadline {
    std::chrono::steady_clock::time_point until;
    int stop_fd = -1;

    // Called by libavformat during blocking work; 1 aborts the operation. The zero poll timeout
    // only samples stop_fd, so the check itself never waits.
    static int Check(void* opaque) {
        auto* d = static_cast<Deadline*>(opaque);
        if (std::chrono::steady_clock::now() > d->until)
            return 1;
        pollfd p{d->stop_fd, POLLIN, 0};
        return d->stop_fd >= 0 && ::poll(&p, 1, 0) > 0 ? 1 : 0;
    }
};

}  // namespace

bool OpenUrlReplyFor(const std::string& url, std::chrono::milliseconds timeout, int stop_fd,
                     OpenUrlReply* out, std::string* error) {
    // With no colon the whole text becomes the scheme, so "movie.mp4" is refused.
    const std::string scheme = url.substr(0, url.find(':'));
    // The server names the URL: the client fetches it over the network, never from its
    // own files.
    if (scheme != "http" && scheme != "https" && scheme != "HTTP" && scheme != "HTTPS") {
        *error = "the client opens http and https URLs only";
        return false;
    }
    // Declared before ctx, so it outlives the context whose callback points at it.
    Deadline deadline{std::chrono::steady_clock::now() + timeout, stop_fd};
    AVFormatContext* raw = avformat_alloc_context();
    if (raw == nullptr) {
        *error = "out of memory";
        return false;
    }
    raw->interrupt_callback = {&Deadline::Check, &deadline};
    // Only the protocols a thin client would fetch a URL over.
    raw->protocol_whitelist = av_strdup("http,https,tcp,tls");
    int err = avformat_open_input(&raw, url.c_str(), nullptr, nullptr);
    // On failure avformat_open_input has already freed the context, so ctx takes ownership only
    // after this check.
    if (err < 0) {
        *error = "cannot open " + url + ": " + mmr::media::AvErrorText(err);
        return false;
    }
    mmr::media::FormatContextPtr ctx(raw);
    err = avformat_find_stream_info(ctx.get(), nullptr);
    if (err < 0) {
        *error = "no stream information in " + url + ": " + mmr::media::AvErrorText(err);
        return false;
    }
    OpenUrlReply r{0, 0, 0, 0};
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const AVCodecParameters* p = ctx->streams[i]->codecpar;
        if (p->codec_type == AVMEDIA_TYPE_VIDEO && p->width > 0 && p->height > 0) {
            r.width = p->width;
            r.height = p->height;
            break;
        }
    }
    // An unknown duration is a negative value, which leaves 0 and no duration bits in the reply.
    if (ctx->duration > 0) {
        // Microseconds to 100-ns units: 2500000 (2.5 s) becomes 25000000.
        r.duration = av_rescale_q(ctx->duration, AV_TIME_BASE_Q, AVRational{1, 10000000});
        r.seeking_caps |= kSeekCanGetDuration | kSeekCanGetStopPos | kSeekCanGetCurrentPos;
    }
    if (ctx->pb != nullptr && (ctx->pb->seekable & AVIO_SEEKABLE_NORMAL) != 0)
        r.seeking_caps |= kSeekCanSeekAbsolute | kSeekCanSeekForwards | kSeekCanSeekBackwards;
    *out = r;
    return true;
}

}  // namespace mmr::client
