// The graph manager's filter list, its completion counting and its choice of source filter.
#include <gtest/gtest.h>

#include <thread>

#include "platform/com/guid_text.h"
#include "platform/com/wstring.h"
#include "platform/host/com/builtin_classes.h"
#include "platform/host/graph/graph_events.h"
#include "platform/host/graph/source_chooser.h"
#include "platform/host/graph/test_sources.h"
#include "tests/host_graph/graph_fixture.h"
#include "tests/host_graph/yuy2_transform.h"

namespace {

using mmr::host::ComPtr;
using mmr::host::GraphEventQueue;
using mmr::test::FirstPin;

// A filter without pins that answers JoinFilterGraph as told and counts the graph's filters
// while it joins.
class JoinProbe : public CBaseFilter {
public:
    explicit JoinProbe(HRESULT answer)
        : CBaseFilter(NAME("probe"), nullptr, &m_lock, GUID_NULL), m_answer(answer) {}
    int GetPinCount() override { return 0; }
    CBasePin* GetPin(int) override { return nullptr; }
    STDMETHODIMP JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) override {
        // A null graph means that the filter is leaving. That always goes to the base class, so
        // m_answer can refuse a join but never a removal.
        if (graph == nullptr)
            return CBaseFilter::JoinFilterGraph(graph, name);
        ComPtr<IEnumFilters> e;
        graph->EnumFilters(e.Out());
        IBaseFilter* f = nullptr;
        ULONG n = 0;
        listed = 0;
        while (e->Next(1, &f, &n) == S_OK) {
            // The probe itself weighs 100 and any other filter 1, so one number tells both facts:
            // 101 means itself and one other.
            listed += f == static_cast<IBaseFilter*>(this) ? 100 : 1;
            f->Release();
        }
        // A refusal returns before the base class is called, so the filter never stores the graph
        // or a name.
        return FAILED(m_answer) ? m_answer : CBaseFilter::JoinFilterGraph(graph, name);
    }
    int listed = 0;

private:
    CCritSec m_lock;
    const HRESULT m_answer;
};

// The returned pointer holds the first reference; raw is borrowed and lets the test read listed.
ComPtr<IBaseFilter> Probe(HRESULT answer, JoinProbe** raw) {
    *raw = new JoinProbe(answer);
    ComPtr<IBaseFilter> f;
    (*raw)->NonDelegatingQueryInterface(IID_IBaseFilter, f.OutVoid());
    return f;
}

// A source filter that, as a redirecting source does when it steps aside, puts another
// source into the graph from its Load and renders that one, keeping no pins of its own.
constexpr CLSID kFallbackSourceClsid = {0x5e3c1a90, 0x1d2b, 0x4c3d, {1, 2, 3, 4, 5, 6, 7, 9}};

class FallbackSource : public CBaseFilter, public IFileSourceFilter {
public:
    FallbackSource() : CBaseFilter(NAME("fallback"), nullptr, &m_lock, kFallbackSourceClsid) {}
    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
        // Load can be reached only through this interface, which the base class does not offer.
        if (riid == IID_IFileSourceFilter)
            return GetInterface(static_cast<IFileSourceFilter*>(this), ppv);
        return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
    }
    int GetPinCount() override { return 0; }
    CBasePin* GetPin(int) override { return nullptr; }
    STDMETHODIMP Load(LPCOLESTR, const AM_MEDIA_TYPE*) override {
        ComPtr<IGraphBuilder> builder;
        // m_pGraph is set by joining, so the filter must be in a graph before Load is called.
        // Without one there is nowhere to put the other source.
        if (m_pGraph == nullptr ||
            FAILED(m_pGraph->QueryInterface(IID_IGraphBuilder, builder.OutVoid())))
            return E_UNEXPECTED;
        ComPtr<IBaseFilter> other;
        HRESULT hr = mmr::host::CreateTestSource(
            mmr::host::VideoSourceConfig(MEDIASUBTYPE_RGB32, 16, 16, 25.0, 2), other.Out());
        // The other source has to be in the graph before its pin is rendered, as the graph
        // connects only pins of its own filters.
        if (SUCCEEDED(hr))
            hr = builder->AddFilter(other.Get(), u"URL Src Filter");
        if (FAILED(hr))
            return hr;
        ComPtr<IPin> out = FirstPin(other.Get(), PINDIR_OUTPUT);
        // Calls back into the graph while its RenderFile is still waiting for Load, and makes the
        // result of the rendering the result of Load.
        return builder->Render(out.Get());
    }
    STDMETHODIMP GetCurFile(LPOLESTR*, AM_MEDIA_TYPE*) override { return E_NOTIMPL; }

    static HRESULT Create(IUnknown* outer, REFIID riid, void** ppv) {
        if (outer != nullptr)
            return CLASS_E_NOAGGREGATION;
        auto* f = new FallbackSource;
        // Holds the new object across the query. If the query fails, the release below brings the
        // count back to zero and deletes the filter; otherwise the caller's reference remains.
        f->NonDelegatingAddRef();
        HRESULT hr = f->NonDelegatingQueryInterface(riid, ppv);
        f->NonDelegatingRelease();
        return hr;
    }

private:
    CCritSec m_lock;
};

// A filter with a clock of its own (aggregated, as a renderer that drives the clock has it).
template <typename Base>
class Clocked : public Base {
public:
    template <typename... Args>
    explicit Clocked(Args... args) : Base(args...) {
        HRESULT hr = S_OK;
        // With the filter as its owner, the clock passes AddRef and Release on to the filter.
        // Whoever holds the clock thus keeps the filter alive.
        m_clock = new CSystemClock(NAME("own clock"), this->GetOwner(), &hr);
    }
    // Deleted rather than released, because a Release on the clock would count on the filter that
    // is being destroyed.
    ~Clocked() override { delete m_clock; }
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
        // The clock must be asked through its non-delegating method. Its ordinary QueryInterface
        // goes to the filter, which would come back here without end.
        if (riid == IID_IReferenceClock)
            return m_clock->NonDelegatingQueryInterface(riid, ppv);
        return Base::NonDelegatingQueryInterface(riid, ppv);
    }
    IReferenceClock* Clock() { return static_cast<IReferenceClock*>(m_clock); }

private:
    CSystemClock* m_clock = nullptr;
};

class GraphTest : public ::testing::Test {
protected:
    void SetUp() override { graph_ = mmr::test::MakeGraph(); }
    // Declared before graph_, so the graph classes are registered before SetUp creates the graph,
    // and the graph is released before the earlier registry returns.
    mmr::test::RegistryScope registry_;
    ComPtr<IGraphBuilder> graph_;
};

// The probes count the list from inside JoinFilterGraph: the first sees only itself (100), the
// second itself and the first (101). The second then refuses, and must be gone both from the
// enumeration and from the search by name.
TEST_F(GraphTest, AddFilterListsBeforeJoiningAndTakesARefusalBack) {
    JoinProbe *first = nullptr, *refusing = nullptr;
    ComPtr<IBaseFilter> a = Probe(S_OK, &first), b = Probe(E_INVALIDARG, &refusing);
    ASSERT_EQ(graph_->AddFilter(a.Get(), u"a"), S_OK);
    EXPECT_EQ(first->listed, 100) << "a joining filter sees itself in the graph";
    EXPECT_EQ(graph_->AddFilter(b.Get(), u"b"), E_INVALIDARG);
    EXPECT_EQ(refusing->listed, 101);
    EXPECT_EQ(mmr::test::FilterClasses(graph_.Get()).size(), 1u) << "the refusing one is gone";
    ComPtr<IBaseFilter> found;
    EXPECT_EQ(graph_->FindFilterByName(u"b", found.Out()), VFW_E_NOT_FOUND);
}

TEST_F(GraphTest, ANameInUseGetsAUniqueOne) {
    JoinProbe* raw = nullptr;
    ComPtr<IBaseFilter> a = Probe(S_OK, &raw), b = Probe(S_OK, &raw), c = Probe(S_OK, &raw);
    EXPECT_EQ(graph_->AddFilter(a.Get(), u"name"), S_OK);
    // This is a success code: the filter is in the graph, but under a changed name.
    EXPECT_EQ(graph_->AddFilter(b.Get(), u"name"), VFW_S_DUPLICATE_NAME);
    EXPECT_EQ(graph_->AddFilter(c.Get(), u"name"), VFW_S_DUPLICATE_NAME);
    // Adding the same filter again is an error even under a name that is free, unlike a second
    // filter with a used name.
    EXPECT_EQ(graph_->AddFilter(a.Get(), u"other"), VFW_E_DUPLICATE_NAME) << "already in";
    // The first filter keeps the plain name, and the later ones get a space and a four-digit
    // number, counted from 0001 in the order they were added.
    const std::pair<const WCHAR*, IBaseFilter*> names[] = {
        {u"name", a.Get()}, {u"name 0001", b.Get()}, {u"name 0002", c.Get()}};
    for (const auto& [name, filter] : names) {
        ComPtr<IBaseFilter> found;
        ASSERT_EQ(graph_->FindFilterByName(name, found.Out()), S_OK);
        EXPECT_EQ(found.Get(), filter);
        FILTER_INFO info{};
        filter->QueryFilterInfo(&info);
        EXPECT_EQ(MmrWString(info.achName), MmrWString(name)) << "the filter was told its name";
        // QueryFilterInfo hands out a counted reference to the graph, which would outlive the test
        // if it were not released here.
        if (info.pGraph != nullptr)
            info.pGraph->Release();
    }
}

TEST_F(GraphTest, RemoveFilterDisconnectsAndLetsGo) {
    ComPtr<IBaseFilter> source;
    ASSERT_EQ(mmr::host::CreateTestSource(
                  mmr::host::VideoSourceConfig(MEDIASUBTYPE_RGB32, 8, 8, 10.0, 1), source.Out()),
              S_OK);
    mmr::test::SinkFilter* raw = nullptr;
    ComPtr<IBaseFilter> sink = mmr::test::MakeSink(GUID_NULL, &raw);
    graph_->AddFilter(source.Get(), u"s");
    graph_->AddFilter(sink.Get(), u"k");
    ComPtr<IPin> out = FirstPin(source.Get(), PINDIR_OUTPUT);
    ASSERT_EQ(graph_->Connect(out.Get(), raw->Pin()), S_OK);
    ASSERT_EQ(graph_->RemoveFilter(sink.Get()), S_OK);
    ComPtr<IPin> peer;
    // Only the sink was removed, yet the source's pin must have lost its connection too: the graph
    // has to disconnect both ends.
    EXPECT_EQ(out->ConnectedTo(peer.Out()), VFW_E_NOT_CONNECTED);
    FILTER_INFO info{};
    sink->QueryFilterInfo(&info);
    // A null graph shows that the sink was told it left, and also means there is no reference to
    // release.
    EXPECT_EQ(info.pGraph, nullptr);
    EXPECT_EQ(graph_->RemoveFilter(sink.Get()), VFW_E_NOT_FOUND);
    // The sink is still alive through the test's own pointer, so its pin is valid; the graph
    // refuses because the pin's filter is no longer one of its own.
    EXPECT_EQ(graph_->ConnectDirect(out.Get(), raw->Pin(), nullptr), VFW_E_NOT_IN_GRAPH);
}

TEST_F(GraphTest, ARenderersClockIsPreferredAndEveryFilterGetsIt) {
    // Two filters offer a clock. This one is added first and has no pins, so a graph that just
    // took the first clock it found would fail the test.
    auto* probe = new Clocked<JoinProbe>(S_OK);  // offers a clock, is no renderer
    auto* sink = new Clocked<mmr::test::SinkFilter>(GUID_NULL);
    ComPtr<IBaseFilter> probeFilter, sinkFilter, source;
    probe->NonDelegatingQueryInterface(IID_IBaseFilter, probeFilter.OutVoid());
    sink->NonDelegatingQueryInterface(IID_IBaseFilter, sinkFilter.OutVoid());
    ASSERT_EQ(mmr::host::CreateTestSource(
                  mmr::host::VideoSourceConfig(MEDIASUBTYPE_RGB32, 8, 8, 10.0, 1), source.Out()),
              S_OK);
    graph_->AddFilter(probeFilter.Get(), u"probe");
    graph_->AddFilter(source.Get(), u"source");
    graph_->AddFilter(sinkFilter.Get(), u"sink");
    ComPtr<IPin> out = FirstPin(source.Get(), PINDIR_OUTPUT);
    ASSERT_EQ(graph_->ConnectDirect(out.Get(), sink->Pin(), nullptr), S_OK);
    ComPtr<IMediaControl> control;
    graph_->QueryInterface(IID_IMediaControl, control.OutVoid());
    // SUCCEEDED rather than S_OK, since Pause may report with S_FALSE that the change of state is
    // still going on. The clock must have been handed out by the time it returns.
    ASSERT_TRUE(SUCCEEDED(control->Pause()));
    for (IBaseFilter* f : {probeFilter.Get(), source.Get(), sinkFilter.Get()}) {
        ComPtr<IReferenceClock> clock;
        f->GetSyncSource(clock.Out());
        // Compares plain pointers, so each filter, the probe and the source included, must hold
        // the sink's own clock object and not merely some clock.
        EXPECT_EQ(clock.Get(), sink->Clock());
    }
    control->Stop();
    // Released with the graph: the filters' hold on the clock (and so on the sink) goes.
}

TEST_F(GraphTest, CompletionWaitsForEveryRenderer) {
    ComPtr<IMediaFilter> asFilter;
    graph_->QueryInterface(IID_IMediaFilter, asFilter.OutVoid());
    // Without a clock nothing waits for presentation times, so the frame rate of the sources does
    // not slow the test.
    asFilter->SetSyncSource(nullptr);  // as fast as the filters go
    mmr::test::SinkFilter* sinks[2] = {};
    for (int i = 0; i < 2; ++i) {
        ComPtr<IBaseFilter> source, sink = mmr::test::MakeSink(GUID_NULL, &sinks[i]);
        // The sources deliver 3 and 8 frames (3 + 0 * 5 and 3 + 1 * 5), so the two streams have
        // different lengths and one renderer can finish well before the other.
        ASSERT_EQ(mmr::host::CreateTestSource(
                      mmr::host::VideoSourceConfig(MEDIASUBTYPE_YUY2, 16, 16, 50.0, 3 + i * 5),
                      source.Out()),
                  S_OK);
        graph_->AddFilter(source.Get(), nullptr);
        graph_->AddFilter(sink.Get(), nullptr);
        ComPtr<IPin> out = FirstPin(source.Get(), PINDIR_OUTPUT);
        ASSERT_EQ(graph_->ConnectDirect(out.Get(), sinks[i]->Pin(), nullptr), S_OK);
    }
    ComPtr<IMediaControl> control;
    ComPtr<IMediaEventEx> events;
    graph_->QueryInterface(IID_IMediaControl, control.OutVoid());
    graph_->QueryInterface(IID_IMediaEventEx, events.OutVoid());
    ASSERT_EQ(control->Run(), S_OK);
    LONG code = 0;
    ASSERT_EQ(events->WaitForCompletion(5000, &code), S_OK);
    EXPECT_EQ(code, EC_COMPLETE);
    // Both sinks must have seen their end of stream by the time the wait returns; completing on
    // the first one would give a sum of 1.
    EXPECT_EQ(sinks[0]->EndOfStreams() + sinks[1]->EndOfStreams(), 2);
    LONG_PTR p1 = 0, p2 = 0;
    // WaitForCompletion does not take the event out of the queue, so the single EC_COMPLETE is
    // still there to be read.
    ASSERT_EQ(events->GetEvent(&code, &p1, &p2, 0), S_OK);
    EXPECT_EQ(code, EC_COMPLETE);
    // With a timeout of 0, an empty queue answers E_ABORT at once.
    EXPECT_EQ(events->GetEvent(&code, &p1, &p2, 0), E_ABORT) << "one EC_COMPLETE for the two";
    control->Stop();
}

// The queue by itself: completions counted against the renderers, whoever sends them.
TEST(GraphEventQueueTest, CompletionCounting) {
    // Each row sends completes notifications to a fresh queue and gives the number of EC_COMPLETE
    // events that must come out. Two renderers with one completion give 0, while one renderer with
    // three completions still gives 1, as the surplus is dropped.
    const struct {
        const char* what;
        int renderers;
        int completes;
        bool counting;
        bool defaultHandling;
        int expectedEvents;
    } cases[] = {
        {"one of two renderers done", 2, 1, true, true, 0},
        {"both done", 2, 2, true, true, 1},
        {"more than there are renderers", 1, 3, true, true, 1},
        {"graph stopped", 1, 1, false, true, 0},
        {"default handling cancelled: each one passes", 2, 3, true, false, 3},
    };
    for (const auto& c : cases) {
        GraphEventQueue q;
        // A queue that never started counting stands for the stopped graph, whose completions are
        // swallowed.
        if (c.counting)
            q.StartCounting(c.renderers);
        // Cancelling the default handling turns the counting off for this event, so three
        // completions come out as three events although there are two renderers.
        if (!c.defaultHandling)
            q.CancelDefaultHandling(EC_COMPLETE);
        for (int i = 0; i < c.completes; ++i)
            q.Notify(EC_COMPLETE, S_OK, 0);
        int events = 0;
        LONG code = 0;
        LONG_PTR p1 = 0, p2 = 0;
        // Drains the queue without waiting; the first answer other than S_OK means that it is
        // empty.
        while (q.GetEvent(&code, &p1, &p2, 0) == S_OK)
            events += code == EC_COMPLETE ? 1 : 0;
        EXPECT_EQ(events, c.expectedEvents) << c.what;
    }
}

TEST(GraphEventQueueTest, EventsFromAnotherThreadWakeTheWaiters) {
    GraphEventQueue q;
    q.StartCounting(1);
    LONG code = 0;
    // Nothing has been sent yet, so the wait must run out after 10 ms. This also shows that
    // StartCounting alone completes nothing.
    EXPECT_EQ(q.WaitForCompletion(10, &code), E_ABORT);
    std::thread sender([&] { q.Notify(EC_COMPLETE, S_OK, 0); });
    // The sender may notify before or during this wait; both orders must give S_OK. The 5 seconds
    // are only an upper bound.
    EXPECT_EQ(q.WaitForCompletion(5000, &code), S_OK);
    EXPECT_EQ(code, EC_COMPLETE);
    sender.join();
    // The handle value is a pointer to a CAMEvent, so the test can look at it directly. Waiting
    // with 0 only asks whether it is set.
    auto* handle = reinterpret_cast<CAMEvent*>(q.EventHandle());
    EXPECT_TRUE(handle->Wait(0)) << "the event handle is set while events wait";
    LONG_PTR p1 = 0, p2 = 0;
    ASSERT_EQ(q.GetEvent(&code, &p1, &p2, 0), S_OK);
    // Taking the last event out of the queue must reset the handle.
    EXPECT_FALSE(handle->Wait(0));
    q.Notify(EC_ERRORABORT, E_FAIL, 0);
    // A new count starts a new run and must forget the completion and the error before it: the
    // wait below has to report EC_USERABORT, not EC_ERRORABORT.
    q.StartCounting(1);
    q.Notify(EC_USERABORT, 0, 0);
    EXPECT_EQ(q.WaitForCompletion(0, &code), S_OK);
    EXPECT_EQ(code, EC_USERABORT) << "an abort completes the wait too";
}

constexpr CLSID kConverterClsid = {0x5e3c1a91, 0x1d2b, 0x4c3d, {1, 2, 3, 4, 5, 6, 7, 9}};

// The creator function for the converter class. It keeps a reference during the query just as
// FallbackSource::Create does, so a refused interface destroys the new filter.
HRESULT CreateConverter(IUnknown* outer, REFIID riid, void** ppv) {
    if (outer != nullptr)
        return CLASS_E_NOAGGREGATION;
    auto* f = new mmr::test::Yuy2ToRgb32(kConverterClsid);
    f->NonDelegatingAddRef();
    HRESULT hr = f->NonDelegatingQueryInterface(riid, ppv);
    f->NonDelegatingRelease();
    return hr;
}

// The source offers YUY2, which the renderer does not take, so the graph has to find the converter
// by its registered pin types, create it and connect it between the two.
TEST_F(GraphTest, ConnectPutsARegisteredFilterInBetween) {
    ASSERT_EQ(mmr::host::RegisterBuiltinClass(kConverterClsid, CreateConverter), S_OK);
    ComPtr<IFilterMapper2> mapper;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IFilterMapper2, mapper.OutVoid()),
              S_OK);
    const REGPINTYPES in = {&MEDIATYPE_Video, &MEDIASUBTYPE_YUY2};
    const REGPINTYPES out = {&MEDIATYPE_Video, &MEDIASUBTYPE_RGB32};
    REGFILTERPINS2 pins[2] = {};
    // The entry without flags is the input pin, taking YUY2; the one with REG_PINFLAG_B_OUTPUT
    // gives RGB32. The graph can match these types without creating the filter first.
    pins[0] = {0, 1, 1, &in, 0, nullptr, nullptr};
    pins[1] = {REG_PINFLAG_B_OUTPUT, 1, 1, &out, 0, nullptr, nullptr};
    REGFILTER2 rf{};
    // Version 2 says that the pins are described by the REGFILTERPINS2 array, to which cPins2 and
    // rgPins2 belong.
    rf.dwVersion = 2;
    // The merit must lie above MERIT_DO_NOT_USE, or the graph would not try the filter when
    // connecting by itself.
    rf.dwMerit = MERIT_NORMAL;
    rf.cPins2 = 2;
    rf.rgPins2 = pins;
    ASSERT_EQ(mapper->RegisterFilter(kConverterClsid, u"converter", nullptr, nullptr, nullptr, &rf),
              S_OK);

    ComPtr<IBaseFilter> source, renderer;
    ASSERT_EQ(mmr::host::CreateTestSource(
                  mmr::host::VideoSourceConfig(MEDIASUBTYPE_YUY2, 16, 16, 25.0, 1), source.Out()),
              S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_VideoRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               renderer.OutVoid()),
              S_OK);
    graph_->AddFilter(source.Get(), u"source");
    graph_->AddFilter(renderer.Get(), u"renderer");
    ComPtr<IPin> from = FirstPin(source.Get(), PINDIR_OUTPUT);
    ComPtr<IPin> to = FirstPin(renderer.Get(), PINDIR_INPUT);
    // Shows first that the two pins cannot be joined directly; otherwise the Connect below could
    // succeed without any converter.
    EXPECT_EQ(graph_->ConnectDirect(from.Get(), to.Get(), nullptr), VFW_E_NO_ACCEPTABLE_TYPES)
        << "the renderer takes no YUY2";
    ASSERT_EQ(graph_->Connect(from.Get(), to.Get()), S_OK);
    // The graph lists its filters in the order they came in, so the converter, added during
    // Connect, is last. GUID_NULL is the class id that the test source reports.
    EXPECT_EQ(mmr::test::FilterClasses(graph_.Get()),
              (std::vector<CLSID>{GUID_NULL, CLSID_VideoRenderer, kConverterClsid}));
    ComPtr<IPin> peer;
    ASSERT_EQ(to->ConnectedTo(peer.Out()), S_OK);
    CLSID feeding{};
    // The peer of the renderer's input is the output pin of whichever filter feeds it, so its
    // class id shows the converter is really in the path and not just in the graph.
    mmr::host::FilterOf(peer.Get())->GetClassID(&feeding);
    EXPECT_EQ(feeding, kConverterClsid) << "the renderer is fed by the converter";
    mmr::host::RegisterBuiltinClass(kConverterClsid, nullptr);
}

TEST_F(GraphTest, RenderFileWithASourceThatBuildsItsOwnGraph) {
    ASSERT_EQ(mmr::host::RegisterBuiltinClass(kFallbackSourceClsid, FallbackSource::Create), S_OK);
    // Ties the protocol "fallback" to the class, so that RenderFile creates this source for the
    // address below.
    registry_.SetClassesString("fallback", "Source Filter",
                               MmrGuidToBracedString(kFallbackSourceClsid));
    // FallbackSource has built and rendered everything in its Load. The graph finds no output pin
    // on it afterwards and must count that as success, not as a failure to render.
    EXPECT_EQ(graph_->RenderFile(u"fallback://server/x", nullptr), S_OK)
        << "a source without pins leaves nothing to render";
    // The order follows the nested calls: the chosen source, then the test source that its Load
    // added, then the renderer brought in by rendering that one.
    EXPECT_EQ(mmr::test::FilterClasses(graph_.Get()),
              (std::vector<CLSID>{kFallbackSourceClsid, GUID_NULL, CLSID_VideoRenderer}));
    mmr::host::RegisterBuiltinClass(kFallbackSourceClsid, nullptr);
}

TEST_F(GraphTest, SourceFilterChoiceByProtocolEntries) {
    // The class is never created here. It only has to differ from CLSID_URLReader, the default
    // choice, so that a match in the registry can be told from none.
    const std::string mine = MmrGuidToBracedString(CLSID_VideoRenderer);  // any class id
    registry_.SetClassesString("HTTP\\Extensions", ".mpg", mine);
    registry_.SetClassesString("qvmc", "Source Filter", mine);
    registry_.SetClassesString("bad", "Source Filter", "not a class id");
    // The .mpg entry counts for http only, in either case and with the query and fragment left
    // out, and the dot in "my.server" is no extension. An entry for the whole protocol wins
    // whatever the path is, and a malformed class id falls back to the default. Drive letters,
    // plain paths and a colon after a backslash are accepted and also get the default.
    const struct {
        const WCHAR* url;
        CLSID expected;
    } cases[] = {
        {u"http://server/a.mpg", CLSID_VideoRenderer},
        {u"HTTP://server/a.mpg?x=1#f", CLSID_VideoRenderer},
        {u"http://server/a.wmv", CLSID_URLReader},
        {u"http://my.server/path", CLSID_URLReader},
        {u"qvmc://anything/at.all", CLSID_VideoRenderer},
        {u"bad://x/y", CLSID_URLReader},
        {u"file:///tmp/a.mpg", CLSID_URLReader},
        {u"/tmp/a.mpg", CLSID_URLReader},
        {u"C:\\movies\\a.mpg", CLSID_URLReader},
        {u"..\\..\\x:y", CLSID_URLReader},
    };
    for (const auto& c : cases) {
        CLSID got{};
        ASSERT_EQ(mmr::host::ChooseSourceFilter(c.url, &got), S_OK);
        std::string url;
        MmrWideToUtf8(c.url, &url);
        EXPECT_EQ(got, c.expected) << url;
    }
    // 0xD800 is the first half of a surrogate pair without its second, so the text is not valid
    // UTF-16. It must be refused rather than sent to the default source.
    const WCHAR lone[] = {u'h', u':', 0xD800, 0};
    CLSID got{};
    EXPECT_EQ(mmr::host::ChooseSourceFilter(lone, &got), E_INVALIDARG);
}

}  // namespace
