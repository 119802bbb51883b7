/*
 * Turns a DirectShow media type, given as GUIDs and a raw format block, into a checked
 * MediaFormat. ParseMediaFormat picks ParseVideo or ParseAudio by major type; these choose a codec
 * and read the block by byte offset, testing its size before each group of reads. A failed check
 * goes through Fail, which stores the cause and returns false, so the checks can end in one
 * return. The result reaches the caller only when everything fits and libavcodec has a decoder.
 */
#include "platform/host/media/media_format.h"

#include <cctype>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "platform/dshow/dshow.h"

namespace mmr::media {
namespace {

// Offsets in the 32-bit layouts.
constexpr size_t kBitmapHeaderSize = 40;
// Reading by offset keeps the result independent of the compiler's structure padding and of the
// block's alignment.
constexpr size_t kVihAvgTime = 40;  // VIDEOINFOHEADER and VIDEOINFOHEADER2: REFERENCE_TIME
constexpr size_t kVihBitmap = 48;   // VIDEOINFOHEADER: BITMAPINFOHEADER
constexpr size_t kVihSize = 88;
constexpr size_t kVih2Bitmap = 72;  // VIDEOINFOHEADER2: BITMAPINFOHEADER
constexpr size_t kVih2Size = 112;
constexpr size_t kMpeg1SeqLen = 92;  // MPEG1VIDEOINFO: cbSequenceHeader, then the bytes
constexpr size_t kMpeg1Seq = 96;
constexpr size_t kMpeg2SeqLen = 116;  // MPEG2VIDEOINFO: cbSequenceHeader; bytes at 132
constexpr size_t kMpeg2Seq = 132;
constexpr size_t kWaveSize = 18;

// Assembles little-endian bytes whatever the host's byte order. Nothing here checks bounds: the
// caller must have made sure that at + 4 bytes exist, and likewise for U16 and I64.
uint32_t U32(std::span<const uint8_t> b, size_t at) {
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint16_t U16(std::span<const uint8_t> b, size_t at) {
    return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}
int64_t I64(std::span<const uint8_t> b, size_t at) {
    return static_cast<int64_t>(static_cast<uint64_t>(U32(b, at)) |
                                static_cast<uint64_t>(U32(b, at + 4)) << 32);
}

// The first letter goes into the lowest byte, as in U32, so a code read from a block compares
// directly with these constants.
constexpr uint32_t Fourcc(const char (&s)[5]) {
    return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) |
           static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24;
}

// Raises each byte separately, so "xvid" and "XviD" both find the "XVID" entry. The unsigned char
// keeps toupper within the range it is defined for.
uint32_t UpperFourcc(uint32_t f) {
    uint32_t out = 0;
    for (int i = 0; i < 4; ++i) {
        auto c = static_cast<unsigned char>(f >> (8 * i));
        out |= static_cast<uint32_t>(std::toupper(c)) << (8 * i);
    }
    return out;
}

AVCodecID VideoCodecOfFourcc(uint32_t fourcc) {
    const struct {
        uint32_t fourcc;
        AVCodecID codec;
    } table[] = {
        {Fourcc("WMV1"), AV_CODEC_ID_WMV1},       {Fourcc("WMV2"), AV_CODEC_ID_WMV2},
        {Fourcc("WMV3"), AV_CODEC_ID_WMV3},       {Fourcc("WVC1"), AV_CODEC_ID_VC1},
        {Fourcc("MPG4"), AV_CODEC_ID_MSMPEG4V1},  {Fourcc("MP42"), AV_CODEC_ID_MSMPEG4V2},
        {Fourcc("MP43"), AV_CODEC_ID_MSMPEG4V3},  {Fourcc("DIV3"), AV_CODEC_ID_MSMPEG4V3},
        {Fourcc("MP4S"), AV_CODEC_ID_MPEG4},      {Fourcc("M4S2"), AV_CODEC_ID_MPEG4},
        {Fourcc("MP4V"), AV_CODEC_ID_MPEG4},      {Fourcc("XVID"), AV_CODEC_ID_MPEG4},
        {Fourcc("DIVX"), AV_CODEC_ID_MPEG4},      {Fourcc("DX50"), AV_CODEC_ID_MPEG4},
        {Fourcc("FMP4"), AV_CODEC_ID_MPEG4},      {Fourcc("H264"), AV_CODEC_ID_H264},
        {Fourcc("X264"), AV_CODEC_ID_H264},       {Fourcc("AVC1"), AV_CODEC_ID_H264},
        {Fourcc("MJPG"), AV_CODEC_ID_MJPEG},      {Fourcc("MPG1"), AV_CODEC_ID_MPEG1VIDEO},
        {Fourcc("MPG2"), AV_CODEC_ID_MPEG2VIDEO},
    };
    // The table holds upper-case codes only; a new entry must too, or it can never match.
    const uint32_t upper = UpperFourcc(fourcc);
    for (const auto& e : table) {
        if (e.fourcc == upper)
            return e.codec;
    }
    return AV_CODEC_ID_NONE;
}

AVCodecID AudioCodecOfTag(uint16_t tag, uint16_t bits) {
    switch (tag) {
        case WAVE_FORMAT_PCM:
            // PCM has one tag for all sample sizes, so the bits decide: 8-bit samples are
            // unsigned, wider ones signed little-endian. Other sizes have no codec here and are
            // refused by ParseAudio.
            switch (bits) {
                case 8:
                    return AV_CODEC_ID_PCM_U8;
                case 16:
                    return AV_CODEC_ID_PCM_S16LE;
                case 24:
                    return AV_CODEC_ID_PCM_S24LE;
                case 32:
                    return AV_CODEC_ID_PCM_S32LE;
                default:
                    return AV_CODEC_ID_NONE;
            }
        case WAVE_FORMAT_IEEE_FLOAT:
            return bits == 32 ? AV_CODEC_ID_PCM_F32LE
                              : (bits == 64 ? AV_CODEC_ID_PCM_F64LE : AV_CODEC_ID_NONE);
        case WAVE_FORMAT_MPEG:
            return AV_CODEC_ID_MP2;
        case WAVE_FORMAT_MPEGLAYER3:
            return AV_CODEC_ID_MP3;
        case 0x0160:
            return AV_CODEC_ID_WMAV1;
        case WAVE_FORMAT_WMAUDIO2:
            return AV_CODEC_ID_WMAV2;
        case 0x00FF:  // raw AAC, AudioSpecificConfig as codec data
        case 0x1610:  // AAC in ADTS frames
            return AV_CODEC_ID_AAC;
        case 0x2000:
            return AV_CODEC_ID_AC3;
        default:
            return AV_CODEC_ID_NONE;
    }
}

bool Fail(std::string* error, std::string why) {
    if (error != nullptr)
        *error = std::move(why);
    return false;
}

// Reads the BITMAPINFOHEADER at `at`; the codec data are the bytes from `extraAt` to the end.
bool ReadPicture(std::span<const uint8_t> block, size_t at, size_t extraAt, MediaFormat* f,
                 std::string* error) {
    // Covers the fixed reads below, the last of which ends at byte 20 of the header. For
    // VIDEOINFOHEADER this means 48 + 40 = 88 bytes.
    if (block.size() < at + kBitmapHeaderSize)
        return Fail(error, "format block of " + std::to_string(block.size()) +
                               " bytes is too short for its BITMAPINFOHEADER");
    const auto width = static_cast<int32_t>(U32(block, at + 4));
    const auto height = static_cast<int32_t>(U32(block, at + 8));
    // A negative height marks a picture stored top row first. It is held to the same limit before
    // the sign is dropped, which also keeps the most negative value, which has no positive
    // counterpart, away from the negation below.
    if (width <= 0 || width > kMaxPictureSide || height == 0 || height < -kMaxPictureSide ||
        height > kMaxPictureSide)
        return Fail(error, "picture size " + std::to_string(width) + "x" + std::to_string(height) +
                               " is out of range");
    f->width = width;
    f->height = height < 0 ? -height : height;
    // Multiplied in 64 bits, since two sides within their own limits may still have a product too
    // large for 32.
    if (static_cast<int64_t>(f->width) * f->height > kMaxDecodedPixels)
        return Fail(error, "picture of " + std::to_string(width) + "x" + std::to_string(height) +
                               " is larger than the decoders take");
    // This is the code from the header; the codec itself was already chosen from the subtype, and
    // the two need not agree.
    f->fourcc = U32(block, at + 16);
    // With extraAt equal to the block size nothing is assigned. The MPEG formats rely on this to
    // keep the sequence header already stored in codecData.
    if (extraAt < block.size()) {
        if (block.size() - extraAt > kMaxCodecData)
            return Fail(error, "codec data of " + std::to_string(block.size() - extraAt) +
                                   " bytes is over the limit");
        f->codecData.assign(block.begin() + static_cast<std::ptrdiff_t>(extraAt), block.end());
    }
    return true;
}

// MPEG1VIDEOINFO and MPEG2VIDEOINFO: the sequence header's announced length must fit.
bool ReadSequenceHeader(std::span<const uint8_t> block, size_t lenAt, size_t bytesAt,
                        MediaFormat* f, std::string* error) {
    // Must come first: the subtraction below is unsigned and would wrap for a shorter block.
    if (block.size() < bytesAt)
        return Fail(error,
                    "MPEG format block of " + std::to_string(block.size()) + " bytes is too short");
    const uint32_t len = U32(block, lenAt);
    // For a 140-byte MPEG2VIDEOINFO block, 140 - 132 leaves 8 bytes, so an announced length of 9
    // is refused. Comparing this way round cannot overflow, as adding len to an offset might.
    if (len > block.size() - bytesAt || len > kMaxCodecData)
        return Fail(error, "sequence header of " + std::to_string(len) + " bytes does not fit in " +
                               std::to_string(block.size() - bytesAt) + " bytes");
    f->codecData.assign(block.begin() + static_cast<std::ptrdiff_t>(bytesAt),
                        block.begin() + static_cast<std::ptrdiff_t>(bytesAt + len));
    return true;
}

bool ParseVideo(const GUID& subtype, const GUID& formattype, std::span<const uint8_t> block,
                MediaFormat* f, std::string* error) {
    f->video = true;
    uint32_t fourcc = 0;
    // Subtypes known by their whole GUID are tried first, then those that carry a fourcc.
    if (subtype == kMmrJpegSubtype)
        f->codec = AV_CODEC_ID_MJPEG;
    else if (subtype == MEDIASUBTYPE_MPEG1Payload || subtype == MEDIASUBTYPE_MPEG1Video ||
             subtype == MEDIASUBTYPE_MPEG1Packet)
        f->codec = AV_CODEC_ID_MPEG1VIDEO;
    else if (subtype == MEDIASUBTYPE_MPEG2_VIDEO)
        f->codec = AV_CODEC_ID_MPEG2VIDEO;
    else if (FourccOfSubtype(subtype, &fourcc))
        f->codec = VideoCodecOfFourcc(fourcc);
    if (f->codec == AV_CODEC_ID_NONE)
        return Fail(error, "no decoder for this video subtype");

    bool ok = false;
    if (formattype == FORMAT_VideoInfo) {
        ok = block.size() >= kVihSize && ReadPicture(block, kVihBitmap, kVihSize, f, error);
    } else if (formattype == FORMAT_VideoInfo2) {
        ok = block.size() >= kVih2Size && ReadPicture(block, kVih2Bitmap, kVih2Size, f, error);
    } else if (formattype == FORMAT_MPEGVideo) {
        // The sequence header is stored first; ReadPicture then gets the block's end as extraAt
        // and adds no codec data of its own.
        ok = ReadSequenceHeader(block, kMpeg1SeqLen, kMpeg1Seq, f, error) &&
             ReadPicture(block, kVihBitmap, block.size(), f, error);
    } else if (formattype == FORMAT_MPEG2_VIDEO) {
        ok = ReadSequenceHeader(block, kMpeg2SeqLen, kMpeg2Seq, f, error) &&
             ReadPicture(block, kVih2Bitmap, block.size(), f, error);
    } else {
        return Fail(error,
                    "video format type is not one of VideoInfo, VideoInfo2, MPEGVideo, "
                    "MPEG2Video");
    }
    if (!ok) {
        // The size tests in front of ReadPicture fail without a message, so one is supplied here.
        // A more exact cause set by the readers is kept.
        if (error != nullptr && error->empty())
            *error = "format block of " + std::to_string(block.size()) + " bytes is too short";
        return false;
    }
    // All four layouts have this field at byte 40, and each successful branch has proved the block
    // longer than that. The value is in 100-ns units, so 400,000 means 25 frames a second; a
    // negative one is treated as unknown.
    f->frameDuration = I64(block, kVihAvgTime);
    if (f->frameDuration < 0)
        f->frameDuration = 0;
    return true;
}

bool ParseAudio(std::span<const uint8_t> block, const GUID& formattype, MediaFormat* f,
                std::string* error) {
    if (formattype != FORMAT_WaveFormatEx)
        return Fail(error, "audio format type is not WaveFormatEx");
    if (block.size() < kWaveSize)
        return Fail(error,
                    "WAVEFORMATEX needs 18 bytes, the block has " + std::to_string(block.size()));
    const uint16_t tag = U16(block, 0);
    f->fourcc = tag;
    f->channels = U16(block, 2);
    const uint32_t rate = U32(block, 4);
    // The block gives average bytes per second: 24,000 becomes 192,000 bits. Widened first, so
    // that the product cannot overflow.
    f->bitRate = static_cast<int64_t>(U32(block, 8)) * 8;
    f->blockAlign = U16(block, 12);
    f->bitsPerSample = U16(block, 14);
    const uint16_t extra = U16(block, 16);
    if (f->channels <= 0 || f->channels > kMaxChannels)
        return Fail(error, std::to_string(f->channels) + " channels are out of range");
    if (rate == 0 || rate > static_cast<uint32_t>(kMaxSampleRate))
        return Fail(error, "sample rate " + std::to_string(rate) + " is out of range");
    f->sampleRate = static_cast<int32_t>(rate);
    // The block is known to hold 18 bytes, so the subtraction cannot wrap. An 18-byte block allows
    // only a cbSize of 0.
    if (extra > block.size() - kWaveSize)
        return Fail(error, "cbSize " + std::to_string(extra) + " is more than the " +
                               std::to_string(block.size() - kWaveSize) + " bytes that follow");
    // Takes exactly the announced bytes; whatever follows them in the block is ignored.
    f->codecData.assign(block.begin() + kWaveSize, block.begin() + kWaveSize + extra);
    f->codec = AudioCodecOfTag(tag, static_cast<uint16_t>(f->bitsPerSample));
    if (f->codec == AV_CODEC_ID_NONE)
        return Fail(error, "no decoder for wave format tag " + std::to_string(tag));
    // 16-bit stereo must give 2 * 16 / 8 = 4 bytes per sample frame. Compressed formats use this
    // field differently and are not held to it.
    if ((tag == WAVE_FORMAT_PCM || tag == WAVE_FORMAT_IEEE_FLOAT) &&
        f->blockAlign != f->channels * f->bitsPerSample / 8)
        return Fail(error, "PCM block align " + std::to_string(f->blockAlign) +
                               " does not match its channels and bits");
    // The WMA decoders need the block size to split their input, so 0 cannot be accepted.
    if ((f->codec == AV_CODEC_ID_WMAV1 || f->codec == AV_CODEC_ID_WMAV2) && f->blockAlign == 0)
        return Fail(error, "WMA without a block size");
    return true;
}

}  // namespace

// Subtypes made from a fourcc or wave tag differ from MEDIASUBTYPE_PCM only in Data1. Putting this
// Data1 into a copy and comparing therefore tests all the other fields; on a mismatch *fourcc is
// left alone.
bool FourccOfSubtype(const GUID& subtype, uint32_t* fourcc) {
    GUID base = MEDIASUBTYPE_PCM;
    base.Data1 = subtype.Data1;
    if (!(base == subtype))
        return false;
    *fourcc = subtype.Data1;
    return true;
}

// The inverse of FourccOfSubtype: a code passed through both comes back unchanged.
GUID SubtypeOfFourcc(uint32_t fourcc) {
    GUID g = MEDIASUBTYPE_PCM;
    g.Data1 = fourcc;
    return g;
}

bool ParseMediaFormat(const GUID& majortype, const GUID& subtype, const GUID& formattype,
                      std::span<const uint8_t> block, MediaFormat* out, std::string* error) {
    // Filled apart from *out, so a failure at any point leaves the caller's format as it was.
    MediaFormat f;
    bool ok = false;
    if (majortype == MEDIATYPE_Video)
        ok = ParseVideo(subtype, formattype, block, &f, error);
    else if (majortype == MEDIATYPE_Audio)
        ok = ParseAudio(block, formattype, &f, error);
    else
        return Fail(error, "major type is neither video nor audio");
    if (!ok)
        return false;
    // Knowing the codec's id is not enough, since an FFmpeg build can leave out decoders.
    if (avcodec_find_decoder(f.codec) == nullptr)
        return Fail(error,
                    std::string("this build has no decoder for ") + avcodec_get_name(f.codec));
    *out = std::move(f);
    return true;
}

}  // namespace mmr::media
