/*
 * Decodes compressed audio or video with libavcodec inside a DirectShow transform filter, and
 * hands on YUY2 or RGB32 pictures or 16-bit PCM. While pins connect, the input type is parsed into
 * a MediaFormat, from which the output types are built and checked. StartStreaming must open the
 * codec before data arrives; Receive then copies each sample into a packet, and Decode pulls out
 * finished frames for DeliverVideo or DeliverAudio. Times stay in 100-ns units from input sample
 * through the codec to output sample. EndOfStream drains the frames the codec still holds, whereas
 * EndFlush throws them away.
 */
#include "platform/host/media/decoder_filter.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

extern "C" {
#include <libswscale/swscale.h>
}

#include "platform/host/graph/buffer_request.h"
#include "platform/host/graph/new_object.h"
#include "platform/host/media/decoder_open.h"
#include "platform/host/media/media_guids.h"
#include "platform/host/media/pcm_convert.h"
#include "platform/host/media/yuy2_pack.h"
#include "platform/os/trace.h"

namespace mmr::media {
namespace {

// Size of one audio buffer, 262144 bytes. DeliverAudio cuts longer frames to fit, so this is no
// limit on what a codec may return.
constexpr LONG kAudioOutBytes = 256 << 10;
// libswscale's SIMD converters store whole vectors, up to a block of pixels past the end of a
// row whose size is not a multiple of the block: video samples carry this much beyond the
// frame, and start on a cache line so the stores stay aligned.
constexpr LONG kConversionSlack = 256;
constexpr LONG kVideoAlign = 64;

// Lets unique_ptr free the context with libswscale's own function instead of delete.
struct SwsFree {
    void operator()(SwsContext* c) const { sws_freeContext(c); }
};

bool FormatOf(const CMediaType& mt, MediaFormat* f, std::string* error) {
    return ParseMediaFormat(*mt.Type(), *mt.Subtype(), *mt.FormatType(),
                            {mt.Format(), static_cast<size_t>(mt.FormatLength())}, f, error);
}

// Looks at the subtype alone. CheckInputType refuses these before parsing, so the decoder does not
// take them whatever the parser would say.
bool IsUncompressed(const CMediaType& mt) {
    const GUID& sub = *mt.Subtype();
    return sub == MEDIASUBTYPE_PCM || sub == MEDIASUBTYPE_IEEE_FLOAT || sub == MEDIASUBTYPE_YUY2 ||
           sub == MEDIASUBTYPE_RGB32 || sub == MEDIASUBTYPE_RGB24 || sub == MEDIASUBTYPE_UYVY ||
           sub == MEDIASUBTYPE_YV12 || sub == MEDIASUBTYPE_NV12;
}

class CDecoder : public CTransformFilter {
public:
    explicit CDecoder(LPUNKNOWN pUnk)
        : CTransformFilter(NAME("Host decoder"), pUnk, CLSID_MmrHostDecoder) {}

    // Judges by the format block only. No codec is opened here, so StartStreaming can still fail
    // for a type accepted at this point.
    HRESULT CheckInputType(const CMediaType* mtIn) override {
        CheckPointer(mtIn, E_POINTER);
        MediaFormat f;
        std::string error;
        if (IsUncompressed(*mtIn) || !FormatOf(*mtIn, &f, &error))
            return VFW_E_TYPE_NOT_ACCEPTED;
        return S_OK;
    }

    // Position is the order of preference: video offers YUY2 at 0 and RGB32 at 1, audio offers PCM
    // at 0 only. The list comes from the input pin's current type, and ends at once when that
    // cannot be parsed.
    HRESULT GetMediaType(int iPosition, CMediaType* pmt) override {
        CheckPointer(pmt, E_POINTER);
        if (iPosition < 0)
            return E_INVALIDARG;
        MediaFormat f;
        std::string error;
        if (!FormatOf(m_pInput->CurrentMediaType(), &f, &error))
            return VFW_S_NO_MORE_ITEMS;
        if (f.video) {
            if (iPosition > 1)
                return VFW_S_NO_MORE_ITEMS;
            return VideoType(f, iPosition == 0, pmt);
        }
        if (iPosition > 0)
            return VFW_S_NO_MORE_ITEMS;
        return AudioType(f, pmt);
    }

    // Accepts only what this filter would offer for mtIn: the whole format block must match byte
    // for byte, so another height or a wider row is refused. Extra bytes after the block are
    // tolerated, and the length test comes first to keep memcmp inside mtOut's block.
    HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) override {
        CheckPointer(mtIn, E_POINTER);
        CheckPointer(mtOut, E_POINTER);
        MediaFormat f;
        std::string error;
        if (!FormatOf(*mtIn, &f, &error))
            return VFW_E_TYPE_NOT_ACCEPTED;
        // Two is the longest list, the video one. VFW_S_NO_MORE_ITEMS is a success code, so the
        // test has to be against S_OK; for audio it ends the loop at i = 1.
        for (int i = 0; i < 2; ++i) {
            CMediaType offer;
            if (GetMediaTypeFor(f, i, &offer) != S_OK)
                break;
            if (*mtOut->Type() == *offer.Type() && *mtOut->Subtype() == *offer.Subtype() &&
                *mtOut->FormatType() == *offer.FormatType() &&
                mtOut->FormatLength() >= offer.FormatLength() &&
                std::memcmp(mtOut->Format(), offer.Format(), offer.FormatLength()) == 0)
                return S_OK;
        }
        return VFW_E_TYPE_NOT_ACCEPTED;
    }

    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) override {
        const CMediaType& out = m_pOutput->CurrentMediaType();
        if (*out.Type() != MEDIATYPE_Video)
            return mmr::host::RequestBuffers(pAlloc, pProp, 2, kAudioOutBytes, kAudioOutBytes);
        // The alignment is raised in a copy, leaving the caller's properties as they were. For a
        // 1920x1080 YUY2 offer the size is 4147200 + 256 = 4147456 bytes.
        ALLOCATOR_PROPERTIES request = *pProp;
        request.cbAlign = std::max<LONG>(request.cbAlign, kVideoAlign);
        const LONG bytes = static_cast<LONG>(out.GetSampleSize()) + kConversionSlack;
        return mmr::host::RequestBuffers(pAlloc, &request, 2, bytes, bytes);
    }

    // Parses the input type again and keeps the result in m_format, which the delivery methods
    // rely on until the next start.
    HRESULT StartStreaming() override {
        std::string error;
        if (!FormatOf(m_pInput->CurrentMediaType(), &m_format, &error)) {
            MmrTrace("decoder: input type unreadable: %s\n", error.c_str());
            return VFW_E_TYPE_NOT_ACCEPTED;
        }
        m_codec = OpenDecoder(m_format, &error);
        if (!m_codec) {
            MmrTrace("decoder: %s\n", error.c_str());
            return E_FAIL;
        }
        m_rgb = *m_pOutput->CurrentMediaType().Subtype() == MEDIASUBTYPE_RGB32;
        // With no earlier end time known, a first audio frame without a timestamp starts at 0.
        m_nextAudio = AV_NOPTS_VALUE;
        m_discontinuity = true;
        return S_OK;
    }
    HRESULT StopStreaming() override {
        m_codec.reset();
        m_sws.reset();
        return S_OK;
    }

    // Replaces the base class's Receive, which makes at most one output sample from each input. A
    // packet here may complete no frame or several, so delivery happens inside Decode.
    HRESULT Receive(IMediaSample* pSample) override {
        if (!m_codec)
            return E_UNEXPECTED;
        BYTE* data = nullptr;
        pSample->GetPointer(&data);
        const LONG length = pSample->GetActualDataLength();
        // An empty sample is accepted and ignored; an error here would tell upstream to stop.
        if (data == nullptr || length <= 0)
            return S_OK;
        PacketPtr pkt(av_packet_alloc());
        // The data is copied because libavcodec may read past the end of a packet: av_new_packet
        // adds the padding for that, which a sample's buffer does not promise.
        if (!pkt || av_new_packet(pkt.get(), length) < 0)
            return E_OUTOFMEMORY;
        std::memcpy(pkt->data, data, static_cast<size_t>(length));
        REFERENCE_TIME start = 0, stop = 0;
        // A sample without times leaves pts at AV_NOPTS_VALUE, set by av_packet_alloc. With times
        // 400000 to 800000, pts is 400000 and the duration 400000.
        if (SUCCEEDED(pSample->GetTime(&start, &stop))) {
            pkt->pts = start;
            pkt->duration = stop > start ? stop - start : 0;
        }
        if (pSample->IsSyncPoint() == S_OK)
            pkt->flags |= AV_PKT_FLAG_KEY;
        // Only set here, never cleared: the codec may hold frames back, so the mark waits for the
        // next sample delivered.
        if (pSample->IsDiscontinuity() == S_OK)
            m_discontinuity = true;
        return Decode(pkt.get());
    }

    // Held frames must go out before the base class passes the end of stream on. A drained codec
    // refuses packets until it is flushed, hence the flush afterwards. The result of the drain is
    // ignored so that downstream still hears of the end.
    HRESULT EndOfStream() override {
        {
            CAutoLock hold(&m_csReceive);
            if (m_codec) {
                Decode(nullptr);
                avcodec_flush_buffers(m_codec.get());
            }
        }
        return CTransformFilter::EndOfStream();
    }

    HRESULT EndFlush() override {
        {
            // Upstream has left Receive by now; the lock makes that plain.
            CAutoLock hold(&m_csReceive);
            if (m_codec)
                avcodec_flush_buffers(m_codec.get());
            // Times after a flush need not follow on from those before it, so the old end time
            // must not be used to place an untimed frame.
            m_nextAudio = AV_NOPTS_VALUE;
            m_discontinuity = true;
        }
        return CTransformFilter::EndFlush();
    }

private:
    // The same list as GetMediaType, but for a format passed in, so CheckTransform can test an
    // input type that is not the pin's current one. Keep the two in step.
    HRESULT GetMediaTypeFor(const MediaFormat& f, int i, CMediaType* pmt) {
        if (f.video)
            return i <= 1 ? VideoType(f, i == 0, pmt) : VFW_S_NO_MORE_ITEMS;
        return i == 0 ? AudioType(f, pmt) : VFW_S_NO_MORE_ITEMS;
    }

    static HRESULT VideoType(const MediaFormat& f, bool yuy2, CMediaType* pmt) {
        // An odd width is rounded up for YUY2 only: 853 becomes 854. Such frames no longer match
        // the output size, so DeliverVideo sends them through Convert to be scaled.
        const LONG width = yuy2 ? (f.width + 1) & ~1 : f.width;  // YUY2 pairs pixels
        auto* vih =
            reinterpret_cast<VIDEOINFOHEADER*>(pmt->AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
        if (vih == nullptr)
            return E_OUTOFMEMORY;
        // Fields not set below must be zero, since CheckTransform compares the whole block.
        std::memset(vih, 0, sizeof(*vih));
        vih->AvgTimePerFrame = f.frameDuration;
        BITMAPINFOHEADER& bmi = vih->bmiHeader;
        bmi.biSize = sizeof(BITMAPINFOHEADER);
        bmi.biWidth = width;
        bmi.biHeight = f.height;
        bmi.biPlanes = 1;
        bmi.biBitCount = yuy2 ? 16 : 32;
        bmi.biCompression = yuy2 ? MAKEFOURCC('Y', 'U', 'Y', '2') : BI_RGB;
        // DIBSIZE reads the width, height and bit count, so those come first. 320x240 in YUY2
        // gives 320 * 2 * 240 = 153600.
        bmi.biSizeImage = DIBSIZE(bmi);
        pmt->SetType(&MEDIATYPE_Video);
        pmt->SetSubtype(yuy2 ? &MEDIASUBTYPE_YUY2 : &MEDIASUBTYPE_RGB32);
        pmt->SetFormatType(&FORMAT_VideoInfo);
        pmt->SetTemporalCompression(FALSE);
        pmt->SetSampleSize(bmi.biSizeImage);
        return S_OK;
    }

    // The output is 16-bit whatever the codec's own sample format; ToS16Interleaved converts
    // later. Stereo at 44100 Hz gives a block of 4 bytes and 176400 bytes per second.
    static HRESULT AudioType(const MediaFormat& f, CMediaType* pmt) {
        WAVEFORMATEX wfx{};
        wfx.wFormatTag = WAVE_FORMAT_PCM;
        wfx.nChannels = static_cast<WORD>(f.channels);
        wfx.nSamplesPerSec = static_cast<DWORD>(f.sampleRate);
        wfx.wBitsPerSample = 16;
        wfx.nBlockAlign = static_cast<WORD>(f.channels * 2);
        wfx.nAvgBytesPerSec = wfx.nSamplesPerSec * wfx.nBlockAlign;
        BYTE* block = pmt->AllocFormatBuffer(sizeof(wfx));
        if (block == nullptr)
            return E_OUTOFMEMORY;
        std::memcpy(block, &wfx, sizeof(wfx));
        pmt->SetType(&MEDIATYPE_Audio);
        pmt->SetSubtype(&MEDIASUBTYPE_PCM);
        pmt->SetFormatType(&FORMAT_WaveFormatEx);
        pmt->SetTemporalCompression(FALSE);
        pmt->SetSampleSize(wfx.nBlockAlign);
        return S_OK;
    }

    // Sends one packet (null: drain) and delivers every frame it completes.
    HRESULT Decode(const AVPacket* pkt) {
        int err = avcodec_send_packet(m_codec.get(), pkt);
        // EAGAIN and EOF do not mean a bad packet; the codec may still have frames to give, so
        // control goes on to the loop.
        if (err < 0 && err != AVERROR(EAGAIN) && err != AVERROR_EOF) {
            MmrTrace("decoder: packet refused: %s\n", AvErrorText(err).c_str());
            return S_OK;  // dropped; the next key frame recovers
        }
        FramePtr frame(av_frame_alloc());
        if (!frame)
            return E_OUTOFMEMORY;
        // EAGAIN means the codec wants more input, EOF that a drain is complete; both are normal
        // ends.
        for (;;) {
            err = avcodec_receive_frame(m_codec.get(), frame.get());
            if (err == AVERROR(EAGAIN) || err == AVERROR_EOF)
                return S_OK;
            if (err < 0) {
                MmrTrace("decoder: frame lost: %s\n", AvErrorText(err).c_str());
                return S_OK;
            }
            HRESULT hr = m_format.video ? DeliverVideo(*frame) : DeliverAudio(*frame);
            av_frame_unref(frame.get());
            // Deliver can return S_FALSE, a success code that asks for no more data, so anything
            // but S_OK goes back upstream.
            if (hr != S_OK)
                return hr;  // downstream flushing or stopped
        }
    }

    HRESULT DeliverVideo(const AVFrame& frame) {
        const int64_t pts = frame.best_effort_timestamp;
        // An unknown frame duration becomes 1 unit, which keeps the stop time after the start.
        const REFERENCE_TIME dur = m_format.frameDuration > 0 ? m_format.frameDuration : 1;
        // Such frames had to be decoded because later ones may refer to them. Only the start
        // counts: a frame starting at -200000 is dropped even if it would last past 0.
        if (pts != AV_NOPTS_VALUE && pts < 0)
            return S_OK;  // preroll: before the segment's start
        const CMediaType& out = m_pOutput->CurrentMediaType();
        const BITMAPINFOHEADER* bmi = HEADER(out.Format());
        const int w = bmi->biWidth, h = std::abs(bmi->biHeight);
        IMediaSample* sample = nullptr;
        HRESULT hr = m_pOutput->GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
        if (FAILED(hr))
            return hr;
        BYTE* data = nullptr;
        sample->GetPointer(&data);
        const int stride = w * (m_rgb ? 4 : 2);
        // The slack is part of the requirement, because the converters may write beyond the last
        // row. 320x240 in YUY2 needs 153600 + 256 = 153856 bytes.
        if (sample->GetSize() < stride * h + kConversionSlack) {
            sample->Release();
            return E_UNEXPECTED;
        }
        const bool sameSize = frame.width == w && frame.height == h;
        // The direct packer is tried only for YUY2 at the same size; when it declines the frame,
        // Convert fills the buffer instead.
        if (m_rgb || !sameSize || !PackYuv420pToYuy2(frame, data, stride)) {
            if (!Convert(frame, w, h, bmi->biHeight, data, stride)) {
                sample->Release();
                return S_OK;
            }
        }
        // The slack is left out of the length, so downstream sees just the picture.
        sample->SetActualDataLength(stride * h);
        if (pts != AV_NOPTS_VALUE) {
            REFERENCE_TIME start = pts, stop = pts + dur;
            sample->SetTime(&start, &stop);
        } else {
            sample->SetTime(nullptr, nullptr);
        }
        // A decoded picture stands alone, whether or not its packet was a key frame.
        sample->SetSyncPoint(TRUE);
        sample->SetPreroll(FALSE);
        sample->SetDiscontinuity(m_discontinuity ? TRUE : FALSE);
        m_discontinuity = false;
        hr = m_pOutput->Deliver(sample);
        sample->Release();
        return hr;
    }

    // libswscale for what PackYuv420pToYuy2 does not take; false (traced) when it cannot.
    bool Convert(const AVFrame& frame, int w, int h, LONG biHeight, BYTE* data, int stride) {
        // At the same size SWS_POINT selects libswscale's unscaled converters (yuv420p to
        // YUY2 repeats each chroma row); SWS_BILINEAR there would run the general scaler to
        // interpolate chroma rows, some seven times slower at 1080p.
        const int flags = frame.width == w && frame.height == h ? SWS_POINT : SWS_BILINEAR;
        // sws_getCachedContext keeps the context while the parameters are unchanged, and otherwise
        // frees it and makes another. Ownership is therefore released to it first; holding on
        // would free the old context twice.
        m_sws.reset(sws_getCachedContext(
            m_sws.release(), frame.width, frame.height, static_cast<AVPixelFormat>(frame.format), w,
            h, m_rgb ? AV_PIX_FMT_BGR0 : AV_PIX_FMT_YUYV422, flags, nullptr, nullptr, nullptr));
        if (!m_sws) {
            MmrTrace("decoder: no conversion from pixel format %d\n", frame.format);
            return false;
        }
        // RGB32 with a positive height is a bottom-up bitmap: the first row goes last.
        const bool bottomUp = m_rgb && biHeight > 0;
        // At 320x240 in RGB32 the stride is 1280: a bottom-up picture starts at byte 239 * 1280 =
        // 305920 and steps back 1280 for each row.
        uint8_t* dst[4] = {bottomUp ? data + static_cast<ptrdiff_t>(h - 1) * stride : data, nullptr,
                           nullptr, nullptr};
        int dstStride[4] = {bottomUp ? -stride : stride, 0, 0, 0};
        sws_scale(m_sws.get(), frame.data, frame.linesize, 0, frame.height, dst, dstStride);
        return true;
    }

    HRESULT DeliverAudio(const AVFrame& frame) {
        const int channels = frame.ch_layout.nb_channels;
        // The connected type fixes channels and rate, and nothing here resamples or remixes.
        if (channels != m_format.channels || frame.sample_rate != m_format.sampleRate) {
            MmrTrace("decoder: frame of %d channels at %d Hz does not match the type: dropped\n",
                     channels, frame.sample_rate);
            return S_OK;
        }
        REFERENCE_TIME start = frame.best_effort_timestamp;
        // An untimed frame follows straight on from the last one: after 1024 samples at 44100 Hz
        // from time 0, it starts at 232200.
        if (start == AV_NOPTS_VALUE)
            start = m_nextAudio == AV_NOPTS_VALUE ? 0 : m_nextAudio;
        const int perSample = channels * 2;
        // Rounds down to whole sample frames: 65536 for stereo (4 bytes each), 21845 for six
        // channels (12 bytes each).
        const int chunk = kAudioOutBytes / perSample;
        for (int first = 0; first < frame.nb_samples; first += chunk) {
            const int count = std::min(chunk, frame.nb_samples - first);
            // Both ends are worked out from the frame's start, so rounding does not add up and
            // each chunk begins exactly where the previous one ended.
            const REFERENCE_TIME t0 = start + av_rescale(first, 10000000, frame.sample_rate);
            const REFERENCE_TIME t1 =
                start + av_rescale(first + count, 10000000, frame.sample_rate);
            // Updated before the preroll test, so skipped chunks still move the time on. Unlike
            // video, a chunk that crosses 0 is delivered, with a negative start.
            m_nextAudio = t1;
            if (t1 <= 0)
                continue;  // preroll
            IMediaSample* sample = nullptr;
            HRESULT hr = m_pOutput->GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
            if (FAILED(hr))
                return hr;
            BYTE* data = nullptr;
            sample->GetPointer(&data);
            // The size is tested first, so the converter never runs on a buffer too small for the
            // chunk. Failure gives up the rest of the frame but keeps the stream going.
            if (sample->GetSize() < count * perSample ||
                !ToS16Interleaved(frame, first, count, reinterpret_cast<int16_t*>(data))) {
                sample->Release();
                MmrTrace("decoder: sample format %d is not converted: dropped\n", frame.format);
                return S_OK;
            }
            sample->SetActualDataLength(count * perSample);
            REFERENCE_TIME a = t0, b = t1;
            sample->SetTime(&a, &b);
            sample->SetSyncPoint(TRUE);
            sample->SetPreroll(FALSE);
            sample->SetDiscontinuity(m_discontinuity ? TRUE : FALSE);
            m_discontinuity = false;
            hr = m_pOutput->Deliver(sample);
            sample->Release();
            if (hr != S_OK)
                return hr;
        }
        return S_OK;
    }

    // Streaming state: the streaming thread under m_csReceive, the control thread while
    // streaming is stopped.
    MediaFormat m_format;
    // Null except between a successful StartStreaming and StopStreaming; Receive, EndOfStream and
    // EndFlush test it.
    CodecContextPtr m_codec;
    // Made by Convert on first need, so it stays null while the direct packer takes every frame.
    std::unique_ptr<SwsContext, SwsFree> m_sws;
    bool m_rgb = false;
    // End time of the last audio chunk, or AV_NOPTS_VALUE when there is none to continue from.
    REFERENCE_TIME m_nextAudio = AV_NOPTS_VALUE;
    bool m_discontinuity = true;
};

}  // namespace

// The constructor reports no result, hence the fixed S_OK; a failed allocation reaches
// QueryNewObject as null and becomes E_OUTOFMEMORY.
HRESULT CreateDecoder(IUnknown* outer, REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    *ppv = nullptr;
    auto* filter = new (std::nothrow) CDecoder(outer);
    return mmr::host::QueryNewObject(filter, S_OK, riid, ppv);
}

}  // namespace mmr::media
