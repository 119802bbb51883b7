// CPU time per frame of MmrJpegEncoder::Encode against, in the same run and on the same
// frame, what a user would pick instead:
//  - the limit: libjpeg-turbo compressing ready-made planar 4:2:0 through its raw-data
//    interface (what `tjbench -yuv` times as "Comp from YUV", at quality 75, 4:2:0);
//  - the usual path: libswscale YUY2 (scaled to the frame size where it differs) to RGB24,
//    then libjpeg-turbo's own colour conversion and downsampling to 4:2:0 at quality 75.
// Times are the thread's CPU time, so that other work on a shared machine counts little.
//
//   mmr_jpeg_bench [rounds]        (default 5; each method's best round counts)
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "renderer/jpeg/jpeg_compressor.h"
#include "renderer/jpeg/jpeg_encoder.h"
#include "renderer/jpeg/yuy2_row_band.h"
#include "renderer/jpeg/yuy2_scaler.h"

namespace {

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// A camera-like frame: smooth gradients, soft shapes, some sharp edges and mild sensor noise.
std::vector<BYTE> MakeFrame(int width, int height) {
    std::mt19937 random(42);
    std::vector<BYTE> frame(2 * size_t(width) * height);
    auto clamp = [](double v) { return BYTE(std::clamp(std::lround(v), 0L, 255L)); };
    for (int y = 0; y < height; ++y) {
        const double v = double(y) / height;
        for (int x = 0; x < width; ++x) {
            const double u = double(x) / width;
            double luma = 70 + 90 * u + 40 * std::sin(9 * v + 4 * u) + 25 * std::cos(23 * u * v);
            if ((int(u * 12) + int(v * 9)) % 3 == 0)
                luma += 30;
            luma += int(random() % 9) - 4;
            BYTE* p = frame.data() + 2 * (size_t(y) * width + x);
            p[0] = clamp(luma);
            p[1] = x % 2 == 0 ? clamp(128 + 50 * std::sin(3 * u + 2 * v))
                              : clamp(128 + 40 * std::cos(4 * v - u));
        }
    }
    return frame;
}

void Fatal(j_common_ptr cinfo) {
    char message[JMSG_LENGTH_MAX];
    cinfo->err->format_message(cinfo, message);
    std::fprintf(stderr, "libjpeg: %s\n", message);
    std::exit(1);
}

// A libjpeg compressor writing into one preallocated buffer, reused for every frame.
struct Compressor {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    std::vector<unsigned char> out;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;

    explicit Compressor(size_t capacity) : out(capacity) {
        cinfo.err = jpeg_std_error(&err);
        err.error_exit = &Fatal;
        jpeg_create_compress(&cinfo);
    }
    ~Compressor() { jpeg_destroy_compress(&cinfo); }
    void Start() {
        buffer = out.data();
        size = out.size();
        jpeg_mem_dest(&cinfo, &buffer, &size);
    }
};

// Planar 4:2:0 of a frame already at the frame size, made the same way the encoder does.
struct Planes {
    int width, height;
    std::vector<BYTE> y, cb, cr;
};
void ConvertToPlanes(const BYTE* frame, Planes* planes) {
    const int w = planes->width;
    for (int row = 0; row < planes->height; row += MMR_JPEG_BAND_ROWS) {
        BYTE* yRows[MMR_JPEG_BAND_ROWS];
        BYTE* cbRows[MMR_JPEG_BAND_ROWS / 2];
        BYTE* crRows[MMR_JPEG_BAND_ROWS / 2];
        for (int r = 0; r < MMR_JPEG_BAND_ROWS; ++r)
            yRows[r] = planes->y.data() + size_t(row + r) * w;
        for (int r = 0; r < MMR_JPEG_BAND_ROWS / 2; ++r) {
            cbRows[r] = planes->cb.data() + size_t(row / 2 + r) * (w / 2);
            crRows[r] = planes->cr.data() + size_t(row / 2 + r) * (w / 2);
        }
        MmrYuy2ToRowBand(frame + size_t(row) * 2 * w, 2 * size_t(w), w, yRows, cbRows, crRows);
    }
}

size_t EncodePlanes(Compressor& c, const Planes& p) {
    c.Start();
    MmrJpegSetFrameParameters(&c.cinfo, p.width, p.height);
    jpeg_start_compress(&c.cinfo, TRUE);
    JSAMPROW yRows[16], cbRows[8], crRows[8];
    JSAMPARRAY planes[3] = {yRows, cbRows, crRows};
    for (int row = 0; row < p.height; row += 16) {
        for (int r = 0; r < 16; ++r)
            yRows[r] = const_cast<BYTE*>(p.y.data()) + size_t(row + r) * p.width;
        for (int r = 0; r < 8; ++r) {
            cbRows[r] = const_cast<BYTE*>(p.cb.data()) + size_t(row / 2 + r) * (p.width / 2);
            crRows[r] = const_cast<BYTE*>(p.cr.data()) + size_t(row / 2 + r) * (p.width / 2);
        }
        jpeg_write_raw_data(&c.cinfo, planes, 16);
    }
    jpeg_finish_compress(&c.cinfo);
    return c.size;
}

// What a user without the raw interface writes: libswscale from YUY2 to RGB24 at the frame
// size, then jpeg_write_scanlines with the library's defaults at quality 75 (4:2:0).
struct SwsRgbJpeg {
    SwsContext* sws = nullptr;
    int sourceWidth, sourceHeight, width, height;
    std::vector<BYTE> rgb;

    SwsRgbJpeg(int sw, int sh, int w, int h)
        : sourceWidth(sw), sourceHeight(sh), width(w), height(h), rgb(size_t(w) * h * 3 + 64) {
        sws = sws_getContext(sw, sh, AV_PIX_FMT_YUYV422, w, h, AV_PIX_FMT_RGB24,
                             sw == w && sh == h ? SWS_POINT : SWS_BILINEAR, nullptr, nullptr,
                             nullptr);
    }
    ~SwsRgbJpeg() { sws_freeContext(sws); }

    size_t Encode(Compressor& c, const BYTE* frame) {
        const uint8_t* src[4] = {frame, nullptr, nullptr, nullptr};
        const int srcStride[4] = {2 * sourceWidth, 0, 0, 0};
        uint8_t* dst[4] = {rgb.data(), nullptr, nullptr, nullptr};
        const int dstStride[4] = {3 * width, 0, 0, 0};
        sws_scale(sws, src, srcStride, 0, sourceHeight, dst, dstStride);
        c.Start();
        c.cinfo.image_width = width;
        c.cinfo.image_height = height;
        c.cinfo.input_components = 3;
        c.cinfo.in_color_space = JCS_RGB;
        jpeg_set_defaults(&c.cinfo);
        jpeg_set_quality(&c.cinfo, 75, TRUE);
        jpeg_start_compress(&c.cinfo, TRUE);
        while (c.cinfo.next_scanline < c.cinfo.image_height) {
            JSAMPROW row = rgb.data() + size_t(c.cinfo.next_scanline) * width * 3;
            jpeg_write_scanlines(&c.cinfo, &row, 1);
        }
        jpeg_finish_compress(&c.cinfo);
        return c.size;
    }
};

// CPU seconds per frame of `encode` over about a quarter of a CPU second.
template <typename F>
double CpuPerFrame(F&& encode) {
    encode();  // warm-up: buffers and tables
    int frames = 0;
    const double start = ThreadCpuSeconds();
    double used = 0;
    do {
        encode();
        ++frames;
        used = ThreadCpuSeconds() - start;
    } while (used < 0.25);
    return used / frames;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    struct Size {
        int width, height;
    };
    std::printf("CPU ms per frame (thread CPU time, best of %d rounds)\n", rounds);
    std::printf("%-11s %-10s %9s  %s\n", "source", "frame", "ms", "method");
    for (const Size s : {Size{640, 480}, Size{1280, 720}, Size{1920, 1080}}) {
        const int fw = s.width - s.width % 16, fh = s.height - s.height % 16;
        const auto frame = MakeFrame(s.width, s.height);
        std::unique_ptr<MmrJpegEncoder> encoder(MmrCreateJpegEncoder());
        BYTE* image = nullptr;
        LONG imageSize = 0;
        if (encoder->Encode(frame.data(), LONG(frame.size()), 0, s.width, s.height, fw, fh, &image,
                            &imageSize) != 0) {
            std::fprintf(stderr, "Encode failed at %dx%d\n", s.width, s.height);
            return 1;
        }
        // The limit encodes the very pixels Encode compresses, as planes made beforehand: the
        // frame scaled as Encode scales it, chroma rows averaged as its row bands do.
        const bool scaled = fw != s.width || fh != s.height;
        Planes planes{fw, fh, std::vector<BYTE>(size_t(fw) * fh),
                      std::vector<BYTE>(size_t(fw) * fh / 4),
                      std::vector<BYTE>(size_t(fw) * fh / 4)};
        std::vector<BYTE> frameAtSize(2 * size_t(fw) * fh);
        MmrYuy2Scaler scaler(MmrJpegDefaultAllocator());
        if (!scaler.Configure(s.width, s.height, fw, fh))
            return 1;
        scaler.Scale(frame.data(), frameAtSize.data());
        ConvertToPlanes(frameAtSize.data(), &planes);
        Compressor limit(size_t(fw) * fh * 3), usual(size_t(fw) * fh * 3);
        SwsRgbJpeg swsRgb(s.width, s.height, fw, fh);

        double best[3] = {1e9, 1e9, 1e9};
        for (int r = 0; r < rounds; ++r) {
            best[0] = std::min(best[0], CpuPerFrame([&] {
                                   encoder->Encode(frame.data(), LONG(frame.size()), 0, s.width,
                                                   s.height, fw, fh, &image, &imageSize);
                               }));
            best[1] = std::min(best[1], CpuPerFrame([&] { EncodePlanes(limit, planes); }));
            best[2] = std::min(best[2], CpuPerFrame([&] { swsRgb.Encode(usual, frame.data()); }));
        }
        const char* names[3] = {"Encode: YUY2 straight into the raw-data row bands",
                                "limit: libjpeg-turbo raw data from ready planar 4:2:0",
                                "usual: libswscale YUY2 -> RGB24, then jpeg_write_scanlines"};
        for (int m = 0; m < 3; ++m) {
            std::printf("%5dx%-5d %4dx%-5d %9.3f  %s\n", s.width, s.height, fw, fh, best[m] * 1e3,
                        names[m]);
        }
        std::printf(
            "  %dx%d%s: Encode costs %.3fx the limit (target at most 1.1x) and %.3fx "
            "the usual path\n",
            s.width, s.height, scaled ? " (scaled; the limit starts from the scaled frame)" : "",
            best[0] / best[1], best[0] / best[2]);
    }
    return 0;
}
