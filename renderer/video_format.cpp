// The video input's type check: which video types the filter takes, their picture size, and
// the VIDEO_FORMAT announcement whose answer decides; YUY2 is announced as JPEG frames of a
// size rounded down to whole 16 x 16 blocks.
#include <cstring>
#include <limits>

#include "netserver/media_type.h"
#include "platform/os/trace.h"
#include "renderer/jpeg/frame_geometry.h"
#include "renderer/jpeg/jpeg_encoder.h"
#include "renderer/mmrfilter.h"

namespace {

// How long the client may think about a compressed type. The client decides on its decoder
// here; a client that never answers must still not hold graph building for ever.
constexpr uint32_t kCompressedFormatWait = mmr::kMmrLongWait;

enum class Header { None, VideoInfo, VideoInfo2 };

Header HeaderOf(REFGUID formatType, bool compressed) {
    if (IsEqualGUID(formatType, FORMAT_VideoInfo) ||
        (compressed && IsEqualGUID(formatType, FORMAT_MPEGVideo)))
        return Header::VideoInfo;
    if (IsEqualGUID(formatType, FORMAT_VideoInfo2) ||
        (compressed && IsEqualGUID(formatType, FORMAT_MPEG2_VIDEO)))
        return Header::VideoInfo2;
    return Header::None;
}

// Offset of the bitmap header in the format block, and whether the block holds it whole.
size_t BitmapOffset(Header h) {
    return h == Header::VideoInfo ? offsetof(VIDEOINFOHEADER, bmiHeader)
                                  : offsetof(VIDEOINFOHEADER2, bmiHeader);
}

size_t HeaderSize(Header h) {
    return h == Header::VideoInfo ? sizeof(VIDEOINFOHEADER) : sizeof(VIDEOINFOHEADER2);
}

// The bitmap header of a format block too short for its header is not read.
bool ReadBitmap(const AM_MEDIA_TYPE& mt, Header h, BITMAPINFOHEADER* out) {
    if (mt.pbFormat == nullptr || mt.cbFormat < HeaderSize(h))
        return false;
    std::memcpy(out, mt.pbFormat + BitmapOffset(h), sizeof *out);
    return true;
}

LONG AbsHeight(LONG h) {
    if (h == std::numeric_limits<LONG>::min())
        return 0;
    return h < 0 ? -h : h;
}

}  // namespace

int32_t CTaviMMRFilter::SendVideoFormat(const AM_MEDIA_TYPE& mt, uint32_t timeoutMs) {
    const std::vector<uint8_t> record = mmr::MmrEncodeMediaType(mt);
    if (record.empty())
        return -1;  // a type that claims a format block it does not have
    const int32_t status = SendCommand(mmr::VIDEO_FORMAT, record.data(), record.size(), timeoutMs);
    MmrTrace("Video Subtype Sent %d:", status);
    return status;
}

HRESULT CTaviMMRFilter::CheckInputType(const CMediaType* mtIn) {
    CheckPointer(mtIn, E_POINTER);
    // Only a question: what the type would make of the input is not kept.
    VideoInputState state = CurrentVideoInputState();
    return CheckVideoType(*mtIn, true, &state);
}

CTaviMMRFilter::VideoInputState CTaviMMRFilter::CurrentVideoInputState() const {
    return {m_bCompressedVideo.load(), m_videoWidth.load(), m_videoHeight.load(),
            m_sourceWidth.load(), m_sourceHeight.load()};
}

void CTaviMMRFilter::AdoptVideoType(const AM_MEDIA_TYPE& mt) {
    VideoInputState state = CurrentVideoInputState();
    if (CheckVideoType(mt, false, &state) != S_OK)
        return;
    m_bCompressedVideo = state.compressed;
    m_videoWidth = state.videoWidth;
    m_videoHeight = state.videoHeight;
    m_sourceWidth = state.sourceWidth;
    m_sourceHeight = state.sourceHeight;
}

HRESULT CTaviMMRFilter::CheckVideoType(const AM_MEDIA_TYPE& mt, bool announce,
                                       VideoInputState* state) {
    const HRESULT major = IsEqualGUID(mt.majortype, MEDIATYPE_Video) ? S_OK : E_INVALIDARG;
    const bool compressed = mmr::renderer::IsForwardedVideoSubtype(mt.subtype);
    state->compressed = compressed;
    if (major != S_OK) {
        MmrTrace("CheckMediaType: %d", static_cast<int>(major));
        return E_INVALIDARG;
    }
    const Header header = HeaderOf(mt.formattype, compressed);

    if (compressed) {
        if (header == Header::None)
            return VFW_E_TYPE_NOT_ACCEPTED;
        BITMAPINFOHEADER bmi{};
        if (ReadBitmap(mt, header, &bmi)) {
            state->videoWidth = bmi.biWidth;
            state->videoHeight = AbsHeight(bmi.biHeight);
        }
        HRESULT result = S_OK;
        if (announce && m_link.Present())
            result = SendVideoFormat(mt, kCompressedFormatWait) == 0 ? S_OK : E_INVALIDARG;
        MmrTrace("CheckMediaType: %d", static_cast<int>(result));
        return result;
    }

    if (!IsEqualGUID(mt.subtype, MEDIASUBTYPE_YUY2) || header == Header::None)
        return VFW_E_TYPE_NOT_ACCEPTED;
    BITMAPINFOHEADER bmi{};
    const bool hasBitmap = ReadBitmap(mt, header, &bmi);
    if (hasBitmap) {
        state->videoWidth = bmi.biWidth;
        state->videoHeight = AbsHeight(bmi.biHeight);
    }
    if (m_pJpegEncoder == nullptr) {
        m_pJpegEncoder.reset(MmrCreateJpegEncoder());
        if (m_pJpegEncoder == nullptr)
            return VFW_E_TYPE_NOT_ACCEPTED;
    }
    if (!m_link.Present()) {
        MmrTrace("CheckMediaType: %d", 0);
        return S_OK;
    }

    // The announced type: the input's, with the JPEG subtype and whole 16 x 16 blocks.
    CMediaType announced;
    if (FAILED(announced.Set(mt)))
        return VFW_E_TYPE_NOT_ACCEPTED;
    announced.SetSubtype(&MEDIASUBTYPE_MMRJPEG);
    state->sourceWidth = state->videoWidth;
    state->sourceHeight = state->videoHeight;
    if (hasBitmap) {
        const MmrJpegFrameGeometry g = MmrJpegGeometryFor(bmi.biWidth, bmi.biHeight);
        // No JPEG image can be smaller than one block: such a stream cannot be redirected.
        if (g.frameWidth == 0 || g.frameHeight == 0) {
            MmrTrace("CheckMediaType: YUY2 of %d x %d is below one block\n",
                     static_cast<int>(bmi.biWidth), static_cast<int>(bmi.biHeight));
            return VFW_E_TYPE_NOT_ACCEPTED;
        }
        BYTE* format = announced.Format();
        auto* rcSource = reinterpret_cast<RECT*>(format);  // both headers start with the rects
        auto* rcTarget = rcSource + 1;
        BITMAPINFOHEADER out = bmi;
        if (bmi.biWidth % 16 != 0) {
            state->videoWidth = g.frameWidth;
            out.biWidth = g.frameWidth;
            rcSource->right = g.frameWidth;
            rcTarget->right = g.frameWidth;
        }
        if (g.sourceHeight % 16 != 0) {
            state->videoHeight = g.frameHeight;
            out.biHeight = g.frameHeight;
            rcSource->bottom = g.frameHeight;
            rcTarget->bottom = g.frameHeight;
        }
        std::memcpy(format + BitmapOffset(header), &out, sizeof out);
    }
    if (!announce)
        return S_OK;
    const int32_t status = SendVideoFormat(announced, mmr::kMmrCommandWait);
    const HRESULT result = status == 0 ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    MmrTrace("CheckMediaType: %d", static_cast<int>(result));
    return result;
}

HRESULT CTaviMMRFilter::SetMediaType(PIN_DIRECTION direction, const CMediaType* pmt) {
    if (direction == PINDIR_INPUT && pmt != nullptr)
        AdoptVideoType(*pmt);
    return S_OK;
}
