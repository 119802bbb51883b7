/*
 * Builds a DirectShow media type from what libavformat knows of a stream. The entry point picks
 * the video or the audio builder by codec type; each builder checks sizes and codec first, then
 * allocates the format block inside the caller's type, fills header and codec data, and sets the
 * GUIDs last. Unsupported streams are turned down before the caller's type is touched. The video
 * paths share two helpers that set only part of a header, so each path clears its block before
 * calling them.
 */
#include "platform/host/media/splitter_types.h"

#include <cstring>

#include "platform/host/media/media_format.h"

namespace mmr::media {
namespace {

// The first character lands in the lowest byte, so on a little-endian machine the value lies in
// memory in reading order: WMV1 becomes 0x31564D57. Each char passes through uint8_t, or one above
// 0x7F could be sign-extended over the other bytes.
constexpr uint32_t Fourcc(const char (&s)[5]) {
    return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) |
           static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24;
}

REFERENCE_TIME FrameDuration(const AVStream& s) {
    // The nominal rate: the average of a short clip is skewed by its last frame.
    AVRational rate = s.r_frame_rate.num > 0 ? s.r_frame_rate : s.avg_frame_rate;
    // Either part may be zero when the container gives no rate; 0 then stands for an unknown
    // duration, and the division below is never by zero.
    if (rate.num <= 0 || rate.den <= 0)
        return 0;
    // Time units are 100 ns, so this is 10000000 * den / num, rounded: 25/1 gives 400000 and
    // 30000/1001 gives 333667.
    return av_rescale(10000000, rate.den, rate.num);
}

void FillBitmap(BITMAPINFOHEADER* bmi, const AVCodecParameters& p, uint32_t fourcc, size_t extra) {
    // extra is the codec data that directly follows this header, which readers find by biSize; the
    // MPEG callers pass 0 because their sequence header has a length field of its own.
    bmi->biSize = static_cast<DWORD>(sizeof(BITMAPINFOHEADER) + extra);
    bmi->biWidth = p.width;
    bmi->biHeight = p.height;
    bmi->biPlanes = 1;
    bmi->biBitCount = 24;
    bmi->biCompression = fourcc;
    // VideoType limits both sides to 16384 beforehand, so the largest product, 805306368, fits 32
    // bits.
    bmi->biSizeImage = static_cast<DWORD>(p.width) * static_cast<DWORD>(p.height) * 3;
}

// A template because VIDEOINFOHEADER and VIDEOINFOHEADER2 name these fields alike but are
// unrelated types. Fields that only one has, such as the aspect ratio, are left to the caller.
template <typename Header>
void FillHeader(Header* h, const AVStream& s) {
    const AVCodecParameters& p = *s.codecpar;
    h->rcSource = RECT{0, 0, p.width, p.height};
    h->rcTarget = h->rcSource;
    h->dwBitRate = static_cast<DWORD>(p.bit_rate);
    h->AvgTimePerFrame = FrameDuration(s);
}

// The FOURCC a splitter names the video codec by, 0 for the MPEG types and unknown codecs.
uint32_t VideoFourcc(const AVCodecParameters& p) {
    switch (p.codec_id) {
        case AV_CODEC_ID_WMV1:
            return Fourcc("WMV1");
        case AV_CODEC_ID_WMV2:
            return Fourcc("WMV2");
        case AV_CODEC_ID_WMV3:
            return Fourcc("WMV3");
        case AV_CODEC_ID_VC1:
            return Fourcc("WVC1");
        case AV_CODEC_ID_MSMPEG4V1:
            return Fourcc("MPG4");
        case AV_CODEC_ID_MSMPEG4V2:
            return Fourcc("MP42");
        case AV_CODEC_ID_MSMPEG4V3:
            return Fourcc("MP43");
        case AV_CODEC_ID_MPEG4:
            return p.codec_tag == Fourcc("M4S2") ? Fourcc("M4S2") : Fourcc("MP4S");
        // An avcC record begins with version byte 1, a start code with 0, so the first byte tells
        // them apart; without codec data the stream counts as Annex B.
        case AV_CODEC_ID_H264:
            // Length-prefixed NAL units (an avcC record as codec data) or Annex B start codes.
            return p.extradata_size > 0 && p.extradata[0] == 1 ? Fourcc("AVC1") : Fourcc("H264");
        default:
            return 0;
    }
}

HRESULT VideoType(const AVStream& s, CMediaType* mt) {
    const AVCodecParameters& p = *s.codecpar;
    if (p.width <= 0 || p.height <= 0 || p.width > kMaxPictureSide || p.height > kMaxPictureSide)
        return VFW_E_UNSUPPORTED_STREAM;
    const size_t extra = p.extradata_size > 0 ? static_cast<size_t>(p.extradata_size) : 0;
    // With this cap the header plus extra fits a ULONG, so the casts at the allocations below lose
    // nothing.
    if (extra > kMaxCodecData)
        return VFW_E_UNSUPPORTED_STREAM;
    GUID subtype{}, format{};
    if (p.codec_id == AV_CODEC_ID_MPEG1VIDEO) {
        // Counted from where the sequence header starts, since sizeof would include the array's
        // declared element and leave stray bytes after the data.
        const size_t size = offsetof(MPEG1VIDEOINFO, bSequenceHeader) + extra;
        auto* m =
            reinterpret_cast<MPEG1VIDEOINFO*>(mt->AllocFormatBuffer(static_cast<ULONG>(size)));
        if (m == nullptr)
            return E_OUTOFMEMORY;
        std::memset(m, 0, size);
        FillHeader(&m->hdr, s);
        FillBitmap(&m->hdr.bmiHeader, p, 0, 0);
        m->cbSequenceHeader = static_cast<DWORD>(extra);
        if (extra > 0)
            std::memcpy(m->bSequenceHeader, p.extradata, extra);
        subtype = MEDIASUBTYPE_MPEG1Payload;
        format = FORMAT_MPEGVideo;
    } else if (p.codec_id == AV_CODEC_ID_MPEG2VIDEO) {
        const size_t size = offsetof(MPEG2VIDEOINFO, dwSequenceHeader) + extra;
        auto* m =
            reinterpret_cast<MPEG2VIDEOINFO*>(mt->AllocFormatBuffer(static_cast<ULONG>(size)));
        if (m == nullptr)
            return E_OUTOFMEMORY;
        std::memset(m, 0, size);
        FillHeader(&m->hdr, s);
        m->hdr.dwPictAspectRatioX = static_cast<DWORD>(p.width);
        m->hdr.dwPictAspectRatioY = static_cast<DWORD>(p.height);
        FillBitmap(&m->hdr.bmiHeader, p, 0, 0);
        m->cbSequenceHeader = static_cast<DWORD>(extra);
        // libavcodec marks an unknown profile or level with a negative number, which as a DWORD
        // would become a huge value.
        m->dwProfile = p.profile > 0 ? static_cast<DWORD>(p.profile) : 0;
        m->dwLevel = p.level > 0 ? static_cast<DWORD>(p.level) : 0;
        if (extra > 0)
            std::memcpy(reinterpret_cast<BYTE*>(m->dwSequenceHeader), p.extradata, extra);
        subtype = MEDIASUBTYPE_MPEG2_VIDEO;
        format = FORMAT_MPEG2_VIDEO;
    } else {
        const uint32_t fourcc = VideoFourcc(p);
        if (fourcc == 0)
            return VFW_E_UNSUPPORTED_STREAM;
        subtype = SubtypeOfFourcc(fourcc);
        if (p.codec_id == AV_CODEC_ID_H264) {
            const size_t size = sizeof(VIDEOINFOHEADER2) + extra;
            BYTE* block = mt->AllocFormatBuffer(static_cast<ULONG>(size));
            if (block == nullptr)
                return E_OUTOFMEMORY;
            std::memset(block, 0, size);
            auto* v = reinterpret_cast<VIDEOINFOHEADER2*>(block);
            FillHeader(v, s);
            v->dwPictAspectRatioX = static_cast<DWORD>(p.width);
            v->dwPictAspectRatioY = static_cast<DWORD>(p.height);
            FillBitmap(&v->bmiHeader, p, fourcc, extra);
            if (extra > 0)
                std::memcpy(block + sizeof(VIDEOINFOHEADER2), p.extradata, extra);
            format = FORMAT_VideoInfo2;
        } else {
            const size_t size = sizeof(VIDEOINFOHEADER) + extra;
            BYTE* block = mt->AllocFormatBuffer(static_cast<ULONG>(size));
            if (block == nullptr)
                return E_OUTOFMEMORY;
            std::memset(block, 0, size);
            auto* v = reinterpret_cast<VIDEOINFOHEADER*>(block);
            FillHeader(v, s);
            FillBitmap(&v->bmiHeader, p, fourcc, extra);
            if (extra > 0)
                std::memcpy(block + sizeof(VIDEOINFOHEADER), p.extradata, extra);
            format = FORMAT_VideoInfo;
        }
    }
    // Set last: when an allocation fails, the function has returned before changing any of these.
    mt->SetType(&MEDIATYPE_Video);
    mt->SetSubtype(&subtype);
    mt->SetFormatType(&format);
    mt->SetTemporalCompression(TRUE);
    mt->SetVariableSize();
    return S_OK;
}

HRESULT AudioType(const AVStream& s, CMediaType* mt) {
    const AVCodecParameters& p = *s.codecpar;
    const int channels = p.ch_layout.nb_channels;
    if (channels <= 0 || channels > kMaxChannels || p.sample_rate <= 0 ||
        p.sample_rate > kMaxSampleRate)
        return VFW_E_UNSUPPORTED_STREAM;
    WORD tag = 0, bits = 0, align = 0;
    switch (p.codec_id) {
        case AV_CODEC_ID_PCM_U8:
        case AV_CODEC_ID_PCM_S16LE:
        case AV_CODEC_ID_PCM_S24LE:
        case AV_CODEC_ID_PCM_S32LE:
            tag = WAVE_FORMAT_PCM;
            bits = static_cast<WORD>(av_get_bits_per_sample(p.codec_id));
            // 24-bit stereo gives 2 * 24 / 8 = 6 bytes per frame.
            align = static_cast<WORD>(channels * bits / 8);
            break;
        case AV_CODEC_ID_PCM_F32LE:
            tag = WAVE_FORMAT_IEEE_FLOAT;
            bits = 32;
            align = static_cast<WORD>(channels * 4);
            break;
        case AV_CODEC_ID_MP1:
        case AV_CODEC_ID_MP2:
            tag = WAVE_FORMAT_MPEG;
            align = 1;
            break;
        case AV_CODEC_ID_MP3:
            tag = WAVE_FORMAT_MPEGLAYER3;
            align = 1;
            break;
        case AV_CODEC_ID_WMAV1:
            tag = 0x0160;
            // WMA data comes in blocks whose size the decoder must know, so the container's figure
            // is passed on.
            align = static_cast<WORD>(p.block_align);
            break;
        case AV_CODEC_ID_WMAV2:
            tag = WAVE_FORMAT_WMAUDIO2;
            align = static_cast<WORD>(p.block_align);
            break;
        case AV_CODEC_ID_AAC:
            // With an AudioSpecificConfig the frames are raw; without one they carry ADTS
            // headers.
            tag = p.extradata_size > 0 ? 0x00FF : 0x1610;
            align = 1;
            break;
        case AV_CODEC_ID_AC3:
            tag = 0x2000;
            align = 1;
            break;
        default:
            return VFW_E_UNSUPPORTED_STREAM;
    }
    const size_t extra = p.extradata_size > 0 ? static_cast<size_t>(p.extradata_size) : 0;
    // cbSize is a 16-bit field; the first limit keeps the count from wrapping there and is the
    // tighter of the two.
    if (extra > 0xFFFF - sizeof(WAVEFORMATEX) || extra > kMaxCodecData)
        return VFW_E_UNSUPPORTED_STREAM;
    WAVEFORMATEX wfx{};
    wfx.wFormatTag = tag;
    wfx.nChannels = static_cast<WORD>(channels);
    wfx.nSamplesPerSec = static_cast<DWORD>(p.sample_rate);
    wfx.wBitsPerSample = bits;
    wfx.nBlockAlign = align;
    // PCM has an exact rate, 48000 Hz * 4 bytes = 192000; for compressed sound it comes from the
    // bit rate, 128000 / 8 = 16000, and is 0 when that is unknown.
    wfx.nAvgBytesPerSec = tag == WAVE_FORMAT_PCM || tag == WAVE_FORMAT_IEEE_FLOAT
                              ? wfx.nSamplesPerSec * align
                              : static_cast<DWORD>(p.bit_rate / 8);
    wfx.cbSize = static_cast<WORD>(extra);
    BYTE* block = mt->AllocFormatBuffer(static_cast<ULONG>(sizeof(wfx) + extra));
    if (block == nullptr)
        return E_OUTOFMEMORY;
    std::memcpy(block, &wfx, sizeof(wfx));
    if (extra > 0)
        std::memcpy(block + sizeof(wfx), p.extradata, extra);
    // The wave tag takes the place of the FOURCC in the subtype: PCM, tag 1, becomes
    // {00000001-0000-0010-8000-00AA00389B71}.
    const GUID subtype = SubtypeOfFourcc(tag);
    mt->SetType(&MEDIATYPE_Audio);
    mt->SetSubtype(&subtype);
    mt->SetFormatType(&FORMAT_WaveFormatEx);
    mt->SetTemporalCompression(FALSE);
    if (tag == WAVE_FORMAT_PCM || tag == WAVE_FORMAT_IEEE_FLOAT)
        mt->SetSampleSize(align);
    else
        mt->SetVariableSize();
    return S_OK;
}

}  // namespace

HRESULT SplitterMediaType(const AVStream& stream, CMediaType* mt) {
    CheckPointer(mt, E_POINTER);
    // Both builders dereference codecpar without a check of their own.
    if (stream.codecpar == nullptr)
        return VFW_E_UNSUPPORTED_STREAM;
    switch (stream.codecpar->codec_type) {
        case AVMEDIA_TYPE_VIDEO:
            return VideoType(stream, mt);
        case AVMEDIA_TYPE_AUDIO:
            return AudioType(stream, mt);
        default:
            return VFW_E_UNSUPPORTED_STREAM;
    }
}

}  // namespace mmr::media
