// mmr_play_bench: what redirection costs the server, each figure a ratio against what a user
// would run instead, measured in the same run. Server CPU is mmr-play's own CPU time from Run
// to the end (getrusage of the process, the client not counted); the baselines in this
// process count their CPU time the same way, so other work on a shared machine counts little.
//  1. cpu: a 1280 x 720 MPEG-4 clip, forwarded to the client, against local playback of the
//     same clip (mmr-play --no-client) and against decoding it alone with libavcodec on one
//     thread.
//  2. jpeg: a 1920 x 1080 H.264 clip, which the server decodes and sends as JPEG frames,
//     against local playback, against decoding alone, and against decoding alone plus
//     libjpeg-turbo compressing each decoded picture from its planes (the limit of the path),
//     each round taking every figure in turn.
//     Then the encoders alone on the clip's pictures: Encode from YUY2 against the limit and
//     against libswscale YUY2 -> RGB24 + libjpeg-turbo.
//  3. scale: 1, 16 and 64 mmr-play processes at once (each with its own channel directory,
//     registry and reference client, which only reads) on the 720p MPEG-4 clip: server CPU
//     per play against one player, failed plays, command round trips; then, on paper, the
//     720p sessions one 16-core server carries on each path.
// Usage: mmr_play_bench [--quick] [cpu] [jpeg] [scale] (default: all three)
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "platform/host/media/yuy2_pack.h"
#include "renderer/jpeg/jpeg_compressor.h"
#include "renderer/jpeg/jpeg_encoder.h"
#include "renderer/jpeg/yuy2_scaler.h"
#include "tools/mmr-play/builtin_clip.h"
#include "bench/support/bench_files.h"
#include "bench/support/player_group.h"

namespace {

using Clock = std::chrono::steady_clock;

using mmr::bench::JsonNumber;
using mmr::bench::ReadFile;

struct Run {
    bool ok = false;
    double cpu = 0, wall = 0, start = 0, end = 0, bytes = 0, media = 0;
    double roundTripMeanMs = -1, roundTripMaxMs = -1;  // the summary's line; -1: none
};

// "N round trips of X ms on average (longest Y ms)" from mmr-play's summary.
void ReadRoundTrips(const std::string& log, Run* r) {
    const size_t at = log.find(" round trips of ");
    if (at == std::string::npos)
        return;
    r->roundTripMeanMs = std::strtod(log.c_str() + at + 16, nullptr);
    const size_t longest = log.find("(longest ", at);
    if (longest != std::string::npos)
        r->roundTripMaxMs = std::strtod(log.c_str() + longest + 9, nullptr);
}

// Runs mmr-play processes at once, one output folder each, their graphs started together;
// their summaries.
std::vector<Run> PlayAll(const std::string& dir, const std::string& clip, int n,
                         const std::vector<std::string>& extra) {
    mmr::bench::PlayerGroup group(MMR_PLAY_PROGRAM, dir, clip, n, extra);
    group.Go(std::chrono::seconds(60));
    group.Wait();
    std::vector<Run> runs;
    for (int i = 0; i < n; ++i) {
        const std::string s = group.Summary(i);
        const std::string log = ReadFile(group.OutDir(i) + ".log");
        Run r;
        r.ok = group.Played(i);
        if (!r.ok)
            std::fprintf(stderr, "mmr-play failed:\n%s\n", log.c_str());
        r.cpu = JsonNumber(s, "cpu_s");
        r.wall = JsonNumber(s, "wall_s");
        r.start = JsonNumber(s, "start_mono_s");
        r.end = JsonNumber(s, "end_mono_s");
        r.bytes = JsonNumber(s, "av_bytes");
        r.media = JsonNumber(s, "duration_s");
        ReadRoundTrips(log, &r);
        runs.push_back(r);
    }
    return runs;
}

// For an even count this takes the upper of the two middle values: {1, 2} gives v[1] = 2. An empty
// list gives 0, which callers treat as no result.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// CPU seconds per media second of `rounds` plays, the median.
double CpuPerMediaSecond(const std::string& dir, const std::string& clip,
                         const std::vector<std::string>& extra, int rounds) {
    // Failed plays are left out, so the median may rest on fewer than `rounds` values; if none
    // succeeded the result is 0 and the ratios in main print as 0.
    std::vector<double> v;
    for (int i = 0; i < rounds; ++i) {
        std::vector<Run> r = PlayAll(dir, clip, 1, extra);
        if (r[0].ok && r[0].media > 0)
            v.push_back(r[0].cpu / r[0].media);
    }
    return Median(v);
}

double CpuSeconds(int who) {
    rusage ru{};
    getrusage(who, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    if (v.empty())
        return 0;
    return v[std::min(v.size() - 1, static_cast<size_t>(p * double(v.size())))];
}

std::string LoadAverage() {
    std::string s = ReadFile("/proc/loadavg");
    return s.substr(0, s.find(' ', s.find(' ', s.find(' ') + 1) + 1));
}

// How many cores the whole machine keeps busy over `ms` (from /proc/stat): the load that other
// work puts on a shared machine while this program waits.
double BusyCores(int ms) {
    auto sample = [](double* busy, double* total) {
        std::istringstream in(ReadFile("/proc/stat"));
        std::string cpu;
        double v[8] = {};
        in >> cpu >> v[0] >> v[1] >> v[2] >> v[3] >> v[4] >> v[5] >> v[6] >> v[7];
        *total = v[0] + v[1] + v[2] + v[3] + v[4] + v[5] + v[6] + v[7];
        *busy = *total - v[3] - v[4];  // all but idle and iowait
    };
    double b0 = 0, t0 = 0, b1 = 0, t1 = 0;
    sample(&b0, &t0);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    sample(&b1, &t1);
    return t1 > t0 ? (b1 - b0) / (t1 - t0) * std::thread::hardware_concurrency() : 0;
}

// A raw-data compressor with the renderer's stream parameters, writing into its own buffer.
struct PlanarJpeg {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    std::vector<unsigned char> out;

    PlanarJpeg() {
        cinfo.err = jpeg_std_error(&err);
        jpeg_create_compress(&cinfo);
    }
    ~PlanarJpeg() { jpeg_destroy_compress(&cinfo); }
    // The top width x height (multiples of 16) of a yuv420p picture.
    void Encode(const uint8_t* const* planes, const int* strides, int width, int height) {
        out.resize(size_t(width) * height * 2);
        unsigned char* buffer = out.data();
        unsigned long size = out.size();
        jpeg_mem_dest(&cinfo, &buffer, &size);
        MmrJpegSetFrameParameters(&cinfo, JDIMENSION(width), JDIMENSION(height));
        jpeg_start_compress(&cinfo, TRUE);
        JSAMPROW y[16], cb[8], cr[8];
        JSAMPARRAY rows[3] = {y, cb, cr};
        for (int row = 0; row < height; row += 16) {
            for (int r = 0; r < 16; ++r)
                y[r] = const_cast<uint8_t*>(planes[0]) + size_t(row + r) * strides[0];
            for (int r = 0; r < 8; ++r) {
                cb[r] = const_cast<uint8_t*>(planes[1]) + size_t(row / 2 + r) * strides[1];
                cr[r] = const_cast<uint8_t*>(planes[2]) + size_t(row / 2 + r) * strides[2];
            }
            jpeg_write_raw_data(&cinfo, rows, 16);
        }
        jpeg_finish_compress(&cinfo);
        if (buffer != out.data())
            std::free(buffer);  // grown by the library: not expected at these sizes
    }
};

// What decoding the clip alone costs (libavcodec, one thread), in CPU seconds of this process;
// with `limit`, each picture is also compressed from its planes at the frame size. Up to
// `keep` pictures are kept as packed YUY2, converted as the host decoder does.
struct DecodeCost {
    double cpu = -1;
    int frames = 0, width = 0, height = 0;
    std::vector<std::vector<uint8_t>> yuy2;
};
enum class AfterDecode { Nothing, Limit, Encode };
DecodeCost DecodeAlone(const std::string& path, AfterDecode after, int keep) {
    DecodeCost cost;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
        return cost;
    avformat_find_stream_info(fmt, nullptr);
    const int index = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0) {
        avformat_close_input(&fmt);
        return cost;
    }
    const AVCodecParameters* par = fmt->streams[index]->codecpar;
    AVCodecContext* dec = avcodec_alloc_context3(avcodec_find_decoder(par->codec_id));
    avcodec_parameters_to_context(dec, par);
    dec->thread_count = 1;
    avcodec_open2(dec, dec->codec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    PlanarJpeg jpeg;
    SwsContext* sws = nullptr;
    SwsContext* packSws = nullptr;
    std::vector<uint8_t> packed;
    std::unique_ptr<MmrJpegEncoder> encoder(MmrCreateJpegEncoder());
    const double t0 = CpuSeconds(RUSAGE_SELF);
    double keptCpu = 0;
    auto drain = [&] {
        while (avcodec_receive_frame(dec, frame) == 0) {
            ++cost.frames;
            cost.width = frame->width;
            cost.height = frame->height;
            const int fw = frame->width - frame->width % 16,
                      fh = frame->height - frame->height % 16;
            if (after == AfterDecode::Limit)
                jpeg.Encode(frame->data, frame->linesize, fw, fh);
            if (after == AfterDecode::Encode) {
                // The renderer's work without the graph and the link: the host decoder's
                // conversion into a sample-sized buffer, then Encode.
                packed.resize(size_t(frame->width) * frame->height * 2 + 256);
                if (!mmr::media::PackYuv420pToYuy2(*frame, packed.data(), frame->width * 2)) {
                    packSws = sws_getCachedContext(packSws, frame->width, frame->height,
                                                   AVPixelFormat(frame->format), frame->width,
                                                   frame->height, AV_PIX_FMT_YUYV422, SWS_POINT,
                                                   nullptr, nullptr, nullptr);
                    uint8_t* dst[4] = {packed.data(), nullptr, nullptr, nullptr};
                    const int dstStride[4] = {frame->width * 2, 0, 0, 0};
                    sws_scale(packSws, frame->data, frame->linesize, 0, frame->height, dst,
                              dstStride);
                }
                BYTE* image = nullptr;
                LONG size = 0;
                encoder->Encode(packed.data(), LONG(packed.size()), MMR_JPEG_INPUT_YUY2,
                                frame->width, frame->height, fw, fh, &image, &size);
            }
            if (int(cost.yuy2.size()) < keep) {
                const double k0 = CpuSeconds(RUSAGE_SELF);
                sws = sws_getCachedContext(
                    sws, frame->width, frame->height, AVPixelFormat(frame->format), frame->width,
                    frame->height, AV_PIX_FMT_YUYV422, SWS_POINT, nullptr, nullptr, nullptr);
                std::vector<uint8_t> yuy2(size_t(frame->width) * frame->height * 2 + 256);
                uint8_t* dst[4] = {yuy2.data(), nullptr, nullptr, nullptr};
                const int dstStride[4] = {frame->width * 2, 0, 0, 0};
                sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, dstStride);
                cost.yuy2.push_back(std::move(yuy2));
                keptCpu += CpuSeconds(RUSAGE_SELF) - k0;
            }
            av_frame_unref(frame);
        }
    };
    while (av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == index && avcodec_send_packet(dec, pkt) >= 0)
            drain();
        av_packet_unref(pkt);
    }
    avcodec_send_packet(dec, nullptr);
    drain();
    cost.cpu = CpuSeconds(RUSAGE_SELF) - t0 - keptCpu;
    sws_freeContext(sws);
    sws_freeContext(packSws);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    avformat_close_input(&fmt);
    return cost;
}

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// CPU seconds per picture of `encode` over the pictures, `passes` times round.
template <typename F>
double CpuPerPicture(size_t pictures, int passes, F&& encode) {
    encode(0);  // warm-up: buffers and tables
    const double t0 = ThreadCpuSeconds();
    for (int p = 0; p < passes; ++p)
        for (size_t i = 0; i < pictures; ++i)
            encode(i);
    return (ThreadCpuSeconds() - t0) / double(passes * pictures);
}

// An existing file at the path counts as made and is not checked against the recipe, so different
// recipes need different file names.
bool Make(const mmr::play::ClipRecipe& r, const std::string& path) {
    std::string error;
    if (std::filesystem::exists(path) || mmr::play::MakeClip(r, path, &error))
        return true;
    std::fprintf(stderr, "cannot make %s: %s\n", path.c_str(), error.c_str());
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    std::vector<std::string> parts;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0)
            quick = true;
        else
            parts.push_back(argv[i]);
    }
    auto want = [&](const char* part) {
        return parts.empty() || std::find(parts.begin(), parts.end(), part) != parts.end();
    };
    const int rounds = quick ? 1 : 3;
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/mmr-play-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr)
        return 1;
    const std::string dir = tmpl;
    ::setenv("TMPDIR", dir.c_str(), 1);

    mmr::play::ClipRecipe mp4;
    mp4.width = 1280;
    mp4.height = 720;
    mp4.seconds = quick ? 4 : 8;
    mp4.video_bit_rate = 4000000;
    mp4.noise = 12;
    mmr::play::ClipRecipe h264720 = mp4;
    h264720.video_encoder = "libx264";
    h264720.container = "matroska";
    mmr::play::ClipRecipe h264 = h264720;
    h264.width = 1920;
    h264.height = 1080;
    h264.video_bit_rate = 8000000;
    const std::string mp4Clip = dir + "/mpeg4-720p.avi", h264Clip = dir + "/h264-1080p.mkv",
                      h264Clip720 = dir + "/h264-720p.mkv";
    if (!Make(mp4, mp4Clip) || !Make(h264, h264Clip) || !Make(h264720, h264Clip720))
        return 1;

    std::printf("machine: %u cores, load average %s, %.1f cores busy at the start\n",
                std::thread::hardware_concurrency(), LoadAverage().c_str(), BusyCores(500));
    if (want("cpu")) {
        std::printf(
            "== 1. server CPU, 1280x720 mpeg4 (%d s): forwarded against what a user runs "
            "instead\n",
            mp4.seconds);
        const double redirected = CpuPerMediaSecond(dir, mp4Clip, {"--fast-client"}, rounds);
        const double local = CpuPerMediaSecond(dir, mp4Clip, {"--no-client"}, rounds);
        const DecodeCost decode = DecodeAlone(mp4Clip, AfterDecode::Nothing, 0);
        const double alone = decode.cpu / mp4.seconds;
        std::printf(
            "  CPU s per media s: redirected %.4f, local playback %.4f, decoding alone "
            "(libavcodec, 1 thread) %.4f\n",
            redirected, local, alone);
        std::printf("  redirected = %.3fx local playback, %.3fx decoding alone\n",
                    local > 0 ? redirected / local : 0, alone > 0 ? redirected / alone : 0);
    }
    if (want("jpeg")) {
        std::printf(
            "== 2. the JPEG path, 1920x1080 h264 (%d s): decoded on the server, sent as "
            "1920x1072 JPEG frames\n",
            h264.seconds);
        // Each round takes every figure in turn (two plays, three runs in this process), so
        // that the ratios compare work done on the same machine moments apart: the medians
        // count, and the range of each round's own ratios shows how much the load moved them.
        const double frames = h264.seconds * h264.fps;
        std::vector<double> redirectedV, localV, aloneV, limitV, inProcessV, toLocal, toLimit;
        DecodeCost decode;
        for (int round = 0; round < rounds; ++round) {
            const double r =
                CpuPerMediaSecond(dir, h264Clip, {"--fast-client"}, 1) * h264.seconds / frames;
            const double l =
                CpuPerMediaSecond(dir, h264Clip, {"--no-client"}, 1) * h264.seconds / frames;
            DecodeCost d = DecodeAlone(h264Clip, AfterDecode::Nothing, round == 0 ? 10 : 0);
            const DecodeCost limit = DecodeAlone(h264Clip, AfterDecode::Limit, 0);
            const DecodeCost ours = DecodeAlone(h264Clip, AfterDecode::Encode, 0);
            if (r <= 0 || l <= 0 || d.frames == 0 || limit.frames == 0 || ours.frames == 0)
                return 1;
            if (round == 0)
                decode = std::move(d);
            else
                aloneV.push_back(d.cpu / d.frames);
            redirectedV.push_back(r);
            localV.push_back(l);
            limitV.push_back(limit.cpu / limit.frames);
            inProcessV.push_back(ours.cpu / ours.frames);
            toLocal.push_back(r / l);
            toLimit.push_back(r / limitV.back());
        }
        if (decode.yuy2.empty())
            return 1;
        aloneV.push_back(decode.cpu / decode.frames);
        const double redirected = Median(redirectedV), local = Median(localV);
        const double alone = Median(aloneV), atLimit = Median(limitV);
        const double inProcess = Median(inProcessV);
        std::printf(
            "  %d rounds; each round's redirected / local playback %.3f-%.3fx, / decoding + "
            "the limit %.3f-%.3fx\n",
            rounds, Percentile(toLocal, 0), Percentile(toLocal, 1), Percentile(toLimit, 0),
            Percentile(toLimit, 1));
        std::printf(
            "  CPU ms per frame: redirected %.2f, local playback %.2f, decoding alone "
            "%.2f, decoding + libjpeg-turbo from the planes %.2f\n",
            redirected * 1e3, local * 1e3, alone * 1e3, atLimit * 1e3);
        std::printf(
            "  redirected = %.3fx local playback (target at most 1.0x), %.3fx decoding + "
            "libjpeg-turbo from the planes (target at most 1.15x), %.3fx decoding "
            "alone\n",
            local > 0 ? redirected / local : 0, atLimit > 0 ? redirected / atLimit : 0,
            alone > 0 ? redirected / alone : 0);
        // What bounds the first target: the path cannot cost less than decoding plus the
        // compressor, whatever its own steps cost.
        std::printf("  decoding + the limit alone = %.3fx local playback\n",
                    local > 0 ? atLimit / local : 0);
        std::printf(
            "  the same work in one thread without graph or link (decode, the decoder's "
            "conversion, Encode): %.2f ms = %.3fx decoding + the limit; redirected = %.3fx "
            "of it\n",
            inProcess * 1e3, atLimit > 0 ? inProcess / atLimit : 0,
            inProcess > 0 ? redirected / inProcess : 0);

        // The encoders alone on the clip's pictures, as the renderer gets them.
        const int w = decode.width, h = decode.height;
        const int fw = w - w % 16, fh = h - h % 16;
        const auto& pics = decode.yuy2;
        std::unique_ptr<MmrJpegEncoder> enc(MmrCreateJpegEncoder());
        auto encodeOne = [&](size_t i) {
            BYTE* image = nullptr;
            LONG size = 0;
            enc->Encode(pics[i].data(), LONG(pics[i].size()), MMR_JPEG_INPUT_YUY2, w, h, fw, fh,
                        &image, &size);
        };
        // The limit: the very pixels Encode compresses (scaled to the frame size as Encode
        // scales them, chroma rows averaged in pairs as its row bands do), as planes made
        // beforehand.
        std::vector<std::vector<uint8_t>> planes;
        MmrYuy2Scaler scaler(MmrJpegDefaultAllocator());
        std::vector<uint8_t> scaled(size_t(fw) * fh * 2);
        for (const auto& p : pics) {
            const uint8_t* picture = p.data();
            if (fw != w || fh != h) {
                scaler.Configure(w, h, fw, fh);
                scaler.Scale(p.data(), scaled.data());
                picture = scaled.data();
            }
            std::vector<uint8_t> yuv(size_t(fw) * fh * 3 / 2);
            for (int y = 0; y < fh; ++y)
                for (int x = 0; x < fw; ++x) {
                    const uint8_t* px = &picture[(size_t(y) * fw + x) * 2];
                    const uint8_t* below = px + 2 * size_t(fw);
                    yuv[size_t(y) * fw + x] = px[0];
                    if (y % 2 == 0 && x % 2 == 0) {
                        const size_t c = size_t(y / 2) * (fw / 2) + x / 2;
                        yuv[size_t(fw) * fh + c] = uint8_t((px[1] + below[1] + 1) / 2);
                        yuv[size_t(fw) * fh * 5 / 4 + c] = uint8_t((px[3] + below[3] + 1) / 2);
                    }
                }
            planes.push_back(std::move(yuv));
        }
        PlanarJpeg planar;
        auto limitOne = [&](size_t i) {
            const uint8_t* data[3] = {planes[i].data(), planes[i].data() + size_t(fw) * fh,
                                      planes[i].data() + size_t(fw) * fh * 5 / 4};
            const int strides[3] = {fw, fw / 2, fw / 2};
            planar.Encode(data, strides, fw, fh);
        };
        SwsContext* rgbSws = sws_getContext(w, h, AV_PIX_FMT_YUYV422, fw, fh, AV_PIX_FMT_RGB24,
                                            SWS_BILINEAR, nullptr, nullptr, nullptr);
        std::vector<uint8_t> rgb(size_t(fw) * fh * 3 + 64);
        std::vector<unsigned char> rgbOut(size_t(fw) * fh * 2);
        jpeg_compress_struct c{};
        jpeg_error_mgr err{};
        c.err = jpeg_std_error(&err);
        jpeg_create_compress(&c);
        auto usualOne = [&](size_t i) {
            const uint8_t* src[4] = {pics[i].data(), nullptr, nullptr, nullptr};
            const int srcStride[4] = {2 * w, 0, 0, 0};
            uint8_t* dst[4] = {rgb.data(), nullptr, nullptr, nullptr};
            const int dstStride[4] = {3 * fw, 0, 0, 0};
            sws_scale(rgbSws, src, srcStride, 0, h, dst, dstStride);
            unsigned char* buffer = rgbOut.data();
            unsigned long size = rgbOut.size();
            jpeg_mem_dest(&c, &buffer, &size);
            c.image_width = JDIMENSION(fw);
            c.image_height = JDIMENSION(fh);
            c.input_components = 3;
            c.in_color_space = JCS_RGB;
            jpeg_set_defaults(&c);
            jpeg_set_quality(&c, 75, TRUE);
            jpeg_start_compress(&c, TRUE);
            while (c.next_scanline < c.image_height) {
                JSAMPROW row = &rgb[size_t(c.next_scanline) * fw * 3];
                jpeg_write_scanlines(&c, &row, 1);
            }
            jpeg_finish_compress(&c);
            if (buffer != rgbOut.data())
                std::free(buffer);
        };
        // Rounds in turn, the best of each counting: the three see the same machine.
        double encode = 1e9, limitOnly = 1e9, usual = 1e9;
        for (int round = 0; round < 3; ++round) {
            encode = std::min(encode, CpuPerPicture(pics.size(), quick ? 1 : 3, encodeOne));
            limitOnly = std::min(limitOnly, CpuPerPicture(planes.size(), quick ? 1 : 3, limitOne));
            usual = std::min(usual, CpuPerPicture(pics.size(), quick ? 1 : 3, usualOne));
        }
        jpeg_destroy_compress(&c);
        sws_freeContext(rgbSws);
        std::printf(
            "  encoders alone on %zu of the clip's pictures, CPU ms each: Encode from "
            "YUY2 %.3f, libjpeg-turbo from planes %.3f (the limit), libswscale YUY2 -> "
            "RGB24 + libjpeg-turbo %.3f\n",
            pics.size(), encode * 1e3, limitOnly * 1e3, usual * 1e3);
        std::printf(
            "  Encode = %.3fx the limit (target at most 1.1x), %.3fx libswscale + "
            "libjpeg-turbo\n",
            limitOnly > 0 ? encode / limitOnly : 0, usual > 0 ? encode / usual : 0);
    }
    if (want("scale")) {
        std::printf(
            "== 3. scale: players at once, 1280x720 mpeg4 (%d s) forwarded to a reading "
            "client each; %u cores\n",
            mp4.seconds, std::thread::hardware_concurrency());
        std::vector<int> counts = {1, 16, 64};
        double single = 0;
        for (int n : counts) {
            const double before = BusyCores(500);
            std::vector<Run> runs = PlayAll(dir, mp4Clip, n, {"--fast-client"});
            double cpu = 0, media = 0;
            int ok = 0;
            std::vector<double> means, longest;
            for (const Run& r : runs) {
                if (!r.ok)
                    continue;
                ++ok;
                cpu += r.cpu;
                media += r.media;
                if (r.roundTripMeanMs >= 0)
                    means.push_back(r.roundTripMeanMs);
                if (r.roundTripMaxMs >= 0)
                    longest.push_back(r.roundTripMaxMs);
            }
            const double perPlay = media > 0 ? cpu / media : 0;
            if (n == 1)
                single = perPlay;
            std::printf(
                "  %2d players: %d played, %d failed; server CPU %.4f s per media s per "
                "play",
                n, ok, n - ok, perPlay);
            if (n > 1 && single > 0)
                std::printf(" = %.3fx one player (target within 1.1x)", perPlay / single);
            std::printf(
                "; command round trip per play: mean p50 %.2f ms, p95 %.2f ms; longest "
                "p95 %.2f ms, max %.2f ms; machine busy before: %.1f cores\n",
                Percentile(means, 0.5), Percentile(means, 0.95), Percentile(longest, 0.95),
                Percentile(longest, 1.0), before);
        }
        // On paper: one 16-core server, every core given to players, per path; and the stream
        // each session sends, which the server's network must carry as well.
        const std::pair<const char*, std::string> paths[] = {
            {"forwarded mpeg4", mp4Clip}, {"JPEG path (h264 decoded)", h264Clip720}};
        for (const auto& [name, clip] : paths) {
            std::vector<double> cpu, rate;
            for (int round = 0; round < rounds; ++round) {
                for (const Run& r : PlayAll(dir, clip, 1, {"--fast-client"}))
                    if (r.ok && r.media > 0) {
                        cpu.push_back(r.cpu / r.media);
                        rate.push_back(r.bytes * 8 / 1e6 / r.media);
                    }
            }
            const double c = Median(cpu), m = Median(rate);
            std::printf(
                "  on paper, 720p %s: %.4f CPU s and %.1f Mbit per media s -> %.0f "
                "sessions on 16 cores (%.1f Gbit/s)\n",
                name, c, m, c > 0 ? 16 / c : 0, c > 0 ? 16 / c * m / 1e3 : 0);
        }
    }
    std::printf("load average at the end %s\n", LoadAverage().c_str());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
