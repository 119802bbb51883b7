// A transform filter between a hand-made source and sink: its pins, samples through
// Transform, end of stream and flushes passing downstream, and the streaming refusals.
#include <atomic>
#include <cctype>
#include <thread>

#include "tests/baseclasses_core/graph_fixture.h"

namespace kit_test {
namespace {

// Takes type B, gives type C; upper-cases the bytes and drops a sample that says "drop".
class UpperCase : public CTransformFilter {
public:
    UpperCase() : CTransformFilter(NAME("upper case"), nullptr, GUID_NULL) {}

    HRESULT CheckInputType(const CMediaType* in) override {
        // Just the subtype is compared, so a type with another major type or format block but
        // subtype B would also pass.
        return IsEqualGUID(*in->Subtype(), TypeB()) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }
    HRESULT CheckTransform(const CMediaType*, const CMediaType* out) override {
        // The input type is ignored here because CheckInputType has already limited it to B, which
        // leaves the output side as the one open question.
        return IsEqualGUID(*out->Subtype(), TypeC()) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }
    HRESULT GetMediaType(int position, CMediaType* mt) override {
        // Position 0 gives type C and position 1 ends the list, so the output pin proposes a
        // single type.
        if (position > 0)
            return VFW_S_NO_MORE_ITEMS;
        *mt = VideoType(TypeC());
        return S_OK;
    }
    HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* request) override {
        // Starting from the caller's request keeps its alignment and prefix, while the count and
        // size are replaced. Transform copies byte for byte without checking the output size, so
        // 16 bytes must hold the longest text a test sends.
        ALLOCATOR_PROPERTIES want = *request;
        want.cBuffers = 2;
        want.cbBuffer = 16;
        ALLOCATOR_PROPERTIES got;
        return alloc->SetProperties(&want, &got);
    }
    HRESULT Transform(IMediaSample* in, IMediaSample* out) override {
        BYTE* src = nullptr;
        BYTE* dst = nullptr;
        in->GetPointer(&src);
        out->GetPointer(&dst);
        LONG n = in->GetActualDataLength();
        // S_FALSE tells the base class to drop the sample without delivering it. The length is
        // tested first so that memcmp does not read past a shorter sample; a longer text that
        // merely begins with "drop" is upper-cased like the rest.
        if (n == 4 && std::memcmp(src, "drop", 4) == 0)
            return S_FALSE;
        // BYTE is unsigned, so toupper gets a value from 0 to 255 and not a negative one, for
        // which it is undefined.
        for (LONG i = 0; i < n; ++i)
            dst[i] = static_cast<BYTE>(std::toupper(src[i]));
        // The output buffer can be larger than the text, so the length is set to n; for "abcd" the
        // receiver then sees 4 bytes and not the whole buffer.
        out->SetActualDataLength(n);
        return S_OK;
    }
    HRESULT StartStreaming() override {
        // Counted so that the tests can check that starts and stops come in pairs, and that a
        // pause without an input does not start streaming at all.
        ++starts;
        return S_OK;
    }
    HRESULT StopStreaming() override {
        ++stops;
        return S_OK;
    }

    bool EOSDelivered() const { return m_bEOSDelivered; }
    // The casts rely on index 0 being the input pin and index 1 the output pin. GetPin is virtual,
    // so a subclass that renumbers its pins has to replace this helper, as WithExtraPin does.
    CTransformInputPin* Input() { return static_cast<CTransformInputPin*>(GetPin(0)); }
    CTransformOutputPin* Output() { return static_cast<CTransformOutputPin*>(GetPin(1)); }

    int starts = 0;
    int stops = 0;
};

class Transform : public KitTest {
protected:
    // Builds the three filters but leaves them unconnected and stopped, so that each test can
    // choose which connections exist before it streams.
    void SetUp() override {
        KitTest::SetUp();
        source = new PinFilter;
        filter = new UpperCase;
        sink = new PinFilter;
        // Base class objects start with a count of zero. These references belong to the fixture
        // and keep the filters alive while connections come and go, until TearDown releases them.
        source->AddRef();
        filter->AddRef();
        sink->AddRef();
        out = source->AddPin<OfferingOutputPin>(std::vector<CMediaType>{VideoType(TypeB())}, 8);
        in = sink->AddPin<RecordingInputPin>(std::vector<GUID>{TypeC()});
        // The filter reports its events to the graph it has joined, and that is where the
        // dropped-sample test reads them.
        ASSERT_EQ(filter->JoinFilterGraph(&graph, MMR_WIDE("upper")), S_OK);
    }
    void TearDown() override {
        // Stopping comes first because a pin refuses to disconnect while its filter is active. The
        // releases come last, as the pins belong to the filters.
        StopAll();
        // Disconnect clears one end of a connection, so both ends of both connections are listed.
        // Results are ignored because some tests leave pins unconnected.
        for (IPin* pin : {static_cast<IPin*>(out), static_cast<IPin*>(filter->Input()),
                          static_cast<IPin*>(filter->Output()), static_cast<IPin*>(in)})
            pin->Disconnect();
        source->Release();
        filter->Release();
        sink->Release();
        KitTest::TearDown();
    }
    void ConnectAll() {
        // The input side has to be connected first, since the output has no type to offer until
        // then. A failed ASSERT leaves this helper but not the test that called it.
        ASSERT_EQ(out->Connect(filter->Input(), nullptr), S_OK);
        ASSERT_EQ(filter->Output()->Connect(in, nullptr), S_OK);
    }
    void PauseAll() {
        // Pausing runs from the sink up to the source, so each receiver is ready before anything
        // upstream can deliver to it.
        ASSERT_EQ(sink->Pause(), S_OK);
        ASSERT_EQ(filter->Pause(), S_OK);
        ASSERT_EQ(source->Pause(), S_OK);
    }
    void StopAll() {
        // Stopping runs the other way, source first, which cuts off new buffers before the filters
        // further down are stopped.
        source->Stop();
        filter->Stop();
        sink->Stop();
    }
    // Delivers `text` from the source, stamped start..start+10.
    HRESULT Send(const char* text, REFERENCE_TIME start = 0) {
        IMediaSample* s = nullptr;
        // This fails while the source is stopped, and the error goes straight back to the caller.
        // The threaded test depends on that to retry.
        HRESULT hr = out->GetDeliveryBuffer(&s, nullptr, nullptr, 0);
        if (FAILED(hr))
            return hr;
        BYTE* p = nullptr;
        s->GetPointer(&p);
        // The terminator is not copied, and the length set below is the text alone. The text must
        // fit the buffer of the source's allocator.
        std::memcpy(p, text, std::strlen(text));
        s->SetActualDataLength(static_cast<LONG>(std::strlen(text)));
        REFERENCE_TIME stop = start + 10;
        s->SetTime(&start, &stop);
        // Deliver hands the sample to the filter's input on this thread, so hr is the filter's own
        // answer, such as S_FALSE during a flush. The sample is released whatever that answer is,
        // or the allocator would run out of buffers.
        hr = out->Deliver(s);
        s->Release();
        return hr;
    }

    FakeGraph graph;
    PinFilter* source = nullptr;
    UpperCase* filter = nullptr;
    PinFilter* sink = nullptr;
    OfferingOutputPin* out = nullptr;
    RecordingInputPin* in = nullptr;
};

TEST_F(Transform, PinsAreNamedAndTheOutputWaitsForTheInput) {
    struct {
        CBasePin* pin;
        LPCWSTR name;
        LPCWSTR id;
    } pins[] = {{filter->Input(), MMR_WIDE("XForm In"), MMR_WIDE("In")},
                {filter->Output(), MMR_WIDE("XForm Out"), MMR_WIDE("Out")}};
    for (const auto& p : pins) {
        PIN_INFO info;
        ASSERT_EQ(p.pin->QueryPinInfo(&info), S_OK);
        // QueryPinInfo hands out a counted filter pointer, which has to be given back in each
        // round of the loop.
        info.pFilter->Release();
        EXPECT_EQ(MmrWStringView(info.achName), MmrWStringView(p.name));
        LPWSTR id = nullptr;
        ASSERT_EQ(p.pin->QueryId(&id), S_OK);
        EXPECT_EQ(MmrWStringView(id), MmrWStringView(p.id));
        CoTaskMemFree(id);
        IPin* found = nullptr;
        ASSERT_EQ(filter->FindPin(p.id, &found), S_OK);
        EXPECT_EQ(found, static_cast<IPin*>(p.pin));
        found->Release();
    }
    EXPECT_EQ(filter->GetPinCount(), 2);

    // Without an input type the output has nothing to offer and refuses to connect.
    IEnumMediaTypes* types = nullptr;
    ASSERT_EQ(filter->Output()->EnumMediaTypes(&types), S_OK);
    AM_MEDIA_TYPE* mt = nullptr;
    EXPECT_EQ(types->Next(1, &mt, nullptr), S_FALSE);
    types->Release();
    EXPECT_EQ(filter->Output()->Connect(in, nullptr), VFW_E_NO_ACCEPTABLE_TYPES);
    CMediaType typeC = VideoType(TypeC());
    // With a null type the pins search for one to share and find none; naming a complete type
    // skips that search, so the refusal carries a different code.
    EXPECT_EQ(filter->Output()->Connect(in, &typeC), E_UNEXPECTED);
    EXPECT_FALSE(in->IsConnected());

    ConnectAll();
    EXPECT_TRUE(IsEqualGUID(*in->CurrentMediaType().Subtype(), TypeC()));
}

// A transform with an extra input pin in front of its own two, as a filter with a second
// input numbers them; its output is handed out only while the input is connected.
class WithExtraPin : public UpperCase {
public:
    WithExtraPin() {
        HRESULT hr = S_OK;
        m_extra = new RecordingInputPin(this, &m_csFilter, &hr, std::vector<GUID>{TypeA()});
    }
    // This destructor runs before the base class's, so the filter that the extra pin points to
    // still exists while the pin is deleted.
    ~WithExtraPin() override { delete m_extra; }
    // The count has to agree with GetPin: index 2 yields a pin exactly when the count is 3.
    int GetPinCount() override { return Input()->IsConnected() ? 3 : 2; }
    CBasePin* GetPin(int n) override {
        // The qualified call reaches the base numbering. An unqualified GetPin(0) would come back
        // to this override and give the extra pin.
        CBasePin* input = UpperCase::GetPin(0);
        switch (n) {
            case 0:
                return m_extra;
            case 1:
                return input;
            case 2:
                return input->IsConnected() ? UpperCase::GetPin(1) : nullptr;
            default:
                return nullptr;
        }
    }
    // Hides the inherited Input, whose virtual GetPin(0) call would return m_extra here and cast
    // it to the wrong pin type.
    CTransformInputPin* Input() { return static_cast<CTransformInputPin*>(UpperCase::GetPin(0)); }

private:
    CBasePin* m_extra;
};

TEST_F(Transform, FindPinNamesTheTransformPinsWhereverTheyAre) {
    auto* odd = new WithExtraPin;
    odd->AddRef();
    IPin* pin = nullptr;
    ASSERT_EQ(odd->FindPin(MMR_WIDE("In"), &pin), S_OK);
    EXPECT_EQ(pin, static_cast<IPin*>(odd->Input()));
    pin->Release();
    EXPECT_EQ(odd->FindPin(MMR_WIDE("Out"), &pin), VFW_E_NOT_FOUND);  // not handed out yet
    ASSERT_EQ(out->Connect(odd->Input(), nullptr), S_OK);
    ASSERT_EQ(odd->FindPin(MMR_WIDE("Out"), &pin), S_OK);
    EXPECT_EQ(pin, static_cast<IPin*>(odd->GetPin(2)));
    pin->Release();
    ASSERT_EQ(odd->FindPin(MMR_WIDE("XForm Out"), &pin), S_OK);  // other ids are names
    EXPECT_EQ(pin, static_cast<IPin*>(odd->GetPin(2)));
    pin->Release();
    EXPECT_EQ(odd->FindPin(MMR_WIDE("Nothing"), &pin), VFW_E_NOT_FOUND);
    // Both ends are cleared before the last Release, so the fixture's source pin does not keep a
    // pointer to a pin of a destroyed filter.
    out->Disconnect();
    odd->Input()->Disconnect();
    odd->Release();
}

TEST_F(Transform, SeekingOnTheOutputIsPassedUpstream) {
    IMediaSeeking* seeking = nullptr;
    ASSERT_EQ(
        filter->Output()->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking)),
        S_OK);
    LONGLONG duration = 0;
    // The same interface pointer is used before and after connecting, so the changed answer shows
    // that the upstream pin is looked up at the time of the call.
    EXPECT_EQ(seeking->GetDuration(&duration), VFW_E_NOT_CONNECTED);
    ConnectAll();
    // Connected, but the source here has no seeking of its own.
    EXPECT_EQ(seeking->GetDuration(&duration), E_NOTIMPL);
    IPin* pin = nullptr;
    ASSERT_EQ(seeking->QueryInterface(IID_IPin, reinterpret_cast<void**>(&pin)), S_OK);
    EXPECT_EQ(pin, static_cast<IPin*>(filter->Output()));  // one identity with the pin
    pin->Release();
    seeking->Release();
}

TEST_F(Transform, SamplesAreTransformedAndDroppedOnesReportedOnce) {
    ConnectAll();
    PauseAll();
    EXPECT_EQ(filter->starts, 1);
    EXPECT_EQ(Send("abcd", 100), S_OK);
    // A dropped sample still returns S_OK, so the source goes on sending. The second drop is there
    // to show that just one event is raised for the two.
    EXPECT_EQ(Send("drop"), S_OK);
    EXPECT_EQ(Send("drop"), S_OK);
    EXPECT_EQ(Send("efgh", 200), S_OK);
    EXPECT_EQ(in->Calls(), (std::vector<std::string>{"Receive ABCD", "Receive EFGH"}));
    EXPECT_EQ(in->Starts(), (std::vector<REFERENCE_TIME>{100, 200}));

    auto events = graph.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, EC_QUALITY_CHANGE);

    StopAll();
    EXPECT_EQ(filter->stops, 1);
    EXPECT_EQ(filter->starts, 1);
}

TEST_F(Transform, EndOfStreamAndFlushPassDownstream) {
    ConnectAll();
    PauseAll();
    // The stream calls are made on the input pin directly, standing in for an upstream pin, while
    // the samples still come through Send.
    CTransformInputPin* input = filter->Input();
    EXPECT_EQ(Send("ab"), S_OK);
    ASSERT_EQ(input->EndOfStream(), S_OK);
    EXPECT_TRUE(filter->EOSDelivered());
    EXPECT_EQ(Send("cd"), VFW_E_SAMPLE_REJECTED_EOS);  // nothing after the end

    ASSERT_EQ(input->BeginFlush(), S_OK);
    EXPECT_EQ(Send("ef"), S_FALSE);  // dropped while flushing
    ASSERT_EQ(input->EndFlush(), S_OK);
    // Ending the flush also clears the end-of-stream mark; without that, "gh" below would be
    // refused just as "cd" was.
    EXPECT_FALSE(filter->EOSDelivered());
    ASSERT_EQ(input->NewSegment(0, 100, 1.0), S_OK);
    EXPECT_EQ(Send("gh"), S_OK);

    // A stop also ends the refusal: the next start takes samples again.
    ASSERT_EQ(input->EndOfStream(), S_OK);
    StopAll();
    PauseAll();
    EXPECT_EQ(Send("ij"), S_OK);

    EXPECT_EQ(in->Calls(),
              (std::vector<std::string>{"Receive AB", "EndOfStream", "BeginFlush", "EndFlush",
                                        "NewSegment", "Receive GH", "EndOfStream", "Receive IJ"}));
}

TEST_F(Transform, StopAndStartWhileAStreamingThreadDelivers) {
    ConnectAll();
    std::atomic<bool> done{false};
    std::thread upstream([&] {
        while (!done) {
            // Refused while stopped or decommitted; the thread just tries again.
            if (FAILED(Send("xy")))
                std::this_thread::yield();
        }
    });
    for (int round = 0; round < 20; ++round) {
        // Taken while everything is stopped, so call number before + 1 can only come from a sample
        // that passed after this round's restart.
        const size_t before = in->Calls().size();
        PauseAll();
        EXPECT_TRUE(in->WaitForCalls(before + 1)) << "round " << round;
        StopAll();
    }
    // The thread is still sending at this point. Comparing the count again after join shows that
    // no late sample slipped through once StopAll had returned.
    const size_t stopped = in->Calls().size();
    done = true;
    upstream.join();
    EXPECT_EQ(in->Calls().size(), stopped);  // nothing got through a stopped filter
    EXPECT_EQ(filter->starts, 20);
    EXPECT_EQ(filter->stops, 20);
}

TEST_F(Transform, StreamingNeedsBothConnectionsAndARunningFilter) {
    ASSERT_EQ(out->Connect(filter->Input(), nullptr), S_OK);
    CTransformInputPin* input = filter->Input();
    // Output not connected yet.
    EXPECT_EQ(input->EndOfStream(), VFW_E_NOT_CONNECTED);
    EXPECT_EQ(input->BeginFlush(), VFW_E_NOT_CONNECTED);
    EXPECT_EQ(input->EndFlush(), VFW_E_NOT_CONNECTED);
    ASSERT_EQ(filter->Output()->Connect(in, nullptr), S_OK);
    // Connected but stopped.
    EXPECT_EQ(input->EndOfStream(), VFW_E_WRONG_STATE);
    EXPECT_TRUE(in->Calls().empty());
}

TEST_F(Transform, PauseWithoutInputEndsTheStreamDownstreamOnce) {
    // The output cannot connect without an input type, so everything is connected first and the
    // input is then taken away again.
    ConnectAll();
    ASSERT_EQ(filter->Input()->Disconnect(), S_OK);
    ASSERT_EQ(out->Disconnect(), S_OK);
    ASSERT_EQ(sink->Pause(), S_OK);
    // With no input no data can come, so the filter itself sends the end of stream to keep the
    // sink from waiting. Running and pausing again must not repeat it, and StartStreaming is not
    // called.
    ASSERT_EQ(filter->Pause(), S_OK);
    ASSERT_EQ(filter->Run(0), S_OK);
    ASSERT_EQ(filter->Pause(), S_OK);
    EXPECT_EQ(in->Calls(), (std::vector<std::string>{"EndOfStream"}));
    EXPECT_EQ(filter->starts, 0);
}

}  // namespace
}  // namespace kit_test
