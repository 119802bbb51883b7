// A small hand-wired graph for the kit's tests: a recording event sink, a filter of free-
// standing pins, an output pin that offers a list of types and an input pin that records
// every streaming call it gets, so a test compares the whole sequence it expected.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/baseclasses/streams.h"
#include "platform/com/wstring.h"

namespace kit_test {

// Holds one reference on a COM object for a scope.
template <typename T>
class Ref {
public:
    // Adds a reference of its own, so the caller still owns the one it came with. A pointer handed
    // out with a reference already counted therefore needs its own Release as well, or the object
    // outlives the test.
    explicit Ref(T* p = nullptr) : m_p(p) {
        if (m_p != nullptr)
            m_p->AddRef();
    }
    ~Ref() { reset(); }
    // A plain copy would hold the same pointer without an AddRef, and the two destructors would
    // release twice for one reference.
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    // Gives the reference up early. The pointer is null afterwards, so a second reset, or the one
    // in the destructor, does nothing.
    void reset() {
        if (m_p != nullptr)
            m_p->Release();
        m_p = nullptr;
    }
    T* get() const { return m_p; }
    T* operator->() const { return m_p; }

private:
    T* m_p;
};

// Video types that differ by subtype only, with a small VIDEOINFOHEADER.
inline CMediaType VideoType(const GUID& subtype, LONG width = 32, LONG height = 16) {
    CMediaType mt;
    mt.SetType(&MEDIATYPE_Video);
    mt.SetSubtype(&subtype);
    mt.SetFormatType(&FORMAT_VideoInfo);
    VIDEOINFOHEADER vih = {};
    vih.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vih.bmiHeader.biWidth = width;
    vih.bmiHeader.biHeight = height;
    vih.bmiHeader.biBitCount = 32;
    vih.bmiHeader.biPlanes = 1;
    // The media type has to take its own copy of the block, since vih ends with this function.
    mt.SetFormat(reinterpret_cast<const BYTE*>(&vih), sizeof(vih));
    // Four bytes a pixel, in line with the 32 bits set in the header, whichever subtype is passed:
    // the default 32 x 16 gives 2048 bytes.
    mt.SetSampleSize(static_cast<ULONG>(width * height * 4));
    return mt;
}

// The graph a filter joins: records every event; nothing else is expected of it.
class FakeGraph : public IFilterGraph, public IMediaEventSink {
public:
    struct Event {
        LONG code;
        LONG_PTR p1;
        LONG_PTR p2;
    };

    // The two interfaces are separate bases with different addresses, so each id needs its own
    // cast. IUnknown answers with the IFilterGraph pointer, which keeps the object's identity the
    // same whichever interface was asked. A successful answer carries a reference.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IMediaEventSink)) {
            *ppv = static_cast<IMediaEventSink*>(this);
        } else if (IsEqualIID(riid, IID_IFilterGraph) || IsEqualIID(riid, IID_IUnknown)) {
            *ppv = static_cast<IFilterGraph*>(this);
        } else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_refs; }
    // Only counts: reaching zero does not delete the graph, because the fixtures hold it as a
    // plain member.
    STDMETHODIMP_(ULONG) Release() override { return --m_refs; }

    // May be called from a streaming thread while the test thread reads, so both sides take
    // m_mutex and Events() hands out a copy rather than a reference into the vector.
    STDMETHODIMP Notify(LONG code, LONG_PTR p1, LONG_PTR p2) override {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_events.push_back({code, p1, p2});
        return S_OK;
    }
    std::vector<Event> Events() {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_events;
    }

    STDMETHODIMP AddFilter(IBaseFilter*, LPCWSTR) override { return Unexpected(); }
    STDMETHODIMP RemoveFilter(IBaseFilter*) override { return Unexpected(); }
    STDMETHODIMP EnumFilters(IEnumFilters**) override { return Unexpected(); }
    STDMETHODIMP FindFilterByName(LPCWSTR, IBaseFilter**) override { return Unexpected(); }
    STDMETHODIMP ConnectDirect(IPin*, IPin*, const AM_MEDIA_TYPE*) override { return Unexpected(); }
    STDMETHODIMP Reconnect(IPin*) override { return Unexpected(); }
    STDMETHODIMP Disconnect(IPin*) override { return Unexpected(); }
    STDMETHODIMP SetDefaultSyncSource() override { return Unexpected(); }

    // References the filters hold on the graph (they hold none).
    ULONG refs() const { return m_refs; }

private:
    // ADD_FAILURE does not end the test: it is marked failed, and the caller goes on with
    // E_NOTIMPL.
    static HRESULT Unexpected() {
        ADD_FAILURE() << "unexpected call on the graph";
        return E_NOTIMPL;
    }
    std::atomic<ULONG> m_refs{0};
    std::mutex m_mutex;
    std::vector<Event> m_events;
};

// A filter whose pins the test adds; the filter owns them.
class PinFilter : public CBaseFilter {
public:
    explicit PinFilter(const CLSID& clsid = GUID_NULL)
        : CBaseFilter(NAME("test filter"), nullptr, &m_lock, clsid) {}
    // The pins were built with pointers to this filter and to m_lock. Deleting them in the
    // destructor body means both are still alive while the pins go.
    ~PinFilter() override {
        for (CBasePin* pin : m_pins)
            delete pin;
    }
    // Builds a P with the leading arguments the pins here share (filter, lock, result) followed by
    // the caller's own. A failed result marks the test as failed but still adds the pin, so the
    // filter deletes it in either case. The returned pointer is borrowed.
    template <typename P, typename... Args>
    P* AddPin(Args&&... args) {
        HRESULT hr = S_OK;
        auto* pin = new P(this, &m_lock, &hr, std::forward<Args>(args)...);
        EXPECT_EQ(hr, S_OK);
        m_pins.push_back(pin);
        // Tells pin enumerators that already exist that the set of pins has changed.
        IncrementPinVersion();
        return pin;
    }
    int GetPinCount() override { return static_cast<int>(m_pins.size()); }
    // Returns a borrowed pointer without a reference, and null for an index outside 0 to
    // GetPinCount() - 1.
    CBasePin* GetPin(int n) override {
        return n >= 0 && n < GetPinCount() ? m_pins[static_cast<size_t>(n)] : nullptr;
    }
    FILTER_STATE State() const { return m_State; }
    CCritSec* Lock() { return &m_lock; }

private:
    // One lock shared by the filter and the pins made through AddPin.
    CCritSec m_lock;
    std::vector<CBasePin*> m_pins;
};

// Offers `types` in order and accepts exactly those subtypes; samples of `bufferSize` bytes.
class OfferingOutputPin : public CBaseOutputPin {
public:
    OfferingOutputPin(CBaseFilter* filter, CCritSec* lock, HRESULT* phr,
                      std::vector<CMediaType> types, LONG bufferSize = 64, LONG buffers = 2)
        : CBaseOutputPin(NAME("offering output"), filter, lock, phr, MMR_WIDE("Out")),
          m_types(std::move(types)),
          m_bufferSize(bufferSize),
          m_buffers(buffers) {}

    // Compares the subtype alone, so a type with another size or format block still passes.
    HRESULT CheckMediaType(const CMediaType* pmt) override {
        for (const CMediaType& t : m_types) {
            if (IsEqualGUID(*t.Subtype(), *pmt->Subtype()))
                return S_OK;
        }
        return S_FALSE;
    }
    // Called with rising positions until the list runs out: with two types, 0 and 1 give a type
    // and 2 gives VFW_S_NO_MORE_ITEMS. That is a success code, so callers must compare with S_OK
    // before using *pmt.
    HRESULT GetMediaType(int position, CMediaType* pmt) override {
        if (position < 0)
            return E_INVALIDARG;
        if (position >= static_cast<int>(m_types.size()))
            return VFW_S_NO_MORE_ITEMS;
        *pmt = m_types[static_cast<size_t>(position)];
        return S_OK;
    }
    HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* request) override {
        // Starts from the request so that its alignment and prefix are kept; only the buffer count
        // and size are replaced.
        ALLOCATOR_PROPERTIES want = *request;
        want.cBuffers = m_buffers;
        want.cbBuffer = m_bufferSize;
        ALLOCATOR_PROPERTIES actual;
        return alloc->SetProperties(&want, &actual);
    }
    // Borrowed pointer, with no reference added for the caller.
    IMemAllocator* Allocator() { return m_pAllocator; }

private:
    std::vector<CMediaType> m_types;
    LONG m_bufferSize;
    LONG m_buffers;
};

// Accepts the listed subtypes and records every streaming call in order: "Receive <bytes>",
// "EndOfStream", "BeginFlush", "EndFlush", "NewSegment".
class RecordingInputPin : public CBaseInputPin {
public:
    RecordingInputPin(CBaseFilter* filter, CCritSec* lock, HRESULT* phr, std::vector<GUID> accepted)
        : CBaseInputPin(NAME("recording input"), filter, lock, phr, MMR_WIDE("In")),
          m_accepted(std::move(accepted)) {}

    HRESULT CheckMediaType(const CMediaType* pmt) override {
        for (const GUID& g : m_accepted) {
            if (IsEqualGUID(g, *pmt->Subtype()))
                return S_OK;
        }
        // S_FALSE passes a SUCCEEDED test, so a refusal shows only when the result is compared
        // with S_OK.
        return S_FALSE;
    }
    STDMETHODIMP Receive(IMediaSample* sample) override {
        // The base class applies its streaming checks first. Whatever it does not answer with S_OK
        // is passed back unrecorded, which is why a sample dropped during a flush is missing from
        // Calls().
        HRESULT hr = CBaseInputPin::Receive(sample);
        if (hr != S_OK)
            return hr;
        BYTE* data = nullptr;
        sample->GetPointer(&data);
        // Built from pointer and length, as the buffer holds no terminating zero.
        std::string bytes(reinterpret_cast<const char*>(data),
                          static_cast<size_t>(sample->GetActualDataLength()));
        // -1 stays in the record when GetTime supplies no start.
        REFERENCE_TIME start = -1;
        REFERENCE_TIME stop = -1;
        sample->GetTime(&start, &stop);
        Record("Receive " + bytes, start);
        return S_OK;
    }
    STDMETHODIMP EndOfStream() override {
        Record("EndOfStream");
        return S_OK;
    }
    // Recorded before the base class acts, so seeing "BeginFlush" in the log does not yet mean the
    // pin is flushing. The base call is what makes Receive turn samples away.
    STDMETHODIMP BeginFlush() override {
        Record("BeginFlush");
        return CBaseInputPin::BeginFlush();
    }
    STDMETHODIMP EndFlush() override {
        Record("EndFlush");
        return CBaseInputPin::EndFlush();
    }
    STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double rate) override {
        Record("NewSegment");
        return CBaseInputPin::NewSegment(tStart, tStop, rate);
    }

    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_calls;
    }
    std::vector<REFERENCE_TIME> Starts() {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_starts;
    }
    // Waits (bounded) until at least n calls were recorded.
    bool WaitForCalls(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> hold(m_mutex);
        return m_cond.wait_for(hold, limit, [&] { return m_calls.size() >= n; });
    }
    IMemAllocator* Allocator() { return m_pAllocator; }

private:
    // Adds to both vectors under one lock, so entry i of Starts() belongs to entry i of Calls().
    // Calls without a time add -1 to keep the two in step. Notifying on each entry lets
    // WaitForCalls test its count again.
    void Record(std::string call, REFERENCE_TIME start = -1) {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_calls.push_back(std::move(call));
        m_starts.push_back(start);
        m_cond.notify_all();
    }
    std::vector<GUID> m_accepted;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<std::string> m_calls;      // guarded by m_mutex
    std::vector<REFERENCE_TIME> m_starts;  // guarded by m_mutex
};

// Checks that every kit object a test made is gone by its end.
class KitTest : public ::testing::Test {
protected:
    // The baseline is taken before the test makes objects, and the count is compared after they
    // are gone. A derived fixture must therefore call this first in its own SetUp, and call
    // TearDown last, after its final Release.
    void SetUp() override { m_baseline = CBaseObject::ObjectsActive(); }
    void TearDown() override { EXPECT_EQ(CBaseObject::ObjectsActive(), m_baseline); }

private:
    LONG m_baseline = 0;
};

// Subtypes used as distinct test types.
inline const GUID& TypeA() {
    return MEDIASUBTYPE_RGB32;
}
inline const GUID& TypeB() {
    return MEDIASUBTYPE_RGB24;
}
inline const GUID& TypeC() {
    return MEDIASUBTYPE_RGB565;
}

}  // namespace kit_test
