// What a decoder needs to know of a stream, read from a media type's subtype and format
// block as they travel (the 32-bit layouts of VIDEOINFOHEADER, VIDEOINFOHEADER2,
// MPEG1VIDEOINFO, MPEG2VIDEOINFO and WAVEFORMATEX): the libavcodec codec, its codec data
// and the picture or sound parameters. The host decoder and the reference client read
// formats through this, so both take the same types. The block comes from a peer or a
// file: every length is checked before it is used.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "platform/com/wintypes.h"

namespace mmr::media {

// The subtype the renderer announces its JPEG frames under.
constexpr GUID kMmrJpegSubtype{
    0x4E497FB3, 0x3D78, 0x45EF, {0xA2, 0x67, 0xF0, 0xD5, 0xA2, 0xC0, 0x30, 0x80}};

// Limits on what a format may announce.
constexpr int32_t kMaxPictureSide = 16384;
constexpr int64_t kMaxDecodedPixels = 4096 * 4096;
constexpr size_t kMaxCodecData = 64 * 1024;
constexpr int32_t kMaxChannels = 8;
constexpr int32_t kMaxSampleRate = 384000;

struct MediaFormat {
    bool video = false;
    AVCodecID codec = AV_CODEC_ID_NONE;
    uint32_t fourcc = 0;  // video: biCompression; audio: wFormatTag
    std::vector<uint8_t> codecData;
    // Video.
    int32_t width = 0, height = 0;  // height positive
    int64_t frameDuration = 0;      // 100-ns units, 0 when not given
    // Audio.
    int32_t channels = 0, sampleRate = 0, blockAlign = 0, bitsPerSample = 0;
    int64_t bitRate = 0;  // bits per second
};

// The FOURCC (or wave tag) of subtypes of the form {XXXXXXXX-0000-0010-8000-00AA00389B71};
// false for other subtypes.
bool FourccOfSubtype(const GUID& subtype, uint32_t* fourcc);
GUID SubtypeOfFourcc(uint32_t fourcc);

// Fills *out for a type some libavcodec decoder of this build can take; false with the
// cause in *error otherwise (unknown subtype or tag, wrong format type, a block too short
// for its header or its announced codec data, sizes out of range, no decoder).
bool ParseMediaFormat(const GUID& majortype, const GUID& subtype, const GUID& formattype,
                      std::span<const uint8_t> block, MediaFormat* out, std::string* error);

}  // namespace mmr::media
