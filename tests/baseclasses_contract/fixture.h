// Hand-driven graph parts for the contract tests: a graph that records events, an upstream
// filter whose one output pin offers a type and answers seeking with a duration of its own,
// and a sink whose input pin counts what reaches it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/baseclasses/streams.h"
#include "tests/baseclasses_core/graph_fixture.h"

namespace contract {

// Where the pins of the fixture leave their construction status; they are checked by use.
inline thread_local HRESULT t_ignoredStatus = S_OK;

inline CMediaType MakeType(const GUID& major, const GUID& subtype) {
    CMediaType mt;
    mt.SetType(&major);
    mt.SetSubtype(&subtype);
    mt.SetFormatType(&FORMAT_VideoInfo);
    VIDEOINFOHEADER vih = {};
    vih.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vih.bmiHeader.biWidth = 16;
    vih.bmiHeader.biHeight = 8;
    vih.bmiHeader.biBitCount = 32;
    vih.bmiHeader.biPlanes = 1;
    mt.SetFormat(reinterpret_cast<const BYTE*>(&vih), sizeof(vih));
    mt.SetSampleSize(16 * 8 * 4);
    return mt;
}

// The graph a filter joins: records events, fails the test on any other call.
using FakeGraph = kit_test::FakeGraph;

// Seeking and position answered by an upstream pin: only the duration tells one upstream
// from another.
class UpstreamSeeking : public CSourceSeeking {
public:
    UpstreamSeeking(LPUNKNOWN owner, CCritSec* lock, REFERENCE_TIME duration, HRESULT* phr)
        : CSourceSeeking(NAME("upstream seeking"), owner, phr, lock) {
        m_rtDuration = m_rtStop = duration;
    }
    HRESULT ChangeStart() override { return S_OK; }
    HRESULT ChangeStop() override { return S_OK; }
    HRESULT ChangeRate() override { return S_OK; }
};

class UpstreamPosition : public CSourcePosition {
public:
    UpstreamPosition(LPUNKNOWN owner, CCritSec* lock, REFERENCE_TIME duration, HRESULT* phr)
        : CSourcePosition(NAME("upstream position"), owner, phr, lock) {
        m_Duration = m_Stop = duration;
    }
    STDMETHODIMP CanSeekForward(LONG* can) override {
        *can = OATRUE;
        return S_OK;
    }
    STDMETHODIMP CanSeekBackward(LONG* can) override {
        *can = OATRUE;
        return S_OK;
    }
    HRESULT ChangeStart() override { return S_OK; }
    HRESULT ChangeStop() override { return S_OK; }
    HRESULT ChangeRate() override { return S_OK; }
};

class UpstreamPin : public CBaseOutputPin {
public:
    UpstreamPin(CBaseFilter* filter, CCritSec* lock, CMediaType type, REFERENCE_TIME duration)
        : CBaseOutputPin(NAME("upstream pin"), filter, lock, &t_ignoredStatus, MMR_WIDE("Up")),
          m_type(std::move(type)),
          m_seeking(GetOwner(), lock, duration, &t_ignoredStatus),
          m_position(GetOwner(), lock, duration, &t_ignoredStatus) {}
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IMediaSeeking))
            return m_seeking.NonDelegatingQueryInterface(riid, ppv);
        if (IsEqualIID(riid, IID_IMediaPosition))
            return m_position.NonDelegatingQueryInterface(riid, ppv);
        return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
    }
    HRESULT CheckMediaType(const CMediaType* pmt) override {
        return IsEqualGUID(*pmt->Type(), *m_type.Type()) ? S_OK : S_FALSE;
    }
    HRESULT GetMediaType(int position, CMediaType* pmt) override {
        if (position < 0)
            return E_INVALIDARG;
        if (position > 0)
            return VFW_S_NO_MORE_ITEMS;
        *pmt = m_type;
        return S_OK;
    }
    HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* request) override {
        ALLOCATOR_PROPERTIES want = *request;
        want.cBuffers = 2;
        want.cbBuffer = 64;
        ALLOCATOR_PROPERTIES got;
        return alloc->SetProperties(&want, &got);
    }
    // One sample of `bytes` stamped [start, start + 1) through the agreed allocator.
    HRESULT Push(const char* bytes, REFERENCE_TIME start) {
        IMediaSample* sample = nullptr;
        HRESULT hr = GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
        if (FAILED(hr))
            return hr;
        BYTE* data = nullptr;
        sample->GetPointer(&data);
        size_t n = std::char_traits<char>::length(bytes);
        std::memcpy(data, bytes, n);
        sample->SetActualDataLength(static_cast<LONG>(n));
        REFERENCE_TIME stop = start + 1;
        sample->SetTime(&start, &stop);
        hr = Deliver(sample);
        sample->Release();
        return hr;
    }

private:
    CMediaType m_type;
    UpstreamSeeking m_seeking;
    UpstreamPosition m_position;
};

// A filter with one pin of the test's making, which it owns.
template <typename PinT>
class OnePinFilter : public CBaseFilter {
public:
    template <typename... Args>
    explicit OnePinFilter(Args&&... args)
        : CBaseFilter(NAME("one pin filter"), nullptr, &m_lock, GUID_NULL),
          pin(new PinT(this, &m_lock, std::forward<Args>(args)...)) {}
    ~OnePinFilter() override { delete pin; }
    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? pin : nullptr; }

    CCritSec m_lock;
    PinT* pin;
};

// Counts what arrives downstream of a filter's output pin.
class SinkPin : public CBaseInputPin {
public:
    SinkPin(CBaseFilter* filter, CCritSec* lock)
        : CBaseInputPin(NAME("sink pin"), filter, lock, &t_ignoredStatus, MMR_WIDE("Sink")) {}
    HRESULT CheckMediaType(const CMediaType* pmt) override {
        return IsEqualGUID(*pmt->Type(), MEDIATYPE_Video) ? S_OK : S_FALSE;
    }
    ~SinkPin() override { ReleaseHeld(); }
    // Counts the sample and its start time; keeps it while `hold` is set, as a renderer keeps
    // the frame it shows.
    STDMETHODIMP Receive(IMediaSample* sample) override {
        HRESULT hr = CBaseInputPin::Receive(sample);
        if (hr != S_OK)
            return hr;
        REFERENCE_TIME start = -1;
        REFERENCE_TIME stop = -1;
        sample->GetTime(&start, &stop);
        std::lock_guard<std::mutex> lock(m_mutex);
        ++samples;
        m_starts.push_back(start);
        if (hold) {
            sample->AddRef();
            m_held.push_back(sample);
        }
        m_cond.notify_all();
        return S_OK;
    }
    // Waits (bounded) for n samples in all; false when they did not come.
    bool WaitForSamples(size_t n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::seconds(10),
                               [&] { return m_starts.size() >= n; });
    }
    std::vector<REFERENCE_TIME> Starts() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_starts;
    }
    void ClearStarts() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_starts.clear();
    }
    void ReleaseHeld() {
        std::vector<IMediaSample*> held;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            held.swap(m_held);
        }
        for (IMediaSample* sample : held)
            sample->Release();
    }
    STDMETHODIMP EndOfStream() override {
        ++endOfStreams;
        return S_OK;
    }
    STDMETHODIMP BeginFlush() override {
        ++beginFlushes;
        return CBaseInputPin::BeginFlush();
    }
    STDMETHODIMP EndFlush() override {
        ++endFlushes;
        return CBaseInputPin::EndFlush();
    }
    std::atomic<int> samples{0};
    std::atomic<int> endOfStreams{0};
    std::atomic<int> beginFlushes{0};
    std::atomic<int> endFlushes{0};
    std::atomic<bool> hold{false};

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<REFERENCE_TIME> m_starts;  // guarded by m_mutex
    std::vector<IMediaSample*> m_held;     // guarded by m_mutex; one reference each
};

using UpstreamFilter = OnePinFilter<UpstreamPin>;
using SinkFilter = OnePinFilter<SinkPin>;

// Every kit object a test makes is gone by its end.
class ContractTest : public ::testing::Test {
protected:
    void SetUp() override { m_baseline = CBaseObject::ObjectsActive(); }
    void TearDown() override { EXPECT_EQ(CBaseObject::ObjectsActive(), m_baseline); }

private:
    LONG m_baseline = 0;
};

}  // namespace contract
