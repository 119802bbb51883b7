/*
 * Loads, saves, reshapes and compares pictures held as packed RGB, three bytes a pixel and rows
 * without padding, a layout that the row copies, both codec paths and the comparison rely on.
 * Reading picks the PPM parser or libavcodec's PNG decoder from the leading bytes of the content,
 * not from the file name. The reading and writing functions return false on failure and put the
 * reason in the caller's error string.
 */
#include "tools/mmr-play/png_io.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

extern "C" {
#include <libswscale/swscale.h>
}

#include "client/decode/png_writer.h"
#include "platform/host/media/ffmpeg_ptr.h"

namespace mmr::play {
namespace {

using mmr::media::AvErrorText;

bool Fail(std::string* error, const std::string& what) {
    *error = what;
    return false;
}

// A header with '#' comment lines is refused: the number after it fails to parse and leaves a zero
// size.
bool ReadPpm(const std::string& bytes, Picture* out, std::string* error) {
    std::istringstream in(bytes);
    std::string magic;
    int w = 0, h = 0, max = 0;
    in >> magic >> w >> h >> max;
    // Checked before the allocation, so a forged header can ask for at most 16384 x 16384 x 3
    // bytes, about 805 MB.
    if (magic != "P6" || w <= 0 || h <= 0 || w > 16384 || h > 16384 || max != 255)
        return Fail(error, "not an 8-bit binary PPM");
    // Exactly one whitespace byte ends the header. Skipping more would swallow first pixels whose
    // value happens to be a space or newline.
    in.get();
    *out = Picture(w, h);
    in.read(reinterpret_cast<char*>(out->rgb.data()),
            static_cast<std::streamsize>(out->rgb.size()));
    if (in.gcount() != static_cast<std::streamsize>(out->rgb.size()))
        return Fail(error, "the PPM is cut short");
    return true;
}

}  // namespace

Picture::Picture(int w, int h, Rgb fill) : width(w), height(h) {
    // The cast comes first so that the product is computed in size_t and not in int.
    rgb.resize(static_cast<size_t>(w) * h * 3);
    for (size_t i = 0; i < rgb.size(); i += 3) {
        rgb[i] = fill.r;
        rgb[i + 1] = fill.g;
        rgb[i + 2] = fill.b;
    }
}

// Parts of the source that fall outside this picture are clipped, so x and y may be negative.
void Picture::Paste(const Picture& src, int x, int y) {
    for (int j = 0; j < src.height; ++j) {
        const int ty = y + j;
        if (ty < 0 || ty >= height)
            continue;
        // For example, a source 8 wide pasted at x = -3 into a width of 10 gives x0 = 0 and x1 =
        // 5: five pixels, taken from source column 3 on.
        const int x0 = std::max(0, x), x1 = std::min(width, x + src.width);
        if (x1 <= x0)
            continue;
        std::copy_n(src.At(x0 - x, j), static_cast<size_t>(x1 - x0) * 3,
                    rgb.data() + (static_cast<size_t>(ty) * width + x0) * 3);
    }
}

Picture Picture::Crop(int x, int y, int w, int h) const {
    // The result keeps the size asked for; where the rectangle leaves the source, the
    // constructor's default fill stays.
    Picture out(w, h);
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i)
            if (x + i >= 0 && x + i < width && y + j >= 0 && y + j < height)
                std::copy_n(At(x + i, y + j), 3,
                            out.rgb.data() + (static_cast<size_t>(j) * w + i) * 3);
    return out;
}

// Averages the box of source pixels behind each target pixel.
Picture Picture::Scaled(int w, int h) const {
    if (w == width && h == height)
        return *this;
    Picture out(w, h);
    for (int j = 0; j < h; ++j) {
        // Shrinking 5 rows to 2 averages rows 0-1 and 2-4. Enlarging 2 to 4 reads rows 0, 0, 1, 1;
        // there the max keeps each box at least one row high, without which n could be 0 in the
        // division below.
        const int y0 = j * height / h, y1 = std::max(y0 + 1, (j + 1) * height / h);
        for (int i = 0; i < w; ++i) {
            const int x0 = i * width / w, x1 = std::max(x0 + 1, (i + 1) * width / w);
            unsigned sum[3] = {0, 0, 0}, n = 0;
            for (int y = y0; y < y1; ++y)
                for (int x = x0; x < x1; ++x, ++n)
                    for (int c = 0; c < 3; ++c)
                        sum[c] += At(x, y)[c];
            uint8_t* d = out.rgb.data() + (static_cast<size_t>(j) * w + i) * 3;
            // Adding n / 2 rounds to nearest: a sum of 7 over 4 pixels gives 2, not 1.
            for (int c = 0; c < 3; ++c)
                d[c] = static_cast<uint8_t>((sum[c] + n / 2) / n);
        }
    }
    return out;
}

// One PNG writer for the client and mmr-play: the client's, fed the picture where it lies.
// Written beside the name and renamed, so that a reader never sees half a picture.
bool WritePng(const Picture& picture, const std::string& path, std::string* error) {
    if (picture.empty())
        return Fail(error, "cannot write " + path + ": the picture is empty");
    mmr::media::FramePtr frame(av_frame_alloc());
    if (!frame)
        return Fail(error, "out of memory");
    frame->format = AV_PIX_FMT_RGB24;
    frame->width = picture.width;
    frame->height = picture.height;
    // The frame borrows the pixels without a buffer reference, so freeing it leaves them to the
    // picture.
    frame->data[0] = const_cast<uint8_t*>(picture.rgb.data());  // read only
    frame->linesize[0] = picture.width * 3;
    const std::string tmp = path + ".part";
    if (!mmr::client::WritePng(*frame, tmp, error)) {
        std::remove(tmp.c_str());
        return false;
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0)
        return Fail(error, "cannot write " + path);
    return true;
}

bool ReadPicture(const std::string& path, Picture* out, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return Fail(error, "cannot open " + path);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // ReadPpm has set the error by the time the right side runs; Fail then puts the path before it
    // and returns false.
    if (bytes.size() > 2 && bytes[0] == 'P' && bytes[1] == '6')
        return ReadPpm(bytes, out, error) || Fail(error, path + ": " + *error);

    const AVCodec* png = avcodec_find_decoder(AV_CODEC_ID_PNG);
    mmr::media::CodecContextPtr dec(png ? avcodec_alloc_context3(png) : nullptr);
    mmr::media::FramePtr frame(av_frame_alloc());
    mmr::media::PacketPtr pkt(av_packet_alloc());
    if (!dec || !frame || !pkt || avcodec_open2(dec.get(), png, nullptr) < 0)
        return Fail(error, "no PNG decoder in libavcodec");
    // The packet gets its own copy because libavcodec may read past the end of the data, and
    // av_new_packet allocates the padding for that.
    if (av_new_packet(pkt.get(), static_cast<int>(bytes.size())) < 0)
        return Fail(error, "out of memory");
    std::copy(bytes.begin(), bytes.end(), pkt->data);
    int err = avcodec_send_packet(dec.get(), pkt.get());
    if (err >= 0)
        err = avcodec_receive_frame(dec.get(), frame.get());
    if (err < 0)
        return Fail(error, path + ": not a PNG picture: " + AvErrorText(err));
    *out = Picture(frame->width, frame->height);
    // The decoded format depends on the PNG (palette, gray, with alpha). Both sizes are equal, so
    // only the pixel format changes.
    std::unique_ptr<SwsContext, void (*)(SwsContext*)> sws(
        sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                       frame->width, frame->height, AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr,
                       nullptr),
        sws_freeContext);
    if (!sws)
        return Fail(error, path + ": no conversion of its pixels to RGB");
    uint8_t* dst[1] = {out->rgb.data()};
    const int dstStride[1] = {out->width * 3};
    sws_scale(sws.get(), frame->data, frame->linesize, 0, frame->height, dst, dstStride);
    return true;
}

// Gives decibels, higher meaning closer, or -1 when the sizes differ or the pictures are empty.
double Psnr(const Picture& a, const Picture& b) {
    if (a.width != b.width || a.height != b.height || a.empty())
        return -1;
    double sum = 0;
    for (size_t i = 0; i < a.rgb.size(); ++i) {
        const double d = static_cast<double>(a.rgb[i]) - b.rgb[i];
        sum += d * d;
    }
    // Identical pictures would divide by zero below, so they get the cap of 99.
    if (sum == 0)
        return 99;
    const double mse = sum / static_cast<double>(a.rgb.size());
    // If every byte is off by 1, mse is 1 and the result about 48.1 dB. A single such byte in 640
    // x 480 would give about 107.8, hence the cap.
    return std::min(99.0, 10 * std::log10(255.0 * 255.0 / mse));
}

}  // namespace mmr::play
