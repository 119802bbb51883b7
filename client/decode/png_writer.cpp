/*
 * Converts one decoded picture to RGB24, encodes it in memory and writes the resulting packet to a
 * file. Each stage that fails returns at once with a cause, and the owning pointers release
 * whatever was made up to then.
 */
#include "client/decode/png_writer.h"

#include <cstdio>
#include <memory>

extern "C" {
#include <libswscale/swscale.h>
}

#include "platform/host/media/ffmpeg_ptr.h"

namespace mmr::client {

using mmr::media::AvErrorText;

bool WritePng(const AVFrame& picture, const std::string& path, std::string* error) {
    const AVCodec* png = avcodec_find_encoder(AV_CODEC_ID_PNG);
    if (png == nullptr) {
        *error = "no PNG encoder";
        return false;
    }
    mmr::media::FramePtr rgb(av_frame_alloc());
    if (!rgb) {
        *error = "out of memory";
        return false;
    }
    // Format and size must be set before av_frame_get_buffer, which works out the planes from
    // them.
    rgb->format = AV_PIX_FMT_RGB24;
    rgb->width = picture.width;
    rgb->height = picture.height;
    if (av_frame_get_buffer(rgb.get(), 0) < 0) {
        *error = "out of memory";
        return false;
    }
    // Source and target have the same size, so this only changes the pixel format; SWS_POINT takes
    // the nearest sample without filtering.
    std::unique_ptr<SwsContext, void (*)(SwsContext*)> sws(
        sws_getContext(picture.width, picture.height, static_cast<AVPixelFormat>(picture.format),
                       picture.width, picture.height, AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr,
                       nullptr),
        sws_freeContext);
    if (!sws) {
        *error = "no conversion of this picture to RGB";
        return false;
    }
    sws_scale(sws.get(), picture.data, picture.linesize, 0, picture.height, rgb->data,
              rgb->linesize);

    mmr::media::CodecContextPtr enc(avcodec_alloc_context3(png));
    if (!enc) {
        *error = "out of memory";
        return false;
    }
    enc->width = picture.width;
    enc->height = picture.height;
    enc->pix_fmt = AV_PIX_FMT_RGB24;
    // The encoder wants a time base to open; with a single image its value has no effect on the
    // picture.
    enc->time_base = AVRational{1, 25};
    int err = avcodec_open2(enc.get(), png, nullptr);
    // Each step runs only if the one before succeeded, so err keeps the first failure.
    if (err >= 0)
        err = avcodec_send_frame(enc.get(), rgb.get());
    mmr::media::PacketPtr pkt(av_packet_alloc());
    if (err >= 0 && pkt)
        err = avcodec_receive_packet(enc.get(), pkt.get());
    if (err < 0 || !pkt) {
        *error = "PNG encoding failed: " + AvErrorText(err);
        return false;
    }
    // Opened only after encoding has succeeded, so a failed encode leaves an existing file at this
    // path untouched.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "wb"), std::fclose);
    if (!f || std::fwrite(pkt->data, 1, static_cast<size_t>(pkt->size), f.get()) !=
                  static_cast<size_t>(pkt->size)) {
        *error = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace mmr::client
