#include "platform/host/media/demux_filter.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/com/taskmem.h"
#include "platform/com/wstring.h"
#include "platform/host/graph/buffer_request.h"
#include "platform/host/graph/new_object.h"
#include "platform/host/graph/source_chooser.h"
#include "platform/host/graph/url_reader.h"
#include "platform/host/media/ffmpeg_ptr.h"
#include "platform/host/media/media_guids.h"
#include "platform/host/media/splitter_types.h"
#include "platform/os/trace.h"

namespace mmr::media {
namespace {

constexpr AVRational kTenMhz{1, 10000000};
// A network open or read that makes no progress for this long is given up (tests shorten
// it through SetNetworkTimeoutForTesting).
constexpr auto kNetworkTimeout = std::chrono::seconds(15);
// Held in microseconds, the unit of the rw_timeout option. Atomic, so that a store from
// SetNetworkTimeoutForTesting may meet a load in OpenInput on another thread.
std::atomic<int64_t> g_networkTimeoutUs{
    std::chrono::duration_cast<std::chrono::microseconds>(kNetworkTimeout).count()};
// Bytes asked for per sample buffer: 2 << 20 is 2,097,152 and 512 << 10 is 524,288. FillBuffer
// drops a compressed packet larger than its buffer, so lowering these can lose frames.
constexpr LONG kVideoBuffer = 2 << 20;
constexpr LONG kAudioBuffer = 512 << 10;

// Aborts a blocked libavformat call once the deadline passes or the owner asks.
struct Interrupt {
    // Raised by the control thread and read on the worker's thread, hence atomic. It must be
    // lowered again once the worker has stopped, or every later read of that pin fails at once.
    std::atomic<bool> abort{false};
    std::atomic<int64_t> deadline{0};  // steady-clock nanoseconds; 0: none

    // Stores an absolute time, so that Callback needs just a comparison: armed at 100 s with the
    // 15 s limit, it cuts calls off after 115 s.
    void Arm() {
        deadline = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       (std::chrono::steady_clock::now() +
                        std::chrono::microseconds(g_networkTimeoutUs.load()))
                           .time_since_epoch())
                       .count();
    }
    // libavformat polls this while it blocks, on the thread that made the call, and gives the call
    // up on a nonzero result. An abort is honoured whatever the deadline, and a deadline of 0
    // never passes.
    static int Callback(void* opaque) {
        auto* self = static_cast<Interrupt*>(opaque);
        if (self->abort.load())
            return 1;
        const int64_t d = self->deadline.load();
        return d != 0 && std::chrono::steady_clock::now().time_since_epoch().count() > d ? 1 : 0;
    }
};

// Opens the file or URL and reads its stream parameters; null with the cause.
FormatContextPtr OpenInput(const std::string& target, Interrupt* interrupt, std::string* error) {
    AVFormatContext* raw = avformat_alloc_context();
    if (raw == nullptr) {
        *error = "out of memory";
        return nullptr;
    }
    // Must be in place before avformat_open_input, because the open itself can block on the
    // network.
    raw->interrupt_callback = {&Interrupt::Callback, interrupt};
    AVDictionary* options = nullptr;
    // This limit stays with the connection after the open, when the deadline of the Interrupt is
    // off.
    av_dict_set_int(&options, "rw_timeout", g_networkTimeoutUs.load(), 0);  // microseconds
    interrupt->Arm();
    int err = avformat_open_input(&raw, target.c_str(), nullptr, &options);
    // libavformat leaves the options it did not use in the dictionary, so it is freed on success
    // and failure alike.
    av_dict_free(&options);
    if (err < 0) {
        *error = AvErrorText(err);
        return nullptr;  // avformat_open_input has freed the context
    }
    // Ownership starts only after a successful open; from here on an early return closes the
    // input.
    FormatContextPtr ctx(raw);
    err = avformat_find_stream_info(ctx.get(), nullptr);
    // The deadline covers the open and the stream probing together. Left set, it would abort
    // ordinary packet reads as soon as the limit had passed during playback.
    interrupt->deadline = 0;
    if (err < 0) {
        *error = "no stream information: " + AvErrorText(err);
        return nullptr;
    }
    return ctx;
}

// The file's own time at media time 0. libavformat counts start_time in microseconds: 1,400,000
// (1.4 s) becomes 14,000,000. Pins add this to seek targets and subtract it from packet times; an
// unknown start counts as 0.
REFERENCE_TIME StartOffset(const AVFormatContext& ctx) {
    return ctx.start_time == AV_NOPTS_VALUE ? 0
                                            : av_rescale_q(ctx.start_time, AV_TIME_BASE_Q, kTenMhz);
}

class CDemux;
class CDemuxStream;

// The one set of positions of the filter and its pins; a new start restarts every pin.
class CDemuxSeeking : public CSourceSeeking {
public:
    CDemuxSeeking(LPUNKNOWN owner, HRESULT* phr, CCritSec* lock, CDemux* filter)
        : CSourceSeeking(NAME("Demultiplexer seeking"), owner, phr, lock), m_filter(filter) {}

    // Load calls this before it makes the pins. The stop begins equal to the duration, which
    // Positions reports as no stop; an unknown duration of 0 gives the same result, since 0 < 0 is
    // false. The seeking capabilities are announced only for input that can seek.
    void Init(REFERENCE_TIME duration, bool seekable) {
        CAutoLock hold(m_pLock);
        m_rtDuration = m_rtStop = duration;
        m_rtStart = 0;
        m_dwSeekingCaps = AM_SEEKING_CanGetStopPos | AM_SEEKING_CanGetDuration;
        if (seekable)
            m_dwSeekingCaps |= AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanSeekForwards |
                               AM_SEEKING_CanSeekBackwards;
    }
    // The stop is "none" while it is the duration: a container's duration is an estimate
    // (MPEG streams), and the last packets may lie past it.
    void Positions(REFERENCE_TIME* start, REFERENCE_TIME* stop) {
        CAutoLock hold(m_pLock);
        *start = m_rtStart;
        *stop = m_rtStop < m_rtDuration ? m_rtStop : INT64_MAX;
    }
    // The stop as set (the duration unless moved), for the segment downstream is told of.
    REFERENCE_TIME SegmentStop() {
        CAutoLock hold(m_pLock);
        return m_rtStop;
    }

protected:
    HRESULT ChangeStart() override;
    HRESULT ChangeStop() override { return S_OK; }  // each pin reads the stop per packet
    // Only normal speed is accepted: OnThreadStartPlay announces a fixed rate of 1.0 and
    // FillBuffer does not scale its sample times.
    HRESULT ChangeRate() override {
        CAutoLock hold(m_pLock);
        return m_dRateSeeking == 1.0 ? S_OK : E_INVALIDARG;
    }

private:
    CDemux* const m_filter;
};

class CDemuxStream : public CSourceStream {
public:
    CDemuxStream(HRESULT* phr, CDemux* filter, LPCWSTR name, FormatContextPtr ctx, int index,
                 const CMediaType& mt, CDemuxSeeking* seeking,
                 std::unique_ptr<Interrupt> interrupt);

    // A pin hands out the filter's seeking object, so a position set through one pin holds for all
    // of them.
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IMediaSeeking)
            return m_seeking->NonDelegatingQueryInterface(riid, ppv);
        return CSourceStream::NonDelegatingQueryInterface(riid, ppv);
    }
    // A worker blocked in a network read is let go first.
    HRESULT Inactive() override {
        m_interrupt->abort = true;
        // The base call waits for the worker to exit. The abort is therefore raised before it and
        // lowered after it, so that the next run can read again.
        HRESULT hr = CSourceStream::Inactive();
        m_interrupt->abort = false;
        return hr;
    }

    // Restart in two halves, so that every pin is flushed before any starts again.
    void StopForSeek() {
        // With no worker there is nothing to flush or stop; the next start picks up the new
        // position in OnThreadStartPlay.
        if (!ThreadExists())
            return;
        // Downstream refuses everything first, so that the end of stream a cut-short read
        // may make is dropped there.
        DeliverBeginFlush();
        m_interrupt->abort = true;
        // Waits for the worker to answer. The flush above frees it from a blocked delivery and the
        // abort from a blocked read; without them this call could wait as long as those do.
        Stop();
        m_interrupt->abort = false;
        m_stopped = true;
    }
    void RunAfterSeek() {
        // m_stopped marks the pins that StopForSeek really stopped, so a pin that had no worker
        // gets neither an end of flush nor a Run.
        if (!m_stopped)
            return;
        m_stopped = false;
        // Comes before Run, because downstream refuses samples until the flush has ended. Run then
        // sends the worker through OnThreadStartPlay again.
        DeliverEndFlush();
        Run();
    }
    // Samples delivered since the last start: a second seek to the same place has nothing
    // to redo while this is 0.
    uint64_t Delivered() const { return m_delivered.load(); }

protected:
    HRESULT GetMediaType(CMediaType* pmt) override {
        CheckPointer(pmt, E_POINTER);
        *pmt = m_type;
        return S_OK;
    }
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) override {
        const LONG bytes = m_video ? kVideoBuffer : kAudioBuffer;
        return mmr::host::RequestBuffers(pAlloc, pRequest, 4, bytes, 64 << 10);
    }
    HRESULT OnThreadStartPlay() override;
    HRESULT FillBuffer(IMediaSample* pSample) override;

private:
    // Next packet of this pin's stream; false at the end (or a read error, traced).
    bool ReadPacket();

    const FormatContextPtr m_ctx;  // the worker's, and the control thread's between runs
    const int m_index;
    const bool m_video;
    const CMediaType m_type;
    CDemuxSeeking* const m_seeking;  // owned by the filter
    const std::unique_ptr<Interrupt> m_interrupt;
    const REFERENCE_TIME m_offset;  // media time 0 in the file's time
    PacketPtr m_packet;             // worker only
    bool m_read = false;            // worker only: packets read since the open or the last seek
    bool m_discontinuity = true;    // worker only
    REFERENCE_TIME m_start = 0;     // worker only: the start position of this run
    bool m_stopped = false;         // control thread: stopped for a seek
    std::atomic<uint64_t> m_delivered{0};
};

class CDemux : public CSource, public IFileSourceFilter {
public:
    CDemux(LPUNKNOWN pUnk, HRESULT* phr)
        : CSource(NAME("Host demultiplexer"), pUnk, CLSID_MmrHostDemux, phr) {
        // Built on the filter's owner, so that references taken on the seeking interface count for
        // the filter. The filter itself owns and deletes the object.
        m_seeking = new (std::nothrow) CDemuxSeeking(GetOwner(), phr, &m_csSeeking, this);
        if (m_seeking == nullptr)
            *phr = E_OUTOFMEMORY;
    }
    ~CDemux() override {
        // Deleting a pin makes the base classes take it out of m_paStreams and lower m_iPins,
        // which is what ends this loop. The pins hold a plain pointer to m_seeking, so they go
        // first.
        while (m_iPins > 0)
            delete m_paStreams[m_iPins - 1];
        delete m_seeking;
    }

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
        CheckPointer(ppv, E_POINTER);
        if (riid == IID_IFileSourceFilter)
            return GetInterface(static_cast<IFileSourceFilter*>(this), ppv);
        if (riid == IID_IMediaSeeking && m_seeking != nullptr)
            return m_seeking->NonDelegatingQueryInterface(riid, ppv);
        return CSource::NonDelegatingQueryInterface(riid, ppv);
    }

    STDMETHODIMP Load(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) override;

    // Runs on the thread that sets the position. Streams copies the pin list under the filter lock
    // and lets the lock go, so it is not held here while StopForSeek waits for the workers.
    HRESULT Restart() {
        std::lock_guard<std::mutex> serial(m_seekMutex);
        REFERENCE_TIME start = 0, stop = 0;
        m_seeking->Positions(&start, &stop);
        std::vector<CDemuxStream*> pins = Streams();
        uint64_t delivered = 0;
        for (CDemuxStream* s : pins)
            delivered += s->Delivered();
        // An application may set the same position through each pin in turn: after a seek to 5 s
        // on the first pin, 5 s on the second finds the same start and, if no sample has gone out
        // yet, does nothing. m_restarted keeps a first seek to 0 from matching the initial
        // m_lastStart of 0.
        if (m_restarted && start == m_lastStart && delivered == 0)
            return S_OK;  // the same seek through another pin: already in place
        m_restarted = true;
        m_lastStart = start;
        for (CDemuxStream* s : pins)
            s->StopForSeek();
        for (CDemuxStream* s : pins)
            s->RunAfterSeek();
        return S_OK;
    }

private:
    std::vector<CDemuxStream*> Streams() {
        CAutoLock hold(&m_cStateLock);
        std::vector<CDemuxStream*> out;
        for (int i = 0; i < m_iPins; ++i)
            out.push_back(static_cast<CDemuxStream*>(m_paStreams[i]));
        return out;
    }

    CCritSec m_csSeeking;  // the positions; never the filter lock, which Stop holds while it
                           // waits for the workers
    CDemuxSeeking* m_seeking = nullptr;
    std::mutex m_seekMutex;          // one restart at a time
    bool m_restarted = false;        // guarded by m_seekMutex
    REFERENCE_TIME m_lastStart = 0;  // guarded by m_seekMutex
    MmrWString m_url;                // guarded by m_cStateLock
};

// Defined here because it needs the complete CDemux. CSourceSeeking has stored the new start by
// the time it calls this, so Restart can read it through Positions.
HRESULT CDemuxSeeking::ChangeStart() {
    return m_filter->Restart();
}

CDemuxStream::CDemuxStream(HRESULT* phr, CDemux* filter, LPCWSTR name, FormatContextPtr ctx,
                           int index, const CMediaType& mt, CDemuxSeeking* seeking,
                           std::unique_ptr<Interrupt> interrupt)
    : CSourceStream(NAME("Demultiplexer stream"), phr, filter, name),
      m_ctx(std::move(ctx)),
      m_index(index),
      m_video(*mt.Type() == MEDIATYPE_Video),
      m_type(mt),
      m_seeking(seeking),
      m_interrupt(std::move(interrupt)),
      m_offset(StartOffset(*m_ctx)),
      m_packet(av_packet_alloc()) {
    // A failure already reported by the base constructor is kept, not overwritten.
    if (!m_packet && phr != nullptr && SUCCEEDED(*phr))
        *phr = E_OUTOFMEMORY;
    // This pin's demuxer reads its own stream only.
    for (unsigned i = 0; i < m_ctx->nb_streams; ++i)
        m_ctx->streams[i]->discard =
            static_cast<int>(i) == index ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
}

HRESULT CDemuxStream::OnThreadStartPlay() {
    REFERENCE_TIME start = 0, stop = 0;
    m_seeking->Positions(&start, &stop);
    m_start = start;
    m_discontinuity = true;
    m_delivered = 0;
    if (m_read || start != 0) {
        // A read that the stop for this seek cut short (the interrupt) leaves its error and
        // end-of-file marks on the I/O context, and every seek after it would fail on them.
        if (m_ctx->pb != nullptr) {
            m_ctx->pb->error = 0;
            m_ctx->pb->eof_reached = 0;
        }
        const AVStream* st = m_ctx->streams[m_index];
        const int64_t ts = av_rescale_q(start + m_offset, kTenMhz, st->time_base);
        int err = av_seek_frame(m_ctx.get(), m_index, ts, AVSEEK_FLAG_BACKWARD);
        if (err < 0)
            err = avformat_seek_file(m_ctx.get(), m_index, INT64_MIN, ts, ts, 0);
        if (err < 0)
            err = av_seek_frame(m_ctx.get(), -1,
                                av_rescale_q(start + m_offset, kTenMhz, AV_TIME_BASE_Q),
                                AVSEEK_FLAG_BACKWARD);
        if (err < 0 && start == 0)
            err = av_seek_frame(m_ctx.get(), -1, 0, AVSEEK_FLAG_BYTE);
        if (err < 0)
            MmrTrace("demultiplexer: seek of stream %d to %lld failed: %s\n", m_index,
                     static_cast<long long>(start), AvErrorText(err).c_str());
        m_read = false;
    }
    return DeliverNewSegment(start, m_seeking->SegmentStop(), 1.0);
}

bool CDemuxStream::ReadPacket() {
    for (;;) {
        // Releases the previous packet's data, which FillBuffer has already copied, before the
        // packet is filled again.
        av_packet_unref(m_packet.get());
        // Checked for each packet as well, because a read served from buffered data may never poll
        // the interrupt callback.
        if (m_interrupt->abort.load())
            return false;
        const int err = av_read_frame(m_ctx.get(), m_packet.get());
        if (err == AVERROR_EOF)
            return false;
        if (err < 0) {
            MmrTrace("demultiplexer: stream %d ends on a read error: %s\n", m_index,
                     AvErrorText(err).c_str());
            return false;
        }
        // Set even for another stream's packet: the read position has moved, so a later run from 0
        // must seek back.
        m_read = true;
        // The discard settings are a request to the demuxer, so packets of other streams are still
        // skipped here.
        if (m_packet->stream_index == m_index)
            return true;
    }
}

// Called by the CSourceStream loop for each sample. S_FALSE ends the stream there, S_OK passes the
// sample on.
HRESULT CDemuxStream::FillBuffer(IMediaSample* pSample) {
    CheckPointer(pSample, E_POINTER);
    REFERENCE_TIME start = 0, stop = 0;
    // Only the stop is used from here. A seek stores its new start before this run is stopped, so
    // sample times are taken from m_start, the start this run began with.
    m_seeking->Positions(&start, &stop);
    BYTE* data = nullptr;
    HRESULT hr = pSample->GetPointer(&data);
    if (FAILED(hr))
        return hr;
    for (;;) {
        if (!ReadPacket())
            return S_FALSE;  // end of stream
        if (m_packet->size > pSample->GetSize()) {
            MmrTrace(
                "demultiplexer: stream %d packet of %d bytes is over the %ld-byte buffer: "
                "dropped\n",
                m_index, m_packet->size, static_cast<long>(pSample->GetSize()));
            continue;
        }
        // A packet the container cuts from the end of its play range (an edit list's end)
        // is not played; cut packets before the start are, as preroll for the decoder.
        if ((m_packet->flags & AV_PKT_FLAG_DISCARD) != 0 && m_packet->pts != AV_NOPTS_VALUE &&
            av_rescale_q(m_packet->pts, m_ctx->streams[m_index]->time_base, kTenMhz) >= m_offset)
            continue;
        break;
    }
    const AVStream* st = m_ctx->streams[m_index];
    std::memcpy(data, m_packet->data, static_cast<size_t>(m_packet->size));
    pSample->SetActualDataLength(m_packet->size);
    // The decoding time stands in when the container gives no presentation time.
    const int64_t pts = m_packet->pts != AV_NOPTS_VALUE ? m_packet->pts : m_packet->dts;
    if (pts != AV_NOPTS_VALUE) {
        // With a 1/90000 time base, pts 180000 is 20,000,000; less an offset of 5,000,000 that is
        // media time 15,000,000. For a run started at 10,000,000 the sample begins at 5,000,000,
        // and a duration of 3600 ends it at 5,400,000.
        const REFERENCE_TIME media = av_rescale_q(pts, st->time_base, kTenMhz) - m_offset;
        if (media >= stop)
            return S_FALSE;
        REFERENCE_TIME tStart = media - m_start;
        // A packet without a duration gets a length of 1 unit, so that its stop still lies after
        // its start.
        REFERENCE_TIME tStop =
            tStart +
            (m_packet->duration > 0 ? av_rescale_q(m_packet->duration, st->time_base, kTenMhz) : 1);
        pSample->SetTime(&tStart, &tStop);
        REFERENCE_TIME mStart = media, mStop = media + (tStop - tStart);
        pSample->SetMediaTime(&mStart, &mStop);
        // A seek lands on an earlier key frame: with a start of 10 s and a key frame at 8 s, the
        // first sample begins at -2 s. Such samples are needed for decoding but are not to be
        // shown.
        pSample->SetPreroll(tStart < 0 ? TRUE : FALSE);
    } else {
        // Samples are reused, so old times must be cleared. A packet without any time cannot be
        // tested against the stop either.
        pSample->SetTime(nullptr, nullptr);
        pSample->SetPreroll(FALSE);
    }
    pSample->SetSyncPoint((m_packet->flags & AV_PKT_FLAG_KEY) != 0 ? TRUE : FALSE);
    pSample->SetDiscontinuity(m_discontinuity ? TRUE : FALSE);
    m_discontinuity = false;
    // Tells Restart that this run has produced something, so that a repeated seek to the same
    // start is carried out.
    ++m_delivered;
    return S_OK;
}

STDMETHODIMP CDemux::Load(LPCOLESTR pszFileName, const AM_MEDIA_TYPE*) {
    CheckPointer(pszFileName, E_POINTER);
    CAutoLock hold(&m_cStateLock);
    // One filter loads one file; a second Load is refused.
    if (m_iPins > 0 || !m_url.empty())
        return E_UNEXPECTED;
    std::string url;
    if (!MmrWideToUtf8(MmrWStringView(pszFileName), &url))
        return E_INVALIDARG;
    // Local files by path (file:// URLs too); network URLs as they are.
    std::string target = url;
    const std::string protocol = mmr::host::UrlProtocol(url);
    if (protocol.empty() || protocol == "file" || protocol == "FILE") {
        HRESULT hr = mmr::host::LocalPathOf(url, &target);
        if (FAILED(hr))
            return hr;
        // The explicit protocol keeps libavformat from reading a colon in a file name as the end
        // of a protocol name.
        target = "file:" + target;
    } else if (protocol != "http" && protocol != "https" && protocol != "HTTP" &&
               protocol != "HTTPS") {
        MmrTrace("demultiplexer: protocol %s is not read: VFW_E_UNKNOWN_FILE_TYPE\n",
                 protocol.c_str());
        return VFW_E_UNKNOWN_FILE_TYPE;
    }

    auto probeInterrupt = std::make_unique<Interrupt>();
    std::string error;
    FormatContextPtr probe = OpenInput(target, probeInterrupt.get(), &error);
    if (!probe) {
        MmrTrace("demultiplexer: cannot open %s: %s: VFW_E_INVALID_FILE_FORMAT\n", url.c_str(),
                 error.c_str());
        return VFW_E_INVALID_FILE_FORMAT;
    }
    struct Chosen {
        int index;
        CMediaType mt;
    };
    std::vector<Chosen> chosen;
    int videos = 0, audios = 0;
    for (unsigned i = 0; i < probe->nb_streams; ++i) {
        const AVStream* st = probe->streams[i];
        CMediaType mt;
        if (SplitterMediaType(*st, &mt) != S_OK) {
            MmrTrace("demultiplexer: stream %u (%s) is left out: no splitter type for it\n", i,
                     avcodec_get_name(st->codecpar->codec_id));
            continue;
        }
        chosen.push_back({static_cast<int>(i), mt});
    }
    if (chosen.empty()) {
        MmrTrace("demultiplexer: %s has no stream that plays: VFW_E_UNSUPPORTED_STREAM\n",
                 url.c_str());
        return VFW_E_UNSUPPORTED_STREAM;
    }
    // Microseconds to 100-ns units: 90,500,000 becomes 905,000,000 (90.5 s). An unknown duration
    // becomes 0.
    const REFERENCE_TIME duration =
        probe->duration > 0 ? av_rescale_q(probe->duration, AV_TIME_BASE_Q, kTenMhz) : 0;
    const bool seekable = probe->pb != nullptr && (probe->pb->seekable & AVIO_SEEKABLE_NORMAL) != 0;
    m_seeking->Init(duration, seekable);

    for (size_t n = 0; n < chosen.size(); ++n) {
        const bool video = *chosen[n].mt.Type() == MEDIATYPE_Video;
        // Video and audio are numbered apart, and the first of each has no number: two sound
        // streams become "Audio" and "Audio 2".
        const int number = video ? videos++ : audios++;
        MmrWString name = video ? u"Video" : u"Audio";
        if (number > 0) {
            MmrWString suffix;
            MmrUtf8ToWide(" " + std::to_string(number + 1), &suffix);
            name += suffix;
        }
        // The first pin reuses the probe's demuxer; the others open their own.
        auto interrupt = n == 0 ? std::move(probeInterrupt) : std::make_unique<Interrupt>();
        FormatContextPtr ctx =
            n == 0 ? std::move(probe) : OpenInput(target, interrupt.get(), &error);
        if (!ctx) {
            MmrTrace("demultiplexer: cannot open %s again for stream %d: %s\n", url.c_str(),
                     chosen[n].index, error.c_str());
            return VFW_E_INVALID_FILE_FORMAT;
        }
        // The Interrupt is on the heap and only its ownership moves into the pin, so this address
        // stays right afterwards.
        ctx->interrupt_callback.opaque = interrupt.get();
        HRESULT hr = S_OK;
        // The pointer is not stored here: the CSourceStream constructor adds the pin to the
        // filter, and deleting the pin takes it out again.
        auto* pin = new (std::nothrow)
            CDemuxStream(&hr, this, name.c_str(), std::move(ctx), chosen[n].index, chosen[n].mt,
                         m_seeking, std::move(interrupt));
        if (pin == nullptr)
            return E_OUTOFMEMORY;
        if (FAILED(hr)) {
            delete pin;
            return hr;
        }
    }
    // Set last, so that GetCurFile names a file only after every pin has been made.
    m_url = pszFileName;
    return S_OK;
}

STDMETHODIMP CDemux::GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) {
    CheckPointer(ppszFileName, E_POINTER);
    *ppszFileName = nullptr;
    CAutoLock hold(&m_cStateLock);
    if (m_url.empty())
        return E_FAIL;
    *ppszFileName = static_cast<LPOLESTR>(CoTaskMemAlloc((m_url.size() + 1) * sizeof(WCHAR)));
    // The copy comes from CoTaskMemAlloc, so the caller frees it with CoTaskMemFree. On failure
    // the result stays null.
    if (*ppszFileName == nullptr)
        return E_OUTOFMEMORY;
    std::copy(m_url.begin(), m_url.end(), *ppszFileName);
    (*ppszFileName)[m_url.size()] = 0;
    // The type is optional. Zeroing it first leaves GUID_NULL as subtype and no format block for
    // the caller to free.
    if (pmt != nullptr) {
        std::memset(pmt, 0, sizeof(*pmt));
        pmt->majortype = MEDIATYPE_Stream;
    }
    return S_OK;
}

}  // namespace

// Applies to inputs opened afterwards, since OpenInput reads the value at each open. Negative
// values restore the default just as 0 does.
void SetNetworkTimeoutForTesting(std::chrono::microseconds timeout) {
    g_networkTimeoutUs.store(
        timeout.count() > 0
            ? timeout.count()
            : std::chrono::duration_cast<std::chrono::microseconds>(kNetworkTimeout).count());
}

HRESULT CreateDemux(IUnknown* outer, REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    *ppv = nullptr;
    HRESULT hr = S_OK;
    // A constructor cannot return a failure, so it leaves one in hr, which goes on to
    // QueryNewObject together with the pointer.
    auto* filter = new (std::nothrow) CDemux(outer, &hr);
    return mmr::host::QueryNewObject(filter, hr, riid, ppv);
}

}  // namespace mmr::media
