/*
 * Builds source filters that generate their own video, audio or compressed-looking samples, with
 * content and times computed from the sample index. CreateTestSource checks the configuration by
 * building its media type, then makes a filter that owns one stream and one seeking object. The
 * stream's worker thread asks the seeking object for the start when it begins and for the stop at
 * each sample, and fills buffers until the count or the stop is reached. A new start goes the
 * other way: the seeking object has the stream flush, stop its worker and run it again. The
 * positions have their own lock, and the stream's place in the sequence is kept under a separate
 * mutex.
 */
#include "platform/host/graph/test_sources.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/baseclasses/streams.h"
#include "platform/host/graph/buffer_request.h"
#include "platform/host/graph/new_object.h"
#include "platform/os/trace.h"

namespace mmr::host {
namespace {

// Bounds width and height so that size arithmetic fits 32 bits: 8192 * 8192 * 4 bytes is
// 268435456, which still fits a LONG.
constexpr LONG kMaxDimension = 8192;
constexpr DWORD kMaxSampleBytes = 64u << 20;

// Subtypes that are FOURCC or wave-tag GUIDs: {XXXXXXXX-0000-0010-8000-00AA00389B71}.
GUID FourccGuid(DWORD code) {
    GUID g = MEDIASUBTYPE_PCM;
    g.Data1 = code;
    return g;
}

// Size in bytes that each sample of the stream will have. 0 means no usable size, which the
// CTestStream constructor turns into E_INVALIDARG.
DWORD SampleBytes(const TestSourceConfig& c, const AM_MEDIA_TYPE& mt) {
    switch (c.kind) {
        case TestSourceConfig::Kind::Video:
            return mt.lSampleSize;
        case TestSourceConfig::Kind::CompressedVideo:
            return c.compressedBytes;
        case TestSourceConfig::Kind::Audio: {
            const auto* wfx = reinterpret_cast<const WAVEFORMATEX*>(mt.pbFormat);
            // Durations are in 100 ns units, hence the division by 10000000. The 64-bit product
            // matters: 176400 bytes/s times 333333 is already about 58.8 billion, far beyond a
            // DWORD.
            uint64_t bytes = static_cast<uint64_t>(wfx->nAvgBytesPerSec) *
                             static_cast<uint64_t>(c.sampleDuration) / 10000000u;
            const DWORD align = std::max<WORD>(wfx->nBlockAlign, 1);
            // Rounds down to whole blocks but never below one. With 176400 bytes/s, a duration of
            // 333333 and 4-byte blocks, 5879 bytes become 1469 blocks, or 5876 bytes.
            bytes = std::max<uint64_t>(bytes / align, 1) * align;
            return bytes > kMaxSampleBytes ? 0 : static_cast<DWORD>(bytes);
        }
    }
    return 0;
}

// Fills in an uncompressed type. Only YUY2 and RGB32 are accepted because FillVideo can draw just
// these two layouts.
HRESULT BuildVideo(const TestSourceConfig& c, CMediaType* mt) {
    const bool yuy2 = c.subtype == MEDIASUBTYPE_YUY2;
    if (!yuy2 && c.subtype != MEDIASUBTYPE_RGB32)
        return E_INVALIDARG;
    if (yuy2 && c.width % 2 != 0)
        return E_INVALIDARG;  // YUY2 pairs pixels
    auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt->AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
    if (vih == nullptr)
        return E_OUTOFMEMORY;
    // The format block arrives uninitialised, so it is cleared first; fields not set below, such
    // as the source and target rectangles, then stay zero.
    std::memset(vih, 0, sizeof(*vih));
    vih->AvgTimePerFrame = c.sampleDuration;
    BITMAPINFOHEADER& bmi = vih->bmiHeader;
    bmi.biSize = sizeof(BITMAPINFOHEADER);
    bmi.biWidth = c.width;
    bmi.biHeight = c.height;
    bmi.biPlanes = 1;
    bmi.biBitCount = yuy2 ? 16 : 32;
    bmi.biCompression = yuy2 ? MAKEFOURCC('Y', 'U', 'Y', '2') : BI_RGB;
    bmi.biSizeImage = DIBSIZE(bmi);
    mt->SetType(&MEDIATYPE_Video);
    mt->SetSubtype(&c.subtype);
    mt->SetFormatType(&FORMAT_VideoInfo);
    mt->SetTemporalCompression(FALSE);
    // This size is what SampleBytes later reads back as the length of each video sample, so it has
    // to match what FillVideo writes.
    mt->SetSampleSize(bmi.biSizeImage);
    return S_OK;
}

void FillBitmap(BITMAPINFOHEADER* bmi, const TestSourceConfig& c) {
    bmi->biSize = sizeof(BITMAPINFOHEADER);
    bmi->biWidth = c.width;
    bmi->biHeight = c.height;
    bmi->biPlanes = 1;
    bmi->biBitCount = 24;
    // For subtypes made from a FOURCC, the code is the first field of the GUID, so it can serve
    // directly as biCompression.
    bmi->biCompression = c.subtype.Data1;
    bmi->biSizeImage = 0;
}

// Builds a type for made-up compressed video in one of four format blocks. The checks on
// compressedBytes and keyFrameInterval also protect FillBuffer, which writes that many bytes and
// takes the index modulo the interval.
HRESULT BuildCompressed(const TestSourceConfig& c, CMediaType* mt) {
    if (c.compressedBytes == 0 || c.compressedBytes > kMaxSampleBytes ||
        c.sequenceHeader.size() > 4096 || c.keyFrameInterval <= 0)
        return E_INVALIDARG;
    const DWORD seq = static_cast<DWORD>(c.sequenceHeader.size());
    if (c.formatType == FORMAT_VideoInfo) {
        auto* vih =
            reinterpret_cast<VIDEOINFOHEADER*>(mt->AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
        if (vih == nullptr)
            return E_OUTOFMEMORY;
        std::memset(vih, 0, sizeof(*vih));
        vih->AvgTimePerFrame = c.sampleDuration;
        FillBitmap(&vih->bmiHeader, c);
    } else if (c.formatType == FORMAT_VideoInfo2) {
        auto* vih2 =
            reinterpret_cast<VIDEOINFOHEADER2*>(mt->AllocFormatBuffer(sizeof(VIDEOINFOHEADER2)));
        if (vih2 == nullptr)
            return E_OUTOFMEMORY;
        std::memset(vih2, 0, sizeof(*vih2));
        vih2->AvgTimePerFrame = c.sampleDuration;
        vih2->dwPictAspectRatioX = static_cast<DWORD>(c.width);
        vih2->dwPictAspectRatioY = static_cast<DWORD>(std::abs(c.height));
        FillBitmap(&vih2->bmiHeader, c);
    } else if (c.formatType == FORMAT_MPEGVideo) {
        // The structure ends in a placeholder array for the sequence header, so the block is
        // measured up to that array plus the real header bytes, not with sizeof. An empty header
        // leaves the block ending where the array would begin.
        const ULONG size = static_cast<ULONG>(offsetof(MPEG1VIDEOINFO, bSequenceHeader) + seq);
        auto* mpg = reinterpret_cast<MPEG1VIDEOINFO*>(mt->AllocFormatBuffer(size));
        if (mpg == nullptr)
            return E_OUTOFMEMORY;
        std::memset(mpg, 0, size);
        mpg->hdr.AvgTimePerFrame = c.sampleDuration;
        FillBitmap(&mpg->hdr.bmiHeader, c);
        mpg->cbSequenceHeader = seq;
        if (seq > 0)
            std::memcpy(mpg->bSequenceHeader, c.sequenceHeader.data(), seq);
    } else if (c.formatType == FORMAT_MPEG2_VIDEO) {
        // Sized like the MPEG-1 block. The trailing array is declared as DWORDs, but the header
        // length is counted in bytes, which is why the copy below goes through a BYTE pointer.
        const ULONG size = static_cast<ULONG>(offsetof(MPEG2VIDEOINFO, dwSequenceHeader) + seq);
        auto* mpg = reinterpret_cast<MPEG2VIDEOINFO*>(mt->AllocFormatBuffer(size));
        if (mpg == nullptr)
            return E_OUTOFMEMORY;
        std::memset(mpg, 0, size);
        mpg->hdr.AvgTimePerFrame = c.sampleDuration;
        mpg->hdr.dwPictAspectRatioX = static_cast<DWORD>(c.width);
        mpg->hdr.dwPictAspectRatioY = static_cast<DWORD>(std::abs(c.height));
        FillBitmap(&mpg->hdr.bmiHeader, c);
        mpg->cbSequenceHeader = seq;
        if (seq > 0)
            std::memcpy(reinterpret_cast<BYTE*>(mpg->dwSequenceHeader), c.sequenceHeader.data(),
                        seq);
    } else {
        return E_INVALIDARG;
    }
    mt->SetType(&MEDIATYPE_Video);
    mt->SetSubtype(&c.subtype);
    mt->SetFormatType(&c.formatType);
    mt->SetTemporalCompression(TRUE);
    // The samples are declared as variable in size, although this source fills each one with
    // compressedBytes bytes.
    mt->SetVariableSize();
    return S_OK;
}

// Builds a WAVEFORMATEX type. For PCM the block size and byte rate are derived from the other
// fields; for other tags nothing can be derived, so the configuration must supply both.
HRESULT BuildAudio(const TestSourceConfig& c, CMediaType* mt) {
    if (c.channels == 0 || c.channels > 16 || c.samplesPerSec == 0 || c.samplesPerSec > 768000 ||
        c.waveExtra.size() > 1024)
        return E_INVALIDARG;
    WAVEFORMATEX wfx{};
    wfx.wFormatTag = c.waveFormatTag;
    wfx.nChannels = c.channels;
    wfx.nSamplesPerSec = c.samplesPerSec;
    wfx.wBitsPerSample = c.bitsPerSample;
    if (c.waveFormatTag == WAVE_FORMAT_PCM) {
        if (c.bitsPerSample != 8 && c.bitsPerSample != 16 && c.bitsPerSample != 24 &&
            c.bitsPerSample != 32)
            return E_INVALIDARG;
        // For example, 2 channels of 16 bits give 4-byte blocks, and at 44100 Hz a rate of 176400
        // bytes/s. The largest accepted values, 16 channels of 32 bits at 768000 Hz, give
        // 49152000, which fits a DWORD.
        wfx.nBlockAlign = static_cast<WORD>(c.channels * c.bitsPerSample / 8);
        wfx.nAvgBytesPerSec = c.samplesPerSec * wfx.nBlockAlign;
    } else {
        if (c.avgBytesPerSec == 0 || c.avgBytesPerSec > (64u << 20) || c.blockAlign == 0)
            return E_INVALIDARG;
        wfx.nBlockAlign = c.blockAlign;
        wfx.nAvgBytesPerSec = c.avgBytesPerSec;
    }
    wfx.cbSize = static_cast<WORD>(c.waveExtra.size());
    // Codec-specific bytes follow the structure directly and cbSize tells readers how many there
    // are, so block size and cbSize must stay in step.
    const ULONG size = static_cast<ULONG>(sizeof(WAVEFORMATEX) + c.waveExtra.size());
    BYTE* block = mt->AllocFormatBuffer(size);
    if (block == nullptr)
        return E_OUTOFMEMORY;
    std::memcpy(block, &wfx, sizeof(wfx));
    if (!c.waveExtra.empty())
        std::memcpy(block + sizeof(wfx), c.waveExtra.data(), c.waveExtra.size());
    const GUID sub = FourccGuid(c.waveFormatTag);
    mt->SetType(&MEDIATYPE_Audio);
    mt->SetSubtype(&sub);
    mt->SetFormatType(&FORMAT_WaveFormatEx);
    mt->SetTemporalCompression(FALSE);
    if (c.waveFormatTag == WAVE_FORMAT_PCM)
        mt->SetSampleSize(wfx.nBlockAlign);
    else
        mt->SetVariableSize();
    return S_OK;
}

// The one gate for configurations: TestSourceMediaType and CreateTestSource both go through it,
// and later code relies on its checks. A positive sampleDuration matters most, as
// OnThreadStartPlay divides by it. A negative height is allowed for video, and its lower bound
// keeps std::abs within range; audio skips the dimension checks.
HRESULT BuildMediaType(const TestSourceConfig& c, CMediaType* mt) {
    if (c.sampleDuration <= 0 || c.sampleCount < 0 || c.pinName == nullptr)
        return E_INVALIDARG;
    if (c.kind != TestSourceConfig::Kind::Audio &&
        (c.width <= 0 || c.width > kMaxDimension || c.height == 0 || c.height > kMaxDimension ||
         c.height < -kMaxDimension))
        return E_INVALIDARG;
    switch (c.kind) {
        case TestSourceConfig::Kind::Video:
            return BuildVideo(c, mt);
        case TestSourceConfig::Kind::CompressedVideo:
            return BuildCompressed(c, mt);
        case TestSourceConfig::Kind::Audio:
            return BuildAudio(c, mt);
    }
    return E_INVALIDARG;
}

class CTestStream;

// Positions of a test source; a new start flushes downstream and restarts the stream there.
class CTestSeeking : public CSourceSeeking {
public:
    CTestSeeking(LPUNKNOWN owner, HRESULT* phr, CCritSec* lock, REFERENCE_TIME duration)
        : CSourceSeeking(NAME("Test source seeking"), owner, phr, lock) {
        // A new source covers its whole length: the stop position begins at the duration, so
        // without a seek the sample count ends the stream.
        m_rtDuration = m_rtStop = duration;
        m_rtStart = 0;
        m_dwSeekingCaps = AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanSeekForwards |
                          AM_SEEKING_CanSeekBackwards | AM_SEEKING_CanGetStopPos |
                          AM_SEEKING_CanGetDuration;
    }
    // The seeking object has to exist before the stream that uses it, so the link back is made
    // afterwards. Until then ChangeStart succeeds without doing anything.
    void SetStream(CTestStream* stream) { m_stream = stream; }
    // Start and stop under the lock, for the stream's restart.
    void Positions(REFERENCE_TIME* start, REFERENCE_TIME* stop) {
        // Both values are read under one hold of the lock, so a seek on another thread cannot
        // leave the caller with an old start and a new stop.
        CAutoLock hold(m_pLock);
        *start = m_rtStart;
        *stop = m_rtStop;
    }

protected:
    HRESULT ChangeStart() override;
    HRESULT ChangeStop() override { return S_OK; }  // the running stream reads it per sample
    HRESULT ChangeRate() override {
        CAutoLock hold(m_pLock);
        return m_dRateSeeking == 1.0 ? S_OK : E_INVALIDARG;  // samples are made at rate 1
    }

private:
    CTestStream* m_stream = nullptr;
};

// The output pin and its worker thread. The worker produces samples by index, and m_next,
// m_segmentStart and m_discontinuity say where it is; configuration, type and sample size are
// constant and are read without a lock.
class CTestStream : public CSourceStream {
public:
    CTestStream(HRESULT* phr, CSource* filter, const TestSourceConfig& config, const CMediaType& mt,
                CTestSeeking* seeking)
        : CSourceStream(NAME("Test source stream"), phr, filter, config.pinName),
          m_config(config),
          m_type(mt),
          m_seeking(seeking),
          m_sampleBytes(SampleBytes(config, mt)) {
        // Reports an unusable sample size, but keeps an error that the base class has already
        // stored.
        if (m_sampleBytes == 0 && phr != nullptr && SUCCEEDED(*phr))
            *phr = E_INVALIDARG;
    }

    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
        // Seeking is offered on the pin as well as on the filter, and both lead to the same
        // object, so they share one set of positions.
        if (riid == IID_IMediaSeeking)
            return m_seeking->NonDelegatingQueryInterface(riid, ppv);
        return CSourceStream::NonDelegatingQueryInterface(riid, ppv);
    }

    // Called by the seeking object after the start moved.
    HRESULT Restart() {
        // Without a worker there is nothing to interrupt: the next one reads the new start in
        // OnThreadStartPlay. With one, the flush must begin before Stop, because the worker may be
        // blocked downstream and Stop waits for it. The flush must end before Run, or the new
        // samples would be refused.
        if (ThreadExists()) {
            DeliverBeginFlush();
            Stop();  // the worker leaves its loop (a flushed Deliver has made it leave already)
            DeliverEndFlush();
            Run();  // and starts again at the new position (OnThreadStartPlay)
        }
        return S_OK;
    }

protected:
    HRESULT GetMediaType(CMediaType* pmt) override {
        CheckPointer(pmt, E_POINTER);
        *pmt = m_type;
        return S_OK;
    }
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) override {
        const LONG bytes = static_cast<LONG>(m_sampleBytes);
        return RequestBuffers(pAlloc, pRequest, 2, bytes, bytes);
    }
    HRESULT OnThreadStartPlay() override {
        REFERENCE_TIME start = 0, stop = 0;
        m_seeking->Positions(&start, &stop);
        {
            std::lock_guard<std::mutex> hold(m_mutex);
            // Rounds the start down to a sample boundary. With a sampleDuration of 400000, a start
            // of 1000000 gives index 2 and a segment start of 800000, so the first sample
            // delivered has stream time 0.
            m_next = start / m_config.sampleDuration;
            m_segmentStart = m_next * m_config.sampleDuration;
            m_discontinuity = true;
        }
        // Called after the mutex is released, so no lock of the stream is held while downstream
        // filters run.
        return DeliverNewSegment(start, stop, 1.0);
    }
    HRESULT FillBuffer(IMediaSample* pSample) override;

private:
    void FillVideo(BYTE* data, LONG index);

    const TestSourceConfig m_config;
    const CMediaType m_type;
    CTestSeeking* const m_seeking;  // owned by the filter
    const DWORD m_sampleBytes;

    std::mutex m_mutex;                 // the worker's position; a restart writes it between runs
    LONG m_next = 0;                    // guarded by m_mutex: index of the next sample
    REFERENCE_TIME m_segmentStart = 0;  // guarded by m_mutex: stream time 0 in media time
    bool m_discontinuity = true;        // guarded by m_mutex
};

// The filter, which owns the seeking object directly and the stream through the base class's pin
// list. The stream enters that list in its own constructor, which is why no pointer to it is kept
// here.
class CTestSource : public CSource {
public:
    CTestSource(const TestSourceConfig& config, const CMediaType& mt, HRESULT* phr)
        : CSource(NAME("Test source"), nullptr, GUID_NULL, phr) {
        // The product cannot overflow, because CreateTestSource has checked it before constructing
        // the filter.
        const REFERENCE_TIME duration = config.sampleDuration * config.sampleCount;
        // With the filter's controlling unknown as owner, references taken on IMediaSeeking count
        // on the filter. The seeking object therefore lives until the destructor deletes it.
        m_seeking = new (std::nothrow) CTestSeeking(GetOwner(), phr, &m_csSeeking, duration);
        if (m_seeking == nullptr) {
            *phr = E_OUTOFMEMORY;
            return;
        }
        auto* stream = new (std::nothrow) CTestStream(phr, this, config, mt, m_seeking);
        if (stream == nullptr) {
            *phr = E_OUTOFMEMORY;
            return;
        }
        m_seeking->SetStream(stream);
    }
    // Deleting a stream takes it out of the base class's list and lowers m_iPins, which is what
    // ends the loop. This also copes with a constructor that gave up early, where there may be no
    // stream or no seeking object.
    ~CTestSource() override {
        // The streams go first (CSource's destructor would be too late for the seeking object
        // they point at, were it gone).
        while (m_iPins > 0)
            delete m_paStreams[m_iPins - 1];
        delete m_seeking;
    }

    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IMediaSeeking && m_seeking != nullptr)
            return m_seeking->NonDelegatingQueryInterface(riid, ppv);
        return CSource::NonDelegatingQueryInterface(riid, ppv);
    }

private:
    CCritSec m_csSeeking;  // the positions; never the filter lock, which Stop holds while it
                           // waits for the worker
    CTestSeeking* m_seeking = nullptr;
};

// Defined here because it needs the complete CTestStream, which itself uses the seeking class.
HRESULT CTestSeeking::ChangeStart() {
    return m_stream != nullptr ? m_stream->Restart() : S_OK;
}

// Draws a moving gradient that depends only on position and index, so the same frame comes out
// identical after a seek. Rows are written from the start of the buffer whatever the sign of the
// height.
void CTestStream::FillVideo(BYTE* data, LONG index) {
    const LONG w = m_config.width, h = std::abs(m_config.height);
    const LONG shift = index * 4;  // the pattern moves four pixels per frame
    if (m_config.subtype == MEDIASUBTYPE_YUY2) {
        // No row padding is needed: the width is even, so two bytes per pixel give a multiple of
        // four, as the bitmap size expects.
        const LONG stride = w * 2;
        for (LONG y = 0; y < h; ++y) {
            BYTE* row = data + static_cast<size_t>(y) * stride;
            for (LONG x = 0; x < w; x += 2) {
                // Each pass writes one pixel pair as Y, U, Y, V. Luma stays within 16 to 235; at
                // index 1, the first pair of row 0 is 20, 131, 21, 127.
                row[x * 2 + 0] = static_cast<BYTE>(16 + ((x + shift + y) % 220));
                row[x * 2 + 1] = static_cast<BYTE>(128 + ((index * 3) % 64));
                row[x * 2 + 2] = static_cast<BYTE>(16 + ((x + 1 + shift + y) % 220));
                row[x * 2 + 3] = static_cast<BYTE>(128 - ((y + index) % 64));
            }
        }
    } else {
        const LONG stride = w * 4;
        for (LONG y = 0; y < h; ++y) {
            BYTE* row = data + static_cast<size_t>(y) * stride;
            for (LONG x = 0; x < w; ++x) {
                // Bytes are blue, green, red and unused. The casts wrap at 256, so the gradients
                // repeat across larger pictures.
                row[x * 4 + 0] = static_cast<BYTE>(x + shift);
                row[x * 4 + 1] = static_cast<BYTE>(y);
                row[x * 4 + 2] = static_cast<BYTE>(x + y + shift);
                row[x * 4 + 3] = 0;
            }
        }
    }
}

// Makes the next sample on the worker thread. The position is copied under the mutex, the buffer
// is filled without it, and the position advances only at the end, so a failed fill skips no index
// and keeps the discontinuity mark.
HRESULT CTestStream::FillBuffer(IMediaSample* pSample) {
    CheckPointer(pSample, E_POINTER);
    REFERENCE_TIME start = 0, stop = 0;
    m_seeking->Positions(&start, &stop);
    LONG index = 0;
    REFERENCE_TIME segmentStart = 0;
    bool discontinuity = false;
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        index = m_next;
        segmentStart = m_segmentStart;
        discontinuity = m_discontinuity;
    }
    // The stop is compared with the sample's start, so a sample that straddles it is still sent
    // whole. With a sampleDuration of 400000 and a stop of 1000000, indexes 0 to 2 are delivered
    // and index 3 ends the stream.
    const REFERENCE_TIME mediaStart = static_cast<REFERENCE_TIME>(index) * m_config.sampleDuration;
    if (index >= m_config.sampleCount || mediaStart >= stop)
        return S_FALSE;  // end of stream
    BYTE* data = nullptr;
    HRESULT hr = pSample->GetPointer(&data);
    if (FAILED(hr))
        return hr;
    // Checked before anything is written, since the fill loops below write m_sampleBytes bytes
    // without looking at the buffer's size.
    if (pSample->GetSize() < static_cast<LONG>(m_sampleBytes))
        return E_UNEXPECTED;
    switch (m_config.kind) {
        case TestSourceConfig::Kind::Video:
            FillVideo(data, index);
            break;
        case TestSourceConfig::Kind::CompressedVideo:
            for (DWORD i = 0; i < m_sampleBytes; ++i)
                data[i] = static_cast<BYTE>(index * 31 + i);
            // The sample's index replaces the first bytes of the pattern, so a receiver can tell
            // which sample it got; a sample smaller than a LONG holds only as many of its bytes as
            // fit.
            std::memcpy(data, &index, std::min<size_t>(sizeof(index), m_sampleBytes));
            break;
        case TestSourceConfig::Kind::Audio:
            // A sawtooth for PCM; the same pattern stands in for compressed frames.
            for (DWORD i = 0; i < m_sampleBytes; ++i)
                data[i] = static_cast<BYTE>((index * 7 + i) * 3);
            break;
    }
    pSample->SetActualDataLength(static_cast<LONG>(m_sampleBytes));
    // Sample times count from the segment start, media times from the start of the whole stream.
    // At index 3 with a sampleDuration of 400000 and a segment start of 800000, the sample runs
    // from 400000 to 800000, while its media time runs from 1200000 to 1600000.
    REFERENCE_TIME tStart = mediaStart - segmentStart;
    REFERENCE_TIME tStop = tStart + m_config.sampleDuration;
    pSample->SetTime(&tStart, &tStop);
    REFERENCE_TIME mStart = mediaStart, mStop = mediaStart + m_config.sampleDuration;
    pSample->SetMediaTime(&mStart, &mStop);
    // Key frames follow the absolute index, not the restart position: an interval of 12 marks 0,
    // 12, 24 and so on. Video and audio samples all count as sync points.
    const bool key = m_config.kind != TestSourceConfig::Kind::CompressedVideo ||
                     index % m_config.keyFrameInterval == 0;
    pSample->SetSyncPoint(key ? TRUE : FALSE);
    pSample->SetDiscontinuity(discontinuity ? TRUE : FALSE);
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        if (m_next == index) {  // a restart in between has moved it
            ++m_next;
            m_discontinuity = false;
        }
    }
    return S_OK;
}

}  // namespace

TestSourceConfig VideoSourceConfig(GUID subtype, LONG width, LONG height, double fps, LONG frames) {
    TestSourceConfig c;
    c.kind = TestSourceConfig::Kind::Video;
    c.subtype = subtype;
    c.width = width;
    c.height = height;
    // Rounded to the nearest 100 ns: 25 fps gives 400000 and 29.97 gives 333667. A rate of zero or
    // less gives 0, which BuildMediaType later refuses.
    c.sampleDuration = fps > 0 ? static_cast<REFERENCE_TIME>(std::llround(10000000.0 / fps)) : 0;
    c.sampleCount = frames;
    return c;
}

TestSourceConfig CompressedVideoSourceConfig(GUID subtype, GUID formatType, LONG width, LONG height,
                                             double fps, LONG frames) {
    // The sample size, key frame interval and sequence header keep the structure's defaults unless
    // the caller changes them afterwards.
    TestSourceConfig c = VideoSourceConfig(subtype, width, height, fps, frames);
    c.kind = TestSourceConfig::Kind::CompressedVideo;
    c.formatType = formatType;
    return c;
}

// bufferDuration is in 100 ns units, so 100000 means 10 ms per buffer. Block size and byte rate
// are left unset, as BuildAudio derives them for PCM.
TestSourceConfig PcmAudioSourceConfig(WORD channels, DWORD samplesPerSec, WORD bits,
                                      REFERENCE_TIME bufferDuration, LONG buffers) {
    TestSourceConfig c;
    c.kind = TestSourceConfig::Kind::Audio;
    c.waveFormatTag = WAVE_FORMAT_PCM;
    c.channels = channels;
    c.samplesPerSec = samplesPerSec;
    c.bitsPerSample = bits;
    c.sampleDuration = bufferDuration;
    c.sampleCount = buffers;
    return c;
}

// Gives the type a source with this configuration would offer, without creating one. The caller
// owns the copied format block and frees it with FreeMediaType; a refused configuration leaves
// *pmt untouched.
HRESULT TestSourceMediaType(const TestSourceConfig& config, AM_MEDIA_TYPE* pmt) {
    CheckPointer(pmt, E_POINTER);
    CMediaType mt;
    HRESULT hr = BuildMediaType(config, &mt);
    if (FAILED(hr))
        return hr;
    return CopyMediaType(pmt, &mt);
}

HRESULT CreateTestSource(const TestSourceConfig& config, IBaseFilter** ppFilter) {
    CheckPointer(ppFilter, E_POINTER);
    *ppFilter = nullptr;
    CMediaType mt;
    HRESULT hr = BuildMediaType(config, &mt);
    if (FAILED(hr))
        return hr;
    // Ensures that duration times count fits 64 bits. The count is tested first because an empty
    // stream is allowed and would otherwise cause a division by zero.
    if (config.sampleCount > 0 && config.sampleDuration > INT64_MAX / config.sampleCount)
        return E_INVALIDARG;
    // The constructor reports its failures through hr, and QueryNewObject then destroys the
    // half-built filter, so *ppFilter stays null.
    auto* filter = new (std::nothrow) CTestSource(config, mt, &hr);
    return QueryNewObject(filter, hr, IID_IBaseFilter, reinterpret_cast<void**>(ppFilter));
}

}  // namespace mmr::host
