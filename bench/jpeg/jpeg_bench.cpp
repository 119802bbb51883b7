// Frames per second of MmrJpegEncoder::Encode against, in the same run, (a) libjpeg-turbo's
// raw-data interface fed ready-made planar 4:2:0 (the ceiling), (b) a full planar copy of the
// frame followed by the same raw-data encode, and (c) the naive path: YUY2 to RGB, then
// jpeg_write_scanlines. Prints megapixels per second of the frame size and the ratios.
//
//   mmr_jpeg_bench [rounds]        (default 5; each method's best round counts)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "renderer/jpeg/jpeg_compressor.h"
#include "renderer/jpeg/jpeg_encoder.h"
#include "renderer/jpeg/yuy2_row_band.h"

namespace {

using Clock = std::chrono::steady_clock;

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

// What a user without the raw interface writes: BT.601 YUY2 to RGB, then the library's
// colour conversion and downsampling back to 4:2:0 at quality 75.
size_t EncodeNaive(Compressor& c, const BYTE* frame, int width, int height,
                   std::vector<BYTE>& rgb) {
    auto clamp = [](int v) { return BYTE(v < 0 ? 0 : v > 255 ? 255 : v); };
    for (size_t i = 0; i < size_t(width) * height; i += 2) {
        const BYTE* p = frame + 2 * i;
        const int u = p[1] - 128, v = p[3] - 128;
        for (int k = 0; k < 2; ++k) {
            const int y = (p[2 * k] - 16) * 298;
            BYTE* out = rgb.data() + 3 * (i + k);
            out[0] = clamp((y + 409 * v + 128) >> 8);
            out[1] = clamp((y - 100 * u - 208 * v + 128) >> 8);
            out[2] = clamp((y + 516 * u + 128) >> 8);
        }
    }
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

// Frames per second of `encode` over about a quarter of a second.
template <typename F>
double FramesPerSecond(F&& encode) {
    encode();  // warm-up: buffers and tables
    int frames = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    do {
        encode();
        ++frames;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < 0.25);
    return frames / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    struct Size {
        int width, height;
    };
    std::printf("%-11s %-10s %9s %9s  %s\n", "source", "frame", "Mpix/s", "fps", "method");
    for (const Size s : {Size{640, 480}, Size{1280, 720}, Size{1920, 1080}}) {
        const int fw = s.width - s.width % 16, fh = s.height - s.height % 16;
        const auto frame = MakeFrame(s.width, s.height);
        std::unique_ptr<MmrJpegEncoder> encoder(MmrCreateJpegEncoder());
        Planes planes{fw, fh, std::vector<BYTE>(size_t(fw) * fh),
                      std::vector<BYTE>(size_t(fw) * fh / 4),
                      std::vector<BYTE>(size_t(fw) * fh / 4)};
        // The others encode the frame's first rows at the frame size: for the scaled size they
        // do less work than Encode, which scales the whole frame first.
        BYTE* image = nullptr;
        LONG imageSize = 0;
        if (encoder->Encode(frame.data(), LONG(frame.size()), 0, s.width, s.height, fw, fh, &image,
                            &imageSize) != 0) {
            std::fprintf(stderr, "Encode failed at %dx%d\n", s.width, s.height);
            return 1;
        }
        const bool scaled = fw != s.width || fh != s.height;
        std::vector<BYTE> frameAtSize(frame.begin(), frame.begin() + 2 * size_t(fw) * fh);
        ConvertToPlanes(frameAtSize.data(), &planes);
        Compressor ceiling(size_t(fw) * fh * 3), copy(size_t(fw) * fh * 3),
            naive(size_t(fw) * fh * 3);
        Planes scratch = planes;
        std::vector<BYTE> rgb(size_t(fw) * fh * 3);

        double best[4] = {0, 0, 0, 0};
        for (int r = 0; r < rounds; ++r) {
            best[0] = std::max(best[0], FramesPerSecond([&] {
                                   encoder->Encode(frame.data(), LONG(frame.size()), 0, s.width,
                                                   s.height, fw, fh, &image, &imageSize);
                               }));
            best[1] = std::max(best[1], FramesPerSecond([&] { EncodePlanes(ceiling, planes); }));
            best[2] = std::max(best[2], FramesPerSecond([&] {
                                   ConvertToPlanes(frameAtSize.data(), &scratch);
                                   EncodePlanes(copy, scratch);
                               }));
            best[3] = std::max(best[3], FramesPerSecond([&] {
                                   EncodeNaive(naive, frameAtSize.data(), fw, fh, rgb);
                               }));
        }
        const char* names[4] = {
            "Encode (row bands straight from YUY2)", "ceiling: raw data from ready planar 4:2:0",
            "full planar copy, then raw data", "naive: YUY2 -> RGB -> jpeg_write_scanlines"};
        const double mpix = double(fw) * fh / 1e6;
        for (int m = 0; m < 4; ++m) {
            std::printf("%5dx%-5d %4dx%-5d %9.1f %9.1f  %s\n", s.width, s.height, fw, fh,
                        best[m] * mpix, best[m], names[m]);
        }
        std::printf(
            "  ratios at %dx%d%s: Encode/ceiling %.2f, Encode/naive %.2f, "
            "planar copy/ceiling %.2f\n",
            s.width, s.height, scaled ? " (scaled; the others encode the frame size)" : "",
            best[0] / best[1], best[0] / best[3], best[2] / best[1]);
    }
    return 0;
}
