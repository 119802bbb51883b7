/*
 * Gives the graph tests a sink that records its input, and helpers that create graphs and look
 * into them. Samples enter through SinkPin::Receive, which copies their properties and bytes into
 * the SinkFilter under m_mutex and signals m_changed. WaitForSamples and a held Receive both wait
 * on that condition, while Run, Stop and BeginFlush set the flags that let a held sample go. The
 * reading methods return copies made under the same mutex, so a test may call them while samples
 * still arrive.
 */
#include "tests/host_graph/graph_fixture.h"

#include <chrono>

namespace mmr::test {

SinkPin::SinkPin(SinkFilter* filter, CCritSec* lock, HRESULT* phr)
    : CBaseInputPin(NAME("sink pin"), filter, lock, phr, u"In"), m_sink(filter) {}

// Only the major type is compared; a subtype or format is accepted whatever it is.
HRESULT SinkPin::CheckMediaType(const CMediaType* pmt) {
    return m_sink->m_major == GUID_NULL || *pmt->Type() == m_sink->m_major
               ? S_OK
               : VFW_E_TYPE_NOT_ACCEPTED;
}

STDMETHODIMP SinkPin::Receive(IMediaSample* sample) {
    // The base class decides first whether the pin may take samples now. Anything but S_OK,
    // S_FALSE during a flush included, goes back upstream and nothing is recorded.
    HRESULT hr = CBaseInputPin::Receive(sample);
    if (hr != S_OK)
        return hr;
    SeenSample s;
    // SUCCEEDED also lets through the success code for a sample that has a start time but no stop
    // time.
    s.timed = SUCCEEDED(sample->GetTime(&s.start, &s.stop));
    s.sync = sample->IsSyncPoint() == S_OK;
    s.discontinuity = sample->IsDiscontinuity() == S_OK;
    s.length = sample->GetActualDataLength();
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    std::lock_guard<std::mutex> hold(m_sink->m_mutex);
    if (data != nullptr && s.length > 0) {
        // With the default m_keepHead of 16, a 1024-byte sample leaves 16 bytes in head, while
        // m_bytes grows by all 1024.
        s.head.assign(data, data + std::min<size_t>(s.length, m_sink->m_keepHead));
        m_sink->m_bytes.insert(m_sink->m_bytes.end(), data, data + s.length);
    }
    m_sink->m_samples.push_back(std::move(s));
    m_sink->m_changed.notify_all();
    if (m_sink->m_hold) {
        // The mutex is already locked by hold, so this lock adopts it for the wait, which unlocks
        // it while sleeping. The release() below hands it back still locked; without it both
        // objects would unlock the mutex.
        std::unique_lock<std::mutex> lock(m_sink->m_mutex, std::adopt_lock);
        // The time limit keeps a test that never runs, stops or flushes the filter from hanging;
        // after ten seconds the sample is simply let go.
        m_sink->m_changed.wait_for(lock, std::chrono::seconds(10),
                                   [&] { return m_sink->m_active || m_sink->m_flushing; });
        lock.release();
    }
    return S_OK;
}

STDMETHODIMP SinkPin::EndOfStream() {
    HRESULT hr = CheckStreaming();
    if (hr != S_OK)
        return hr;
    {
        std::lock_guard<std::mutex> hold(m_sink->m_mutex);
        ++m_sink->m_eos;
        m_sink->m_changed.notify_all();
    }
    // Sent after the mutex is released, since the call leads into the graph's event handling.
    m_sink->NotifyEvent(EC_COMPLETE, S_OK, 0);
    return S_OK;
}

STDMETHODIMP SinkPin::BeginFlush() {
    // Refusing first, then letting a held sample go: the upstream thread it frees must find
    // the pin flushing.
    HRESULT hr = CBaseInputPin::BeginFlush();
    std::lock_guard<std::mutex> hold(m_sink->m_mutex);
    ++m_sink->m_flushes;
    m_sink->m_flushing = true;
    m_sink->m_changed.notify_all();
    return hr;
}

STDMETHODIMP SinkPin::EndFlush() {
    {
        // Cleared before the base class accepts samples again, so the first sample after the flush
        // can be held like any other.
        std::lock_guard<std::mutex> hold(m_sink->m_mutex);
        m_sink->m_flushing = false;
    }
    return CBaseInputPin::EndFlush();
}

STDMETHODIMP SinkFilter::Run(REFERENCE_TIME tStart) {
    HRESULT hr = CBaseFilter::Run(tStart);
    std::lock_guard<std::mutex> hold(m_mutex);
    m_active = true;
    m_changed.notify_all();
    return hr;
}

STDMETHODIMP SinkFilter::Stop() {
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        // Set before the base class stops, so that an upstream thread waiting in Receive is freed
        // at once. It is cleared again afterwards, which makes the next pause hold samples anew.
        m_active = true;  // lets a held sample go
        m_changed.notify_all();
    }
    HRESULT hr = CBaseFilter::Stop();
    std::lock_guard<std::mutex> hold(m_mutex);
    m_active = false;
    return hr;
}

SinkFilter::SinkFilter(GUID major, size_t keepHead)
    : CBaseFilter(NAME("sink"), nullptr, &m_lock, GUID_NULL), m_major(major), m_keepHead(keepHead) {
    HRESULT hr = S_OK;
    m_pin = new SinkPin(this, &m_lock, &hr);
}

SinkFilter::~SinkFilter() {
    // The pin has no lifetime of its own: references to it count on the filter, which therefore
    // deletes it directly.
    delete m_pin;
}

std::vector<SeenSample> SinkFilter::Samples() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_samples;
}
std::vector<BYTE> SinkFilter::Bytes() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_bytes;
}
int SinkFilter::EndOfStreams() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_eos;
}
int SinkFilter::Flushes() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_flushes;
}
bool SinkFilter::WaitForSamples(size_t n, int ms) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // An end of stream also ends the wait with true, so a caller that needs n samples must still
    // check how many came.
    return m_changed.wait_for(lock, std::chrono::milliseconds(ms),
                              [&] { return m_samples.size() >= n || m_eos > 0; });
}

ComPtr<IBaseFilter> MakeSink(GUID major, SinkFilter** raw) {
    auto* sink = new SinkFilter(major);
    ComPtr<IBaseFilter> f;
    // A new filter starts with a count of zero, and this query takes the first reference. The raw
    // pointer is borrowed and stays valid only while someone holds the filter.
    sink->NonDelegatingQueryInterface(IID_IBaseFilter, f.OutVoid());
    if (raw != nullptr)
        *raw = sink;
    return f;
}

ComPtr<IPin> FirstPin(IBaseFilter* filter, PIN_DIRECTION dir) {
    for (ComPtr<IPin>& pin : mmr::host::PinsOf(filter)) {
        if (mmr::host::DirectionOf(pin.Get()) == dir)
            return std::move(pin);
    }
    return ComPtr<IPin>();
}

ComPtr<IGraphBuilder> MakeGraph() {
    ComPtr<IGraphBuilder> graph;
    CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                     graph.OutVoid());
    return graph;
}

std::vector<CLSID> FilterClasses(IGraphBuilder* graph) {
    std::vector<CLSID> out;
    ComPtr<IEnumFilters> e;
    graph->EnumFilters(e.Out());
    IBaseFilter* f = nullptr;
    ULONG n = 0;
    // A failed EnumFilters leaves e empty, which gives an empty list. Each filter that Next
    // returns carries a reference, released at the end of the round.
    while (e && e->Next(1, &f, &n) == S_OK) {
        CLSID id = GUID_NULL;
        f->GetClassID(&id);
        out.push_back(id);
        f->Release();
    }
    return out;
}

}  // namespace mmr::test
