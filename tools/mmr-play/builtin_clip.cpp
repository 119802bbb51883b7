/*
 * Makes a short test clip with libavcodec and keeps it in a per-user cache folder. BuiltinClip
 * picks the folder, has PrivateCacheFolder vet it, and calls MakeClip only when no usable clip is
 * there. MakeClip writes to a temporary file beside the target and renames it at the end, so the
 * final name appears only after the trailer is written. In between, DrawPicture paints RGB frames,
 * swscale converts them, a sine tone fills the audio frames, and Drain moves finished packets from
 * either encoder to the muxer. Failures leave through Fail, which puts the cause in *error.
 */
#include "tools/mmr-play/builtin_clip.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "platform/host/media/ffmpeg_ptr.h"
#include "tools/mmr-play/glyphs.h"

namespace mmr::play {
namespace {

using mmr::media::AvErrorText;
using mmr::media::CodecContextPtr;
using mmr::media::FramePtr;
using mmr::media::PacketPtr;

// Returns false in every case, so a caller can report and leave in one statement. The libav text
// is added only for a negative err; causes taken from errno are already part of `what`.
bool Fail(std::string* error, const std::string& what, int err = 0) {
    *error = what + (err < 0 ? ": " + AvErrorText(err) : "");
    return false;
}

// Frame n: colour bands sliding left, a white square going round, the frame number, and
// grain of the given amplitude.
void DrawPicture(const Canvas& c, int n, int fps, int noise) {
    for (int y = 0; y < c.height; ++y) {
        for (int x = 0; x < c.width; ++x) {
            // Bands move 4 pixels left per frame and wrap at the width, so u stays below c.width
            // and band within 0 to 5. At width 320 and n = 10, x = 0 gives u = 40 and band 0,
            // while x = 20 gives u = 60 and band 1.
            const int u = (x + 4 * n) % c.width;
            const int band = u * 6 / c.width;
            static const Rgb kBands[] = {{200, 40, 40},  {200, 160, 40}, {60, 180, 60},
                                         {40, 160, 200}, {60, 60, 200},  {170, 60, 170}};
            const Rgb b = kBands[band];
            // Runs from 60 at the top to at most 199 at the bottom, so the division by 200 below
            // only darkens a colour and its result still fits a byte.
            const int shade = 60 + 140 * y / c.height;
            c.Put(x, y,
                  Rgb{static_cast<uint8_t>(b.r * shade / 200),
                      static_cast<uint8_t>(b.g * shade / 200),
                      static_cast<uint8_t>(b.b * shade / 200)});
        }
    }
    // One turn takes two seconds, 50 frames at 25 fps. For 320x240 the square is 48 pixels wide
    // and frame 0 puts its corner at 216, 96; the path is an ellipse of a quarter of the width and
    // height.
    const double a = 2 * M_PI * n / (fps * 2.0);
    const int side = c.height / 5;
    const int cx = c.width / 2 + static_cast<int>(std::cos(a) * c.width / 4) - side / 2;
    const int cy = c.height / 2 + static_cast<int>(std::sin(a) * c.height / 4) - side / 2;
    c.Fill(cx, cy, side, side, Rgb{250, 250, 250});
    // The black box is 80 by 29 pixels and must be filled before the text, which starts 4 pixels
    // inside it and so stays readable over the moving bands.
    c.Fill(8, 8, 6 * 3 * 4 + 8, 7 * 3 + 8, Rgb{0, 0, 0});
    DrawText(c, 12, 12, std::to_string(n), Rgb{255, 255, 255}, 3);
    if (noise <= 0)
        return;
    // The seed depends on the frame number alone, so each frame gets its own grain and the same
    // recipe draws the same pictures again.
    uint32_t seed = 0x9E3779B9u * static_cast<uint32_t>(n + 1);
    for (int y = 0; y < c.height; ++y) {
        uint8_t* row = c.data + static_cast<size_t>(y) * c.stride;
        for (int i = 0; i < c.width * 3; ++i) {
            seed = seed * 1664525u + 1013904223u;
            // The top byte is used because the low bits of such a generator repeat after short
            // periods. With noise 10 the remainder is 0 to 20 and the change -10 to 10; the clamp
            // keeps 250 + 10 at 255 instead of wrapping to 4.
            const int v = row[i] + static_cast<int>(seed >> 24) % (2 * noise + 1) - noise;
            row[i] = static_cast<uint8_t>(std::clamp(v, 0, 255));
        }
    }
}

// One output track with its encoder. The AVStream belongs to the format context, the codec context
// to this struct; next is the pts of the coming frame in the codec's time base, so it counts
// frames for video and samples for audio.
struct Stream {
    AVStream* stream = nullptr;
    CodecContextPtr codec;
    int64_t next = 0;
};

// Takes every packet the encoder has ready. EAGAIN means it wants more input and EOF that a flush
// is complete, so both end the loop as success.
bool Drain(AVFormatContext* fmt, Stream& s, AVPacket* pkt, std::string* error) {
    for (;;) {
        int err = avcodec_receive_packet(s.codec.get(), pkt);
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF)
            return true;
        if (err < 0)
            return Fail(error, "encoding", err);
        // Timestamps leave the encoder in its own time base, but avformat_write_header may have
        // given the stream another one, so each packet is converted before writing.
        av_packet_rescale_ts(pkt, s.codec->time_base, s.stream->time_base);
        pkt->stream_index = s.stream->index;
        // The muxer takes over the packet's reference and leaves pkt blank, which is why one
        // packet can serve the whole clip.
        err = av_interleaved_write_frame(fmt, pkt);
        if (err < 0)
            return Fail(error, "writing a packet", err);
    }
}

}  // namespace

bool MakeClip(const ClipRecipe& r, const std::string& path, std::string* error) {
    // A name nobody can guess, made here and now (O_EXCL, no symbolic link followed): the
    // muxer then writes into that file and no other.
    std::string tmp = path + ".part-XXXXXX";
    // mkstemp fills in the X characters inside tmp itself, so each later use of tmp sees the real
    // name.
    const int made = ::mkstemp(tmp.data());
    if (made < 0)
        return Fail(error,
                    "cannot make a temporary file beside " + path + ": " + std::strerror(errno));
    ::close(made);
    // Removes the temporary file on every early return. It refers to tmp, which must outlive it,
    // and it is declared before fmt, so the output is closed by fmt's deleter before the name is
    // unlinked.
    struct Leftover {
        const std::string& name;
        bool keep = false;
        ~Leftover() {
            if (!keep)
                ::unlink(name.c_str());
        }
    } leftover{tmp};
    AVFormatContext* raw = nullptr;
    int err = avformat_alloc_output_context2(&raw, nullptr, r.container.c_str(), tmp.c_str());
    if (err < 0)
        return Fail(error, "no muxer " + r.container, err);
    // An early return can leave the output open, so the deleter closes it. After success
    // avio_closep has already set pb to null and nothing is closed twice.
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> fmt(raw, [](AVFormatContext* f) {
        if (f->pb)
            avio_closep(&f->pb);
        avformat_free_context(f);
    });

    Stream video, audio;
    const AVCodec* vc = avcodec_find_encoder_by_name(r.video_encoder.c_str());
    const AVCodec* ac = avcodec_find_encoder_by_name(r.audio_encoder.c_str());
    if (vc == nullptr || ac == nullptr)
        return Fail(error, "no encoder " + (vc ? r.audio_encoder : r.video_encoder));
    video.stream = avformat_new_stream(fmt.get(), nullptr);
    video.codec.reset(avcodec_alloc_context3(vc));
    AVCodecContext* v = video.codec.get();
    v->width = r.width;
    v->height = r.height;
    // One tick is one frame, which lets the frame counter serve directly as the pts.
    v->time_base = AVRational{1, r.fps};
    v->framerate = AVRational{r.fps, 1};
    // A key frame at least once a second; without B-frames, packets come out in display order.
    v->gop_size = r.fps;
    v->max_b_frames = 0;
    v->bit_rate = r.video_bit_rate;
    if (r.video_encoder == "libx264")
        av_opt_set(v->priv_data, "preset", "ultrafast", 0);
    v->pix_fmt = vc->pix_fmts != nullptr ? vc->pix_fmts[0] : AV_PIX_FMT_YUV420P;
    // Some containers keep the codec headers in one place instead of in the packets. The encoder
    // must know this before it is opened.
    if (fmt->oformat->flags & AVFMT_GLOBALHEADER)
        v->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if ((err = avcodec_open2(v, vc, nullptr)) < 0)
        return Fail(error, "opening " + r.video_encoder, err);
    // Copied after the open, because opening may fill in extradata that the muxer needs for its
    // header.
    avcodec_parameters_from_context(video.stream->codecpar, v);
    video.stream->time_base = v->time_base;

    audio.stream = avformat_new_stream(fmt.get(), nullptr);
    audio.codec.reset(avcodec_alloc_context3(ac));
    AVCodecContext* a = audio.codec.get();
    a->sample_rate = r.sample_rate;
    a->sample_fmt = ac->sample_fmts != nullptr ? ac->sample_fmts[0] : AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&a->ch_layout, 1);
    a->time_base = AVRational{1, r.sample_rate};
    a->bit_rate = 64000;
    if (fmt->oformat->flags & AVFMT_GLOBALHEADER)
        a->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if ((err = avcodec_open2(a, ac, nullptr)) < 0)
        return Fail(error, "opening " + r.audio_encoder, err);
    avcodec_parameters_from_context(audio.stream->codecpar, a);
    audio.stream->time_base = a->time_base;

    if ((err = avio_open(&fmt->pb, tmp.c_str(), AVIO_FLAG_WRITE)) < 0)
        return Fail(error, "cannot write " + tmp, err);
    if ((err = avformat_write_header(fmt.get(), nullptr)) < 0)
        return Fail(error, "writing the header", err);

    FramePtr picture(av_frame_alloc()), sound(av_frame_alloc());
    PacketPtr pkt(av_packet_alloc());
    picture->format = v->pix_fmt;
    picture->width = r.width;
    picture->height = r.height;
    // The buffer size follows from format, width and height, so those are set first.
    if (av_frame_get_buffer(picture.get(), 0) < 0)
        return Fail(error, "out of memory");
    std::vector<uint8_t> rgb(static_cast<size_t>(r.width) * r.height * 3);
    const Canvas canvas{r.width, r.height, rgb.data(), r.width * 3};
    std::unique_ptr<SwsContext, void (*)(SwsContext*)> sws(
        sws_getContext(r.width, r.height, AV_PIX_FMT_RGB24, r.width, r.height, v->pix_fmt,
                       SWS_BILINEAR, nullptr, nullptr, nullptr),
        sws_freeContext);
    if (!sws)
        return Fail(error, "no conversion to the encoder's pixels");

    // PCM encoders report a frame size of 0 and take blocks of any length, hence the fallback.
    const int block = a->frame_size > 0 ? a->frame_size : 1024;
    // Widened before multiplying. The default recipe gives 125 frames and 110250 samples.
    const int64_t frames = static_cast<int64_t>(r.fps) * r.seconds;
    const int64_t samples = static_cast<int64_t>(r.sample_rate) * r.seconds;
    // With the defaults, frame 0 wins the tie at time 0, then one block of 1024 samples brings
    // audio to 46 ms, past frame 1 at 40 ms, so video goes next. Once one stream is complete the
    // other runs on alone.
    while (video.next < frames || audio.next < samples) {
        // Interleave by time: whichever stream is behind goes next.
        const bool doVideo = video.next < frames && (audio.next >= samples ||
                                                     av_compare_ts(video.next, v->time_base,
                                                                   audio.next, a->time_base) <= 0);
        if (doVideo) {
            DrawPicture(canvas, static_cast<int>(video.next), r.fps, r.noise);
            // The encoder may still hold a reference to the previous picture; this gives the frame
            // a buffer of its own before sws_scale overwrites it.
            av_frame_make_writable(picture.get());
            const uint8_t* src[1] = {rgb.data()};
            const int srcStride[1] = {r.width * 3};
            sws_scale(sws.get(), src, srcStride, 0, r.height, picture->data, picture->linesize);
            picture->pts = video.next++;
            if ((err = avcodec_send_frame(v, picture.get())) < 0)
                return Fail(error, "encoding video", err);
            if (!Drain(fmt.get(), video, pkt.get(), error))
                return false;
            continue;
        }
        // The last block is cut to what remains: 110250 samples make 107 blocks of 1024 and one of
        // 682.
        const int n = static_cast<int>(std::min<int64_t>(block, samples - audio.next));
        // Unref drops the old buffer and clears the fields, so all of them are set again and the
        // encoder's earlier blocks are not overwritten.
        av_frame_unref(sound.get());
        sound->format = a->sample_fmt;
        sound->nb_samples = n;
        sound->sample_rate = a->sample_rate;
        av_channel_layout_copy(&sound->ch_layout, &a->ch_layout);
        if (av_frame_get_buffer(sound.get(), 0) < 0)
            return Fail(error, "out of memory");
        auto* out = reinterpret_cast<int16_t*>(sound->data[0]);
        for (int i = 0; i < n; ++i) {
            // Counted from the start of the clip, not of the block, so the wave runs on across
            // block borders.
            const int64_t t = audio.next + i;
            // A 440 Hz tone with a short 880 Hz beep at the start of every second.
            const bool beep = t % r.sample_rate < r.sample_rate / 10;
            // At the default rate the beep lasts 2205 samples, 0.1 s, in which 880 Hz completes 88
            // cycles and 440 Hz 44. Both waves are at zero phase at each switch, so there is no
            // jump.
            const double f = beep ? 880.0 : 440.0;
            out[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * f * t / r.sample_rate));
        }
        sound->pts = audio.next;
        audio.next += n;
        if ((err = avcodec_send_frame(a, sound.get())) < 0)
            return Fail(error, "encoding audio", err);
        if (!Drain(fmt.get(), audio, pkt.get(), error))
            return false;
    }
    // A null frame tells the encoder that input has ended; Drain then collects what it held back.
    // This must come before the trailer.
    for (Stream* s : {&video, &audio}) {
        avcodec_send_frame(s->codec.get(), nullptr);
        if (!Drain(fmt.get(), *s, pkt.get(), error))
            return false;
    }
    if ((err = av_write_trailer(fmt.get())) < 0)
        return Fail(error, "writing the trailer", err);
    // Closing flushes the buffered bytes, so the file is complete before it gets its final name.
    avio_closep(&fmt->pb);
    // rename replaces whatever has the final name, a symbolic link too, and never writes
    // through it.
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        return Fail(error, "cannot rename the clip to " + path + ": " + std::strerror(errno));
    // The temporary name no longer exists after the rename, so there is nothing to unlink.
    leftover.keep = true;
    return true;
}

bool PrivateCacheFolder(const std::string& dir, std::string* error) {
    // A folder that already exists is no error here: the checks below run on whatever has the
    // name, new or old.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return Fail(error, "cannot make the cache folder " + dir + ": " + std::strerror(errno));
    struct stat st {};
    // lstat looks at the name itself; stat would follow a symbolic link and describe its target.
    if (::lstat(dir.c_str(), &st) != 0)
        return Fail(error, "cannot examine the cache folder " + dir + ": " + std::strerror(errno));
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode))
        return Fail(error, "the cache folder " + dir + " is not a folder of its own (" +
                               (S_ISLNK(st.st_mode) ? "a symbolic link" : "not a folder") + ")");
    if (st.st_uid != ::geteuid())
        return Fail(error, "the cache folder " + dir + " belongs to uid " +
                               std::to_string(st.st_uid) + ", not to this user");
    // Mode 0775 is refused, since others may already have put files there. Mode 0755 passes and is
    // narrowed to 0700 below.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return Fail(error, "the cache folder " + dir + " can be written by other users");
    // Ours and written by nobody else: an older, readable one is made private.
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
        return Fail(error,
                    "cannot make the cache folder " + dir + " private: " + std::strerror(errno));
    return true;
}

bool BuiltinClip(std::string* path, std::string* error, bool* refused) {
    // Cleared first, so it is true only when the folder check itself failed.
    if (refused != nullptr)
        *refused = false;
    std::string dir;
    std::error_code ec;
    // An unset, empty or relative value is passed over in favour of HOME, and the same test on
    // HOME leads to the temporary directory.
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') {
        dir = std::string(xdg) + "/mmr-play";
        // Only the parents are made here, as PrivateCacheFolder's mkdir adds a single level. An
        // error in ec is not examined; a parent that is still absent makes that mkdir fail with a
        // message.
        std::filesystem::create_directories(xdg, ec);
    } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        dir = std::string(home) + "/.cache/mmr-play";
        std::filesystem::create_directories(std::string(home) + "/.cache", ec);
    } else {
        // A shared folder: the name can be taken by anyone first, so who owns it counts.
        dir = std::filesystem::temp_directory_path().string() + "/mmr-play-" +
              std::to_string(::geteuid());
    }
    if (!PrivateCacheFolder(dir, error)) {
        if (refused != nullptr)
            *refused = true;
        return false;
    }
    *path = dir + "/builtin-clip-1.avi";
    // Only a clip this user made counts; anything else under the name is made again.
    struct stat st {};
    // An existing clip is taken as it is, without comparing it to the recipe. A change to
    // ClipRecipe's defaults therefore reaches users with a cached clip only if the file name
    // changes too.
    if (::lstat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        st.st_size > 0)
        return true;
    return MakeClip(ClipRecipe{}, *path, error);
}

}  // namespace mmr::play
