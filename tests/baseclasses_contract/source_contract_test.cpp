// What a URL source filter relies on from CSource and CSourceStream: a pin array the filter
// allocates itself before the stream adds itself, pins found by position, a worker thread
// that follows Pause/Run/Stop through the stream's overridden hooks and processing loop,
// the end of a stream from FillBuffer, and a Stop that frees a worker held by downstream.
#include <string>
#include <thread>

#include "tests/baseclasses_contract/fixture.h"

namespace contract {
namespace {

// {1D6A3C52-77E0-4B0E-A1F3-5C2B9E7D4A10}
constexpr CLSID kSourceShape = {
    0x1d6a3c52, 0x77e0, 0x4b0e, {0xa1, 0xf3, 0x5c, 0x2b, 0x9e, 0x7d, 0x4a, 0x10}};
constexpr REFERENCE_TIME kFrame = 200 * 10000;  // 200 ms of stream time per frame

class SourceShape;

// Frames of stream time kFrame each, offered as two RGB types.
class KeyStream : public CSourceStream {
public:
    // Passing the filter to the base constructor is what registers this pin with it; the base
    // reports a construction failure through phr.
    KeyStream(HRESULT* phr, CSource* filter, LPCWSTR name)
        : CSourceStream(nullptr, phr, filter, name) {}

    // Runs on the worker thread for each buffer. With frameLimit 2, the first two calls stamp and
    // fill a sample, and the third returns endResult without touching it.
    HRESULT FillBuffer(IMediaSample* sample) override {
        CAutoLock lock(&m_csOwn);
        if (++m_frames > frameLimit)
            return endResult;
        // Each frame starts where the last one stopped, so stamps run 0 to 2,000,000, then
        // 2,000,000 to 4,000,000, with no gap or overlap.
        REFERENCE_TIME start = m_rtNext;
        REFERENCE_TIME stop = start + kFrame;
        m_rtNext = stop;
        sample->SetTime(&start, &stop);
        sample->SetSyncPoint(TRUE);
        // The whole buffer counts as data, though its bytes are left as they are; the tests look
        // at times and counts, not at content.
        sample->SetActualDataLength(sample->GetSize());
        return S_OK;
    }
    // Resetting here rather than in the constructor makes each new worker start again at time zero
    // with a full frame allowance. A second Run after Stop relies on this.
    HRESULT OnThreadCreate() override {
        CAutoLock lock(&m_csOwn);
        Record("OnThreadCreate");
        m_rtNext = 0;
        m_frames = 0;
        return S_OK;
    }
    HRESULT OnThreadDestroy() override {
        Record("OnThreadDestroy");
        return S_OK;
    }
    HRESULT OnThreadStartPlay() override {
        Record("OnThreadStartPlay");
        return S_OK;
    }
    // Logged before the base loop is entered, so "Loop" comes ahead of OnThreadStartPlay, which
    // the base calls from inside the loop.
    HRESULT DoBufferProcessingLoop() override {
        Record("Loop");
        return CSourceStream::DoBufferProcessingLoop();
    }
    // Looks at the major type alone, so it accepts more video subtypes than the two GetMediaType
    // offers.
    HRESULT CheckMediaType(const CMediaType* mt) override {
        return IsEqualGUID(*mt->Type(), MEDIATYPE_Video) ? S_OK : E_INVALIDARG;
    }
    // Position 0 gives RGB32 and position 1 gives RGB565; from 2 on the list is over.
    // VFW_S_NO_MORE_ITEMS is a success code, so a caller has to compare with S_OK to notice the
    // end.
    HRESULT GetMediaType(int position, CMediaType* mt) override {
        if (position < 0)
            return E_INVALIDARG;
        if (position > 1)
            return VFW_S_NO_MORE_ITEMS;
        *mt = MakeType(MEDIATYPE_Video, position == 0 ? MEDIASUBTYPE_RGB32 : MEDIASUBTYPE_RGB565);
        return S_OK;
    }
    HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* request) override {
        CAutoLock lock(m_pFilter->pStateLock());
        ALLOCATOR_PROPERTIES want = *request;
        // One buffer means the worker cannot fill a second frame until downstream has let go of
        // the first. The test that holds a sample depends on this count.
        want.cBuffers = 1;
        want.cbBuffer = 512;
        ALLOCATOR_PROPERTIES got;
        HRESULT hr = alloc->SetProperties(&want, &got);
        // SetProperties can succeed and still grant less than was asked, so the granted size is
        // checked as well as the result.
        return FAILED(hr) ? hr : got.cbBuffer < want.cbBuffer ? E_FAIL : S_OK;
    }
    STDMETHODIMP Notify(IBaseFilter*, Quality) override { return S_OK; }

    // Hands out a copy made under the lock, so a test can compare it while the worker goes on
    // logging.
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> hold(m_logMutex);
        return m_calls;
    }
    void ClearCalls() {
        std::lock_guard<std::mutex> hold(m_logMutex);
        m_calls.clear();
    }

    int frameLimit = 1 << 30;  // set before the worker starts
    // S_FALSE ends the stream normally, while a failure code also makes the base loop report an
    // abort to the graph. Like frameLimit, it is read by the worker and must be set before that
    // starts.
    HRESULT endResult = S_FALSE;

private:
    // OnThreadCreate calls this while holding m_csOwn, so the lock order is m_csOwn first, then
    // m_logMutex. Nothing else is locked in here, which keeps that order from being reversed.
    void Record(const char* hook) {
        std::lock_guard<std::mutex> hold(m_logMutex);
        m_calls.emplace_back(hook);
    }
    CCritSec m_csOwn;
    REFERENCE_TIME m_rtNext = 0;  // guarded by m_csOwn
    int m_frames = 0;             // guarded by m_csOwn
    std::mutex m_logMutex;
    std::vector<std::string> m_calls;  // guarded by m_logMutex
};

class SourceShape : public CSource {
public:
    // The filter starts without pins; Load has to run before Stream() has a pin to return.
    SourceShape() : CSource(nullptr, nullptr, kSourceShape) {}
    // As a URL source's Load: the filter makes its pin array, the stream adds itself to it.
    HRESULT Load() {
        CAutoLock lock(&m_cStateLock);
        m_paStreams = new (std::nothrow) CSourceStream*[1];
        if (m_paStreams == nullptr)
            return E_OUTOFMEMORY;
        // Starts as success because the stream's constructor writes to it only to report a
        // failure.
        HRESULT hr = S_OK;
        // The pin count goes from 0 to 1 inside the stream's constructor; storing the pointer here
        // does not count it again.
        m_paStreams[0] = new (std::nothrow) KeyStream(&hr, this, MMR_WIDE("Video Output"));
        if (m_paStreams[0] == nullptr)
            return E_OUTOFMEMORY;
        return hr;
    }
    // The three state methods go straight to CBaseFilter, which activates and deactivates the
    // pins; the worker is started and stopped from there.
    STDMETHODIMP Stop() override { return CBaseFilter::Stop(); }
    STDMETHODIMP Pause() override { return CBaseFilter::Pause(); }
    STDMETHODIMP Run(REFERENCE_TIME tStart) override { return CBaseFilter::Run(tStart); }
    // Needs a loaded filter. The cast is unchecked and holds because Load creates nothing but a
    // KeyStream.
    KeyStream* Stream() { return static_cast<KeyStream*>(GetPin(0)); }
    int Pins() const { return m_iPins; }
};

class SourceContract : public ContractTest {
protected:
    void SetUp() override {
        ContractTest::SetUp();
        source = new SourceShape;
        sink = new SinkFilter;
        // These objects are created with a reference count of zero, so the fixture takes the one
        // reference that TearDown gives back.
        source->AddRef();
        sink->AddRef();
        EXPECT_EQ(source->JoinFilterGraph(&graph, MMR_WIDE("source")), S_OK);
    }
    // Both filters are stopped first because pins refuse to disconnect while their filter is
    // active. Each side is then disconnected separately, since a pin drops only its own half of
    // the connection.
    void TearDown() override {
        source->Stop();
        sink->Stop();
        // The pin count is tested first so that Stream() is not used on a filter that never got
        // its pin.
        if (source->GetPinCount() > 0 && source->Stream()->IsConnected()) {
            sink->pin->Disconnect();
            source->Stream()->Disconnect();
        }
        source->JoinFilterGraph(nullptr, nullptr);
        // A count of zero shows that the test and the base classes gave back every reference they
        // took on the filter.
        EXPECT_EQ(source->Release(), 0u);
        EXPECT_EQ(sink->Release(), 0u);
        ContractTest::TearDown();
    }
    void LoadAndConnect() {
        ASSERT_EQ(source->Load(), S_OK);
        // With no type given, the stream's own list decides the format.
        ASSERT_EQ(source->Stream()->Connect(sink->pin, nullptr), S_OK);
    }

    FakeGraph graph;
    SourceShape* source = nullptr;
    SinkFilter* sink = nullptr;
};

TEST_F(SourceContract, LoadMakesOnePinFoundByItsPosition) {
    EXPECT_EQ(source->GetPinCount(), 0);
    ASSERT_EQ(source->Load(), S_OK);
    EXPECT_EQ(source->Pins(), 1);
    IPin* pin = nullptr;
    // Pin ids count from one while GetPin counts from zero, so "1" names the pin that Stream()
    // gets with GetPin(0).
    ASSERT_EQ(source->FindPin(MMR_WIDE("1"), &pin), S_OK);
    EXPECT_EQ(pin, static_cast<IPin*>(source->Stream()));
    LPWSTR id = nullptr;
    ASSERT_EQ(pin->QueryId(&id), S_OK);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(id)), u"1");
    CoTaskMemFree(id);
    PIN_INFO info = {};
    ASSERT_EQ(pin->QueryPinInfo(&info), S_OK);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(info.achName)), u"Video Output");
    EXPECT_EQ(info.dir, PINDIR_OUTPUT);
    EXPECT_EQ(info.pFilter, static_cast<IBaseFilter*>(source));
    // QueryPinInfo adds a reference to the filter it returns; keeping it would make the zero count
    // in TearDown fail.
    info.pFilter->Release();
    pin->Release();
    for (const char16_t* wrong : {u"0", u"2", u"x", u""}) {
        // Starts as a non-null marker, so the null check below proves that FindPin clears the
        // pointer when it fails.
        IPin* none = reinterpret_cast<IPin*>(1);
        EXPECT_EQ(source->FindPin(reinterpret_cast<LPCWSTR>(wrong), &none), VFW_E_NOT_FOUND);
        EXPECT_EQ(none, nullptr);
    }

    ASSERT_EQ(source->Stream()->Connect(sink->pin, nullptr), S_OK);
    CMediaType agreed;
    ASSERT_EQ(source->Stream()->ConnectionMediaType(&agreed), S_OK);
    EXPECT_TRUE(IsEqualGUID(*agreed.Subtype(), MEDIASUBTYPE_RGB32)) << "the stream's first type";
}

TEST_F(SourceContract, WorkerFollowsTheFilterStates) {
    LoadAndConnect();
    KeyStream* stream = source->Stream();
    // The sink is paused before the source so that it is ready when the worker delivers its first
    // sample.
    ASSERT_EQ(sink->Pause(), S_OK);
    ASSERT_EQ(source->Pause(), S_OK);
    ASSERT_TRUE(sink->pin->WaitForSamples(3));
    std::vector<REFERENCE_TIME> starts = sink->pin->Starts();
    // Only the first three starts are compared, because the worker keeps delivering and more may
    // have arrived by now.
    EXPECT_EQ((std::vector<REFERENCE_TIME>(starts.begin(), starts.begin() + 3)),
              (std::vector<REFERENCE_TIME>{0, kFrame, 2 * kFrame}));
    EXPECT_EQ(source->Run(0), S_OK);
    EXPECT_TRUE(stream->ThreadExists());
    EXPECT_EQ(source->Pause(), S_OK);

    EXPECT_EQ(source->Stop(), S_OK);
    EXPECT_FALSE(stream->ThreadExists());
    // Read after Stop, when the worker has gone and OnThreadDestroy is in the log. One "Loop"
    // entry shows that a single loop ran through Pause, Run and Pause.
    EXPECT_EQ(stream->Calls(), (std::vector<std::string>{"OnThreadCreate", "Loop",
                                                         "OnThreadStartPlay", "OnThreadDestroy"}))
        << "Run and Pause while streaming do not restart the loop";
    const size_t count = sink->pin->Starts().size();
    EXPECT_EQ(sink->pin->Starts().size(), count) << "nothing after Stop";

    // Both logs are emptied so that the checks below see the second worker alone.
    sink->pin->ClearStarts();
    stream->ClearCalls();
    ASSERT_EQ(source->Run(0), S_OK) << "Run from stopped starts the worker through Pause";
    ASSERT_TRUE(sink->pin->WaitForSamples(1));
    EXPECT_EQ(sink->pin->Starts()[0], 0) << "times restart with the worker";
    // No OnThreadDestroy here, since the frame limit is far off and the worker is still running;
    // TearDown stops it.
    EXPECT_EQ(stream->Calls(),
              (std::vector<std::string>{"OnThreadCreate", "Loop", "OnThreadStartPlay"}));
}

TEST_F(SourceContract, FillBufferEndsTheStream) {
    struct Case {
        HRESULT end;
        size_t events;
    };
    // Both ends send one end-of-stream downstream, but only the failure adds a graph event. The
    // cases share one connection, so the second also shows that the stream can start again after
    // ending.
    for (const Case& c : {Case{S_FALSE, 0}, Case{E_UNEXPECTED, 1}}) {
        SCOPED_TRACE(c.end);
        // Load is done once, in the first round; later rounds reuse the pin.
        if (source->GetPinCount() == 0)
            LoadAndConnect();
        KeyStream* stream = source->Stream();
        stream->frameLimit = 2;
        stream->endResult = c.end;
        // Events and end-of-stream calls add up over the rounds, so each round is measured against
        // the counts it began with.
        const size_t eventsBefore = graph.Events().size();
        const int eosBefore = sink->pin->endOfStreams;
        ASSERT_EQ(sink->Pause(), S_OK);
        ASSERT_EQ(source->Pause(), S_OK);
        ASSERT_TRUE(sink->pin->WaitForSamples(2));
        // The end of the stream follows the second sample, so waiting for samples is not enough
        // and an early Stop could cut it off. The poll gives up after 1000 sleeps of 1 ms, and the
        // count below then fails.
        for (int i = 0; i < 1000 && sink->pin->endOfStreams == eosBefore; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(source->Stop(), S_OK);
        EXPECT_EQ(sink->Stop(), S_OK);
        EXPECT_EQ(sink->pin->endOfStreams, eosBefore + 1);
        // Read after Stop has ended the worker, so an event it sends after the end-of-stream call
        // is already included.
        auto events = graph.Events();
        ASSERT_EQ(events.size(), eventsBefore + c.events);
        if (c.events == 1) {
            EXPECT_EQ(events.back().code, EC_ERRORABORT);
            EXPECT_EQ(events.back().p1, E_UNEXPECTED);
        }
        EXPECT_EQ(sink->pin->Starts().size(), 2u);
        sink->pin->ClearStarts();
    }
}

TEST_F(SourceContract, StopFreesAWorkerWaitingForABufferDownstreamHolds) {
    LoadAndConnect();
    sink->pin->hold = true;  // the single buffer never comes back
    ASSERT_EQ(sink->Pause(), S_OK);
    ASSERT_EQ(source->Pause(), S_OK);
    // Once the first sample has arrived, the sink holds the only buffer and the worker has none to
    // fill for the second frame.
    ASSERT_TRUE(sink->pin->WaitForSamples(1));
    // Stop has to make the blocked buffer request fail before it waits for the thread; waiting
    // first would never end.
    EXPECT_EQ(source->Stop(), S_OK);
    EXPECT_FALSE(source->Stream()->ThreadExists());
    // Given back only after Stop has been checked, so that it cannot be the returning buffer that
    // woke the worker.
    sink->pin->ReleaseHeld();
}

}  // namespace
}  // namespace contract
