// Pin connection: type negotiation with and without a type, its refusals, disconnection,
// the pin and filter queries, pin enumeration and graph membership.
#include <functional>

#include "tests/baseclasses_core/graph_fixture.h"

namespace kit_test {
namespace {

// Upstream offers A then B; downstream takes `accepted`.
struct Wiring {
    // By default the input takes only B although A is offered first, so a connection has to get
    // past a refusal.
    explicit Wiring(std::vector<GUID> accepted = {TypeB()})
        : up(new PinFilter), down(new PinFilter) {
        out = up->AddPin<OfferingOutputPin>(
            std::vector<CMediaType>{VideoType(TypeA()), VideoType(TypeB())});
        in = down->AddPin<RecordingInputPin>(std::move(accepted));
    }
    // Each pin drops only its own half, so both are disconnected. Disconnect is refused while a
    // filter is active, so a test that pauses one must stop it before this runs; on unconnected
    // pins the calls do nothing.
    ~Wiring() {
        out->Disconnect();
        in->Disconnect();
    }
    // The references keep the filters alive; the raw pin pointers below are valid only as long as
    // their filters are.
    Ref<PinFilter> up;
    Ref<PinFilter> down;
    OfferingOutputPin* out;
    RecordingInputPin* in;
};

class Connection : public KitTest {};

TEST_F(Connection, WithoutTypeTakesTheFirstTypeBothAccept) {
    Wiring w;
    // A is tried first and refused by the input, then B is accepted, as the subtype check below
    // shows.
    ASSERT_EQ(w.out->Connect(w.in, nullptr), S_OK);

    IPin* peer = nullptr;
    ASSERT_EQ(w.out->ConnectedTo(&peer), S_OK);
    EXPECT_EQ(peer, static_cast<IPin*>(w.in));
    // ConnectedTo returns the peer with a reference added for the caller.
    peer->Release();
    EXPECT_TRUE(IsEqualGUID(*w.out->CurrentMediaType().Subtype(), TypeB()));
    AM_MEDIA_TYPE mt;
    ASSERT_EQ(w.in->ConnectionMediaType(&mt), S_OK);
    EXPECT_TRUE(*reinterpret_cast<CMediaType*>(&mt) == w.out->CurrentMediaType());
    // ConnectionMediaType fills the caller's struct with a copy whose format block is allocated
    // separately and has to be freed.
    FreeMediaType(mt);

    // The input pin's allocator was offered first and taken, sized by the output pin.
    ASSERT_NE(w.out->Allocator(), nullptr);
    EXPECT_EQ(w.out->Allocator(), w.in->Allocator());
    ALLOCATOR_PROPERTIES props;
    ASSERT_EQ(w.out->Allocator()->GetProperties(&props), S_OK);
    EXPECT_EQ(props.cBuffers, 2);
    EXPECT_EQ(props.cbBuffer, 64);

    EXPECT_EQ(w.out->Disconnect(), S_OK);
    // Disconnecting the output does not reset the input; the input's S_OK here shows that it still
    // held its half.
    EXPECT_EQ(w.in->Disconnect(), S_OK);
    EXPECT_FALSE(w.out->IsConnected());
    EXPECT_EQ(w.out->Allocator(), nullptr);
    // S_FALSE is a success code, so a repeated Disconnect does not count as a failure.
    EXPECT_EQ(w.in->Disconnect(), S_FALSE);  // nothing left to break
}

TEST_F(Connection, WithATypeUsesOnlyMatchingTypes) {
    struct Case {
        const char* name;
        CMediaType type;
        HRESULT expected;
    } cases[] = {
        {"full type the input takes", VideoType(TypeB()), S_OK},
        {"full type the input refuses", VideoType(TypeA()), VFW_E_TYPE_NOT_ACCEPTED},
        {"major type only", CMediaType(&MEDIATYPE_Video), S_OK},
        {"partial type nobody offers", CMediaType(&MEDIATYPE_Audio), VFW_E_NO_ACCEPTABLE_TYPES},
    };
    // A full type is the only one tried, so a refusal comes back as VFW_E_TYPE_NOT_ACCEPTED. A
    // partial type filters the offered list: video lets A and B through and B is taken, while
    // audio matches neither.
    for (Case& c : cases) {
        // Fresh pins for each case, so that a connection made in one cannot affect the next.
        Wiring w;
        EXPECT_EQ(w.out->Connect(w.in, &c.type), c.expected) << c.name;
        // Comparing with FALSE turns the BOOL into a bool before it is matched with the expected
        // outcome.
        EXPECT_EQ(w.out->IsConnected() != FALSE, c.expected == S_OK) << c.name;
        EXPECT_EQ(w.in->IsConnected() != FALSE, c.expected == S_OK) << c.name;
        if (c.expected == S_OK) {
            EXPECT_TRUE(IsEqualGUID(*w.in->CurrentMediaType().Subtype(), TypeB())) << c.name;
        }
    }
}

TEST_F(Connection, RefusalsLeaveBothPinsUnconnected) {
    struct Case {
        const char* name;
        GUID accepted;  // what the input pin takes; the output offers A and B
        std::function<HRESULT(Wiring&)> attempt;
        HRESULT expected;
    } cases[] = {
        {"no common type", TypeC(), [](Wiring& w) { return w.out->Connect(w.in, nullptr); },
         VFW_E_NO_ACCEPTABLE_TYPES},
        {"same direction", TypeB(),
         [](Wiring& w) {
             // The second output pin sits on the downstream filter, so the direction is the only
             // thing wrong with the pairing.
             auto* other =
                 w.down->AddPin<OfferingOutputPin>(std::vector<CMediaType>{VideoType(TypeC())});
             return w.out->Connect(other, nullptr);
         },
         VFW_E_INVALID_DIRECTION},
        {"upstream filter not stopped", TypeB(),
         [](Wiring& w) {
             w.up->Pause();
             return w.out->Connect(w.in, nullptr);
         },
         VFW_E_NOT_STOPPED},
        {"downstream filter not stopped", TypeB(),
         [](Wiring& w) {
             w.down->Pause();
             // A full type goes straight to the input pin, whose own refusal is what Connect
             // returns; the upstream filter is stopped and has no objection.
             CMediaType type = VideoType(TypeB());
             return w.out->Connect(w.in, &type);
         },
         VFW_E_NOT_STOPPED},
    };
    for (Case& c : cases) {
        Wiring w({c.accepted});
        EXPECT_EQ(c.attempt(w), c.expected) << c.name;
        EXPECT_FALSE(w.out->IsConnected()) << c.name;
        EXPECT_FALSE(w.in->IsConnected()) << c.name;
        // A failed attempt must not leave an allocator behind on the output pin either.
        EXPECT_EQ(w.out->Allocator(), nullptr) << c.name;
        // Two cases leave a filter paused; both are stopped here because the pins are disconnected
        // when w goes out of scope.
        w.up->Stop();
        w.down->Stop();
    }
}

TEST_F(Connection, AlreadyConnectedPinsRefuseASecondPeer) {
    Wiring w;
    ASSERT_EQ(w.out->Connect(w.in, nullptr), S_OK);
    auto* second = w.up->AddPin<OfferingOutputPin>(std::vector<CMediaType>{VideoType(TypeB())});
    CMediaType type = VideoType(TypeB());
    // The refusal is checked from three sides: the connected output trying again, the connected
    // input being offered a new peer directly, and a free output trying to reach the taken input.
    EXPECT_EQ(w.out->Connect(w.in, nullptr), VFW_E_ALREADY_CONNECTED);
    EXPECT_EQ(w.in->ReceiveConnection(second, &type), VFW_E_ALREADY_CONNECTED);
    EXPECT_EQ(second->Connect(w.in, &type), VFW_E_ALREADY_CONNECTED);
    // The free pin had started to connect when its peer refused, and must end up unconnected.
    EXPECT_FALSE(second->IsConnected());

    // Disconnecting needs a stopped filter.
    w.down->Pause();
    EXPECT_EQ(w.in->Disconnect(), VFW_E_NOT_STOPPED);
    // Stopped again so that the disconnection at the end of the scope is accepted.
    w.down->Stop();
    EXPECT_EQ(w.up->Stop(), S_OK);
}

TEST_F(Connection, PinQueries) {
    Wiring w;
    PIN_INFO info;
    ASSERT_EQ(w.in->QueryPinInfo(&info), S_OK);
    EXPECT_EQ(info.pFilter, static_cast<IBaseFilter*>(w.down.get()));
    EXPECT_EQ(MmrWStringView(info.achName), MMR_WIDE("In"));
    EXPECT_EQ(info.dir, PINDIR_INPUT);
    // The filter in the pin info comes with a reference that the caller has to release.
    info.pFilter->Release();

    LPWSTR id = nullptr;
    ASSERT_EQ(w.out->QueryId(&id), S_OK);
    EXPECT_EQ(MmrWStringView(id), MMR_WIDE("Out"));
    CoTaskMemFree(id);

    CMediaType accepted = VideoType(TypeB());
    CMediaType refused = VideoType(TypeA());
    EXPECT_EQ(w.in->QueryAccept(&accepted), S_OK);
    // A refused type gives S_FALSE, which passes SUCCEEDED, so callers have to compare with S_OK.
    EXPECT_EQ(w.in->QueryAccept(&refused), S_FALSE);

    AM_MEDIA_TYPE mt;
    EXPECT_EQ(w.in->ConnectionMediaType(&mt), VFW_E_NOT_CONNECTED);

    IEnumMediaTypes* types = nullptr;
    ASSERT_EQ(w.out->EnumMediaTypes(&types), S_OK);
    AM_MEDIA_TYPE* got[3] = {};
    ULONG fetched = 0;
    // Three types are asked for and two exist, so the call fills two, reports S_FALSE and leaves
    // the third slot null.
    EXPECT_EQ(types->Next(3, got, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 2u);
    EXPECT_TRUE(IsEqualGUID(got[0]->subtype, TypeA()));
    EXPECT_TRUE(IsEqualGUID(got[1]->subtype, TypeB()));
    EXPECT_EQ(got[1]->cbFormat, sizeof(VIDEOINFOHEADER));
    // Each type from the enumerator is a separate allocation, and DeleteMediaType frees the struct
    // along with its format block.
    DeleteMediaType(got[0]);
    DeleteMediaType(got[1]);
    types->Release();
}

TEST_F(Connection, EnumPinsNoticesPinChangesAndFindPinUsesNames) {
    Wiring w;
    IEnumPins* pins = nullptr;
    ASSERT_EQ(w.down->EnumPins(&pins), S_OK);
    IPin* pin = nullptr;
    ULONG fetched = 0;
    ASSERT_EQ(pins->Next(1, &pin, &fetched), S_OK);
    EXPECT_EQ(pin, static_cast<IPin*>(w.in));
    pin->Release();
    // The filter has a single pin at this point, so the enumerator is at its end.
    EXPECT_EQ(pins->Next(1, &pin, &fetched), S_FALSE);

    w.down->AddPin<RecordingInputPin>(std::vector<GUID>{TypeA()});
    // Adding a pin makes the existing enumerator stale; it reports that instead of returning the
    // new pin.
    EXPECT_EQ(pins->Next(1, &pin, &fetched), VFW_E_ENUM_OUT_OF_SYNC);
    // Reset brings the enumerator up to date with the changed pin list and back to the start.
    // Skipping the first pin and fetching another proves that the new one is seen.
    ASSERT_EQ(pins->Reset(), S_OK);
    EXPECT_EQ(pins->Skip(1), S_OK);
    ASSERT_EQ(pins->Next(1, &pin, &fetched), S_OK);
    pin->Release();
    pins->Release();

    ASSERT_EQ(w.up->FindPin(MMR_WIDE("Out"), &pin), S_OK);
    EXPECT_EQ(pin, static_cast<IPin*>(w.out));
    pin->Release();
    EXPECT_EQ(w.up->FindPin(MMR_WIDE("In"), &pin), VFW_E_NOT_FOUND);
    // pin still held the address from the successful lookup, so null here shows that a failed
    // lookup clears it.
    EXPECT_EQ(pin, nullptr);
}

// A clock whose time the test sets.
class FakeClock : public IReferenceClock {
public:
    STDMETHODIMP QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The count is only recorded and nothing is deleted at zero, so the clock can live on the
    // stack and the test can read how many references the filter holds.
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
    STDMETHODIMP GetTime(REFERENCE_TIME* t) override {
        *t = now;
        return S_OK;
    }
    // Timed notifications are not supported; the test only reads the time.
    STDMETHODIMP AdviseTime(REFERENCE_TIME, REFERENCE_TIME, HEVENT, DWORD_PTR*) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP AdvisePeriodic(REFERENCE_TIME, REFERENCE_TIME, HSEMAPHORE, DWORD_PTR*) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP Unadvise(DWORD_PTR) override { return E_NOTIMPL; }
    ULONG refs = 0;
    REFERENCE_TIME now = 0;
};

TEST_F(Connection, FilterGraphMembershipClockAndEvents) {
    Wiring w;
    FakeGraph graph;
    EXPECT_EQ(w.up->NotifyEvent(EC_COMPLETE, 0, 0), E_NOTIMPL);  // no graph yet

    ASSERT_EQ(w.up->JoinFilterGraph(&graph, MMR_WIDE("source")), S_OK);
    EXPECT_EQ(graph.refs(), 0u);  // the graph holds the filter, not the other way round
    FILTER_INFO info;
    ASSERT_EQ(w.up->QueryFilterInfo(&info), S_OK);
    EXPECT_EQ(MmrWStringView(info.achName), MMR_WIDE("source"));
    EXPECT_EQ(info.pGraph, static_cast<IFilterGraph*>(&graph));
    // QueryFilterInfo adds a reference to the graph for the caller, unlike joining the graph,
    // which adds none.
    info.pGraph->Release();

    // The third argument is passed as 0, and the event check below expects the filter's address in
    // its place. For EC_ERRORABORT the value 2 goes through unchanged.
    ASSERT_EQ(w.up->NotifyEvent(EC_COMPLETE, 7, 0), S_OK);
    ASSERT_EQ(w.up->NotifyEvent(EC_ERRORABORT, 1, 2), S_OK);
    auto events = graph.Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].code, EC_COMPLETE);
    EXPECT_EQ(events[0].p1, 7);
    // EC_COMPLETE names the filter that completed.
    EXPECT_EQ(events[0].p2, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(w.up.get())));
    EXPECT_EQ(events[1].p2, 2);

    FakeClock clock;
    ASSERT_EQ(w.up->SetSyncSource(&clock), S_OK);
    EXPECT_EQ(clock.refs, 1u);
    IReferenceClock* got = nullptr;
    ASSERT_EQ(w.up->GetSyncSource(&got), S_OK);
    EXPECT_EQ(got, &clock);
    got->Release();
    // The argument is the clock time at which the stream starts, so with the clock at 1500 the
    // stream time is 1500 - 1000 = 500.
    ASSERT_EQ(w.up->Run(1000), S_OK);
    clock.now = 1500;
    REFERENCE_TIME stream = 0;
    ASSERT_EQ(w.up->StreamTime(stream), S_OK);
    EXPECT_EQ(stream, 500);
    FILTER_STATE state;
    ASSERT_EQ(w.up->GetState(0, &state), S_OK);
    EXPECT_EQ(state, State_Running);
    ASSERT_EQ(w.up->Stop(), S_OK);
    // The clock is declared after w and so is destroyed first; the filter has to give up its
    // reference before then.
    ASSERT_EQ(w.up->SetSyncSource(nullptr), S_OK);
    EXPECT_EQ(clock.refs, 0u);

    // The filter holds no reference on the graph, so it has to be told to forget it before graph
    // goes out of scope.
    ASSERT_EQ(w.up->JoinFilterGraph(nullptr, nullptr), S_OK);
    EXPECT_EQ(w.up->NotifyEvent(EC_COMPLETE, 0, 0), E_NOTIMPL);
    CLSID clsid;
    ASSERT_EQ(w.up->GetClassID(&clsid), S_OK);
    EXPECT_TRUE(IsEqualGUID(clsid, GUID_NULL));
}

}  // namespace
}  // namespace kit_test
