// The input pin's streaming checks, media type changes carried on samples, and the
// allocator following the filters' state (a decommit frees a thread blocked in GetBuffer).
#include <atomic>
#include <thread>

#include "tests/baseclasses_core/graph_fixture.h"

namespace kit_test {
namespace {

// A sample seen only through IMediaSample (no IMediaSample2), as some upstream filters hand
// them out; forwards to a CMediaSample.
class PlainSample : public IMediaSample {
public:
    explicit PlainSample(IMediaSample* inner) : m_inner(inner) {}
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IMediaSample) || IsEqualIID(riid, IID_IUnknown)) {
            *ppv = static_cast<IMediaSample*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP GetPointer(BYTE** p) override { return m_inner->GetPointer(p); }
    STDMETHODIMP_(LONG) GetSize() override { return m_inner->GetSize(); }
    STDMETHODIMP GetTime(REFERENCE_TIME* a, REFERENCE_TIME* b) override {
        return m_inner->GetTime(a, b);
    }
    STDMETHODIMP SetTime(REFERENCE_TIME* a, REFERENCE_TIME* b) override {
        return m_inner->SetTime(a, b);
    }
    STDMETHODIMP IsSyncPoint() override { return m_inner->IsSyncPoint(); }
    STDMETHODIMP SetSyncPoint(BOOL b) override { return m_inner->SetSyncPoint(b); }
    STDMETHODIMP IsPreroll() override { return m_inner->IsPreroll(); }
    STDMETHODIMP SetPreroll(BOOL b) override { return m_inner->SetPreroll(b); }
    STDMETHODIMP_(LONG) GetActualDataLength() override { return m_inner->GetActualDataLength(); }
    STDMETHODIMP SetActualDataLength(LONG n) override { return m_inner->SetActualDataLength(n); }
    STDMETHODIMP GetMediaType(AM_MEDIA_TYPE** t) override { return m_inner->GetMediaType(t); }
    STDMETHODIMP SetMediaType(AM_MEDIA_TYPE* t) override { return m_inner->SetMediaType(t); }
    STDMETHODIMP IsDiscontinuity() override { return m_inner->IsDiscontinuity(); }
    STDMETHODIMP SetDiscontinuity(BOOL b) override { return m_inner->SetDiscontinuity(b); }
    STDMETHODIMP GetMediaTime(LONGLONG* a, LONGLONG* b) override {
        return m_inner->GetMediaTime(a, b);
    }
    STDMETHODIMP SetMediaTime(LONGLONG* a, LONGLONG* b) override {
        return m_inner->SetMediaTime(a, b);
    }

private:
    IMediaSample* m_inner;
};

// Output A/B connected to an input that takes B and C, both filters in the graph.
class Streaming : public KitTest {
protected:
    void SetUp() override {
        KitTest::SetUp();
        up = new PinFilter;
        down = new PinFilter;
        up->AddRef();
        down->AddRef();
        out = up->AddPin<OfferingOutputPin>(
            std::vector<CMediaType>{VideoType(TypeA()), VideoType(TypeB())}, 4, 2);
        in = down->AddPin<RecordingInputPin>(std::vector<GUID>{TypeB(), TypeC()});
        ASSERT_EQ(down->JoinFilterGraph(&graph, MMR_WIDE("sink")), S_OK);
        ASSERT_EQ(out->Connect(in, nullptr), S_OK);
    }
    void TearDown() override {
        up->Stop();
        down->Stop();
        out->Disconnect();
        in->Disconnect();
        up->Release();
        down->Release();
        KitTest::TearDown();
    }
    void PauseBoth() {
        ASSERT_EQ(down->Pause(), S_OK);
        ASSERT_EQ(up->Pause(), S_OK);
    }
    // A delivery buffer holding "data".
    IMediaSample* Buffer(const char* data = "abcd") {
        IMediaSample* s = nullptr;
        EXPECT_EQ(out->GetDeliveryBuffer(&s, nullptr, nullptr, 0), S_OK);
        if (s == nullptr)
            return nullptr;
        BYTE* p = nullptr;
        s->GetPointer(&p);
        std::memcpy(p, data, 4);
        s->SetActualDataLength(4);
        return s;
    }

    FakeGraph graph;
    PinFilter* up = nullptr;
    PinFilter* down = nullptr;
    OfferingOutputPin* out = nullptr;
    RecordingInputPin* in = nullptr;
};

TEST_F(Streaming, ReceiveChecksStateAndFlushing) {
    // Stopped: the allocator is not committed and the input refuses samples.
    IMediaSample* none = nullptr;
    EXPECT_EQ(out->GetDeliveryBuffer(&none, nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);
    PauseBoth();
    IMediaSample* s = Buffer();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(down->Stop(), S_OK);
    EXPECT_EQ(out->Deliver(s), VFW_E_WRONG_STATE);
    s->Release();
    ASSERT_EQ(up->Stop(), S_OK);

    PauseBoth();
    s = Buffer();
    ASSERT_EQ(in->BeginFlush(), S_OK);
    EXPECT_EQ(out->Deliver(s), S_FALSE);  // dropped while flushing
    ASSERT_EQ(in->EndFlush(), S_OK);
    EXPECT_EQ(out->Deliver(s), S_OK);
    s->Release();

    EXPECT_EQ(in->Calls(), (std::vector<std::string>{"BeginFlush", "EndFlush", "Receive abcd"}));
}

TEST_F(Streaming, TypeChangeOnASampleIsCheckedBeforeItIsTaken) {
    struct Case {
        const char* name;
        GUID subtype;
        bool plain;  // sample seen without IMediaSample2
        HRESULT expected;
    } cases[] = {
        {"accepted, IMediaSample2", TypeC(), false, S_OK},
        {"accepted, IMediaSample only", TypeC(), true, S_OK},
        {"refused, IMediaSample2", TypeA(), false, VFW_E_INVALIDMEDIATYPE},
        {"refused, IMediaSample only", TypeA(), true, VFW_E_INVALIDMEDIATYPE},
    };
    for (const Case& c : cases) {
        PauseBoth();
        IMediaSample* s = Buffer();
        ASSERT_NE(s, nullptr);
        CMediaType type = VideoType(c.subtype);
        s->SetMediaType(&type);
        PlainSample plain(s);
        IMediaSample* delivered = c.plain ? static_cast<IMediaSample*>(&plain) : s;
        const size_t callsBefore = in->Calls().size();
        const size_t eventsBefore = graph.Events().size();

        EXPECT_EQ(out->Deliver(delivered), c.expected) << c.name;
        auto calls = in->Calls();
        auto events = graph.Events();
        if (c.expected == S_OK) {
            ASSERT_EQ(calls.size(), callsBefore + 1) << c.name;
            EXPECT_EQ(calls.back(), "Receive abcd") << c.name;
            EXPECT_EQ(events.size(), eventsBefore) << c.name;
        } else {
            // The stream cannot go on: end of stream, an abort to the graph, and every later
            // sample refused until the pin is stopped.
            ASSERT_EQ(calls.size(), callsBefore + 1) << c.name;
            EXPECT_EQ(calls.back(), "EndOfStream") << c.name;
            ASSERT_EQ(events.size(), eventsBefore + 1) << c.name;
            EXPECT_EQ(events.back().code, EC_ERRORABORT) << c.name;
            s->SetMediaType(nullptr);
            EXPECT_EQ(out->Deliver(s), VFW_E_RUNTIME_ERROR) << c.name;
        }
        s->Release();
        up->Stop();
        down->Stop();
    }
    // After the stop the error is gone.
    PauseBoth();
    IMediaSample* s = Buffer("wxyz");
    EXPECT_EQ(out->Deliver(s), S_OK);
    s->Release();
}

TEST_F(Streaming, StoppingTheInputReleasesAnUpstreamThreadWaitingForABuffer) {
    PauseBoth();
    IMediaSample* first = Buffer();
    IMediaSample* second = Buffer();
    ASSERT_NE(second, nullptr);

    std::atomic<HRESULT> result{E_PENDING};
    std::thread upstream([&] {
        IMediaSample* s = nullptr;
        result = out->GetDeliveryBuffer(&s, nullptr, nullptr, 0);
        if (s != nullptr)
            s->Release();
    });
    auto* allocator = static_cast<CBaseAllocator*>(in->Allocator());
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (allocator->WaitingCount() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    ASSERT_EQ(allocator->WaitingCount(), 1);
    EXPECT_EQ(result.load(), E_PENDING);

    ASSERT_EQ(down->Stop(), S_OK);  // the input pin decommits the shared allocator
    upstream.join();
    EXPECT_EQ(result.load(), VFW_E_NOT_COMMITTED);
    first->Release();
    second->Release();
}

TEST_F(Streaming, ReceiveMultipleStopsAtTheFirstRefusal) {
    PauseBoth();
    IMediaSample* samples[2] = {Buffer("1111"), Buffer("2222")};
    LONG done = -1;
    EXPECT_EQ(in->ReceiveMultiple(samples, 2, &done), S_OK);
    EXPECT_EQ(done, 2);
    ASSERT_EQ(in->BeginFlush(), S_OK);
    EXPECT_EQ(in->ReceiveMultiple(samples, 2, &done), S_FALSE);
    EXPECT_EQ(done, 0);
    in->EndFlush();
    samples[0]->Release();
    samples[1]->Release();
    EXPECT_EQ(in->ReceiveCanBlock(), S_OK);  // nothing downstream of a sink
}

TEST_F(Streaming, DeliveriesWhileThePinsDisconnectSeeAPeerOrNone) {
    // A streaming thread delivers the stream's control calls while the control thread takes
    // the connection down and up again: each delivery goes to the peer or reports that there
    // is none, never to a peer that went between its check and its call.
    std::atomic<bool> stop{false};
    std::atomic<int> delivered{0};
    std::thread streaming([&] {
        while (!stop.load()) {
            const HRESULT results[] = {out->DeliverEndOfStream(), out->DeliverBeginFlush(),
                                       out->DeliverEndFlush(), out->DeliverNewSegment(0, 10, 1.0)};
            for (HRESULT hr : results) {
                if (hr != VFW_E_NOT_CONNECTED)
                    delivered.fetch_add(1);
            }
        }
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (int i = 0; i < 200 || (delivered.load() < 100 && std::chrono::steady_clock::now() < until);
         ++i) {
        ASSERT_EQ(out->Disconnect(), S_OK);
        ASSERT_EQ(in->Disconnect(), S_OK);
        ASSERT_EQ(out->Connect(in, nullptr), S_OK);
    }
    stop.store(true);
    streaming.join();
    EXPECT_GT(delivered.load(), 0);
}

}  // namespace
}  // namespace kit_test
