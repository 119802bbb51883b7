// The graph walks on the host graph manager, and on a graph whose enumeration goes out of
// sync or lists a filter that cannot tell its class.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/graph_helpers.h"
#include "platform/baseclasses/streams.h"
#include "tests/host_graph/graph_fixture.h"

namespace {

using mmr::host::ComPtr;

// The three class ids differ only in their last byte, so a comparison that stopped short of the
// full 16 bytes would mix them up.
const CLSID kClassA = {
    0x1a2b3c4d, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x01}};
const CLSID kClassB = {
    0x1a2b3c4d, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x02}};
// Not given to any filter, so searches for it must walk the whole graph and come back empty.
const CLSID kAbsent = {
    0x1a2b3c4d, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x03}};

// A pin that can be enumerated and identified but never connected, since it refuses every media
// type. The walks need nothing more from it.
class NamedPin : public CBasePin {
public:
    NamedPin(CBaseFilter* filter, CCritSec* lock, LPCWSTR name, HRESULT* phr)
        : CBasePin(NAME("pin"), filter, lock, phr, name, PINDIR_INPUT) {}
    HRESULT CheckMediaType(const CMediaType*) override { return E_FAIL; }
    STDMETHODIMP BeginFlush() override { return S_OK; }
    STDMETHODIMP EndFlush() override { return S_OK; }
};

// A filter of a chosen class with `pins` input pins "p1", "p2", ...; `classReadable` false
// makes GetClassID fail.
class PlainFilter : public CBaseFilter {
public:
    // The base receives the address of m_lock before m_lock is constructed, so the base
    // constructor may only store it, not lock it.
    PlainFilter(REFCLSID clsid, int pins, bool classReadable = true)
        : CBaseFilter(NAME("plain"), nullptr, &m_lock, clsid), m_classReadable(classReadable) {
        for (int i = 0; i < pins; ++i) {
            HRESULT hr = S_OK;
            // One character is added to '1', so index 0 gives "p1" and index 8 gives "p9". Beyond
            // nine pins the names would no longer be digits.
            m_names.push_back(u"p" + std::u16string(1, static_cast<char16_t>(u'1' + i)));
            m_pins.push_back(
                std::make_unique<NamedPin>(this, &m_lock, m_names.back().c_str(), &hr));
        }
    }
    int GetPinCount() override { return static_cast<int>(m_pins.size()); }
    // Counts from zero, unlike the helper under test, which counts from one. Out of range gives
    // nullptr.
    CBasePin* GetPin(int n) override {
        return n >= 0 && n < GetPinCount() ? m_pins[static_cast<size_t>(n)].get() : nullptr;
    }
    STDMETHODIMP GetClassID(CLSID* id) override {
        return m_classReadable ? CBaseFilter::GetClassID(id) : E_FAIL;
    }

private:
    // Declared ahead of m_pins so that it outlives the pins, which keep a pointer to it.
    CCritSec m_lock;
    bool m_classReadable;
    std::vector<std::u16string> m_names;
    std::vector<std::unique_ptr<NamedPin>> m_pins;
};

ComPtr<IBaseFilter> Make(REFCLSID clsid, int pins = 0, bool classReadable = true) {
    ComPtr<IBaseFilter> f;
    // A new filter has no references; the query below adds the only one and hands it to the
    // ComPtr, whose release then deletes the filter.
    auto* raw = new PlainFilter(clsid, pins, classReadable);
    raw->NonDelegatingQueryInterface(IID_IBaseFilter, f.OutVoid());
    return f;
}

// Reference count of `f` beyond the caller's own, seen through an AddRef/Release pair.
ULONG Refs(IUnknown* f) {
    // Release returns the count that remains, so a filter held by a single ComPtr reads 1.
    f->AddRef();
    return f->Release();
}

// QueryId allocates the string and the caller has to free it. A null pin or a failed query gives
// an empty name, which equals none of the expected ones.
std::u16string PinName(IPin* pin) {
    LPWSTR id = nullptr;
    if (pin == nullptr || FAILED(pin->QueryId(&id)))
        return u"";
    std::u16string s(id);
    CoTaskMemFree(id);
    return s;
}

class GraphHelpers : public ::testing::Test {
protected:
    mmr::test::RegistryScope registry_;
};

TEST_F(GraphHelpers, FindAndCountOnTheGraphManager) {
    ComPtr<IGraphBuilder> graph = mmr::test::MakeGraph();
    ASSERT_TRUE(graph);
    // Added ahead of the others, so a walk that gave up on a failing GetClassID would miss the
    // matches behind it.
    ComPtr<IBaseFilter> unreadable = Make(kClassA, 0, false);
    ComPtr<IBaseFilter> a1 = Make(kClassA), b = Make(kClassB), a2 = Make(kClassA);
    for (IBaseFilter* f : {unreadable.Get(), a1.Get(), b.Get(), a2.Get()})
        ASSERT_TRUE(SUCCEEDED(graph->AddFilter(f, nullptr)));
    // Read after AddFilter because the graph holds references of its own; the later checks compare
    // against these numbers, not against 1.
    const ULONG a1Refs = Refs(a1.Get()), a2Refs = Refs(a2.Get()), bRefs = Refs(b.Get());

    EXPECT_EQ(mmr::CountFiltersByClassId(graph.Get(), kClassA), 2)
        << "the filter whose class cannot be read is skipped";
    EXPECT_EQ(mmr::CountFiltersByClassId(graph.Get(), kClassB), 1);
    EXPECT_EQ(mmr::CountFiltersByClassId(graph.Get(), kAbsent), 0);

    IBaseFilter* found = mmr::FindFilterByClassId(graph.Get(), kClassA);
    EXPECT_EQ(found, a1.Get()) << "the first match in the graph's order";
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(Refs(a1.Get()), a1Refs + 1) << "the match comes with a reference";
    found->Release();
    EXPECT_EQ(mmr::FindFilterByClassId(graph.Get(), kAbsent), nullptr);
    // Every filter the walks fetched and did not hand out was released again.
    EXPECT_EQ(Refs(a1.Get()), a1Refs);
    EXPECT_EQ(Refs(a2.Get()), a2Refs);
    EXPECT_EQ(Refs(b.Get()), bRefs);

    EXPECT_EQ(mmr::FindFilterByClassId(nullptr, kClassA), nullptr);
    EXPECT_EQ(mmr::CountFiltersByClassId(nullptr, kClassA), 0);
}

TEST_F(GraphHelpers, PinsByPositionCountFromOne) {
    ComPtr<IBaseFilter> f = Make(kClassA, 3);
    const ULONG before = Refs(f.Get());
    struct Case {
        // Three pins make 1 to 3 valid; 4 is just past the end, and 0 and -1 lie before the start.
        int n;
        const char16_t* name;  // nullptr: no pin
    } cases[] = {{1, u"p1"}, {2, u"p2"}, {3, u"p3"}, {4, nullptr}, {0, nullptr}, {-1, nullptr}};
    for (const Case& c : cases) {
        IPin* pin = mmr::GetPinByIndex(f.Get(), c.n);
        if (c.name == nullptr) {
            EXPECT_EQ(pin, nullptr) << "n = " << c.n;
            continue;
        }
        ASSERT_NE(pin, nullptr) << "n = " << c.n;
        EXPECT_EQ(PinName(pin), c.name) << "n = " << c.n;
        pin->Release();
    }
    EXPECT_EQ(Refs(f.Get()), before) << "pins count on their filter; none may be left held";
    EXPECT_EQ(mmr::GetPinByIndex(nullptr, 1), nullptr);
    // With no pins even position 1 is past the end.
    ComPtr<IBaseFilter> none = Make(kClassA, 0);
    EXPECT_EQ(mmr::GetPinByIndex(none.Get(), 1), nullptr);
}

// A graph whose filter enumeration reports itself out of sync the first `outOfSync` times
// it passes the filter at `at`, as a graph changed during the walk does.
class ChangingGraph : public IFilterGraph {
public:
    // Raw pointers without a reference: the test's ComPtrs must outlive the graph. Next adds the
    // reference that its caller has to release.
    std::vector<IBaseFilter*> filters;
    // Counts down by one with each report, so the enumeration settles when it reaches 0.
    int outOfSync = 0;
    // Index of the filter about to be fetched when the report comes; 2 means that two have already
    // been handed out.
    size_t at = 0;
    // Adds up over all walks on this graph; the tests never set it back.
    int resets = 0;

    STDMETHODIMP QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    // Constant counts, because the graph lives on the stack and must not delete itself.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP AddFilter(IBaseFilter*, LPCWSTR) override { return E_NOTIMPL; }
    STDMETHODIMP RemoveFilter(IBaseFilter*) override { return E_NOTIMPL; }
    STDMETHODIMP EnumFilters(IEnumFilters** pp) override {
        *pp = new Enum(this);
        return S_OK;
    }
    STDMETHODIMP FindFilterByName(LPCWSTR, IBaseFilter**) override { return E_NOTIMPL; }
    STDMETHODIMP ConnectDirect(IPin*, IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    STDMETHODIMP Reconnect(IPin*) override { return E_NOTIMPL; }
    STDMETHODIMP Disconnect(IPin*) override { return E_NOTIMPL; }
    STDMETHODIMP SetDefaultSyncSource() override { return E_NOTIMPL; }

    // Raised when an enumerator is made and lowered at its last Release, so a walk that forgets to
    // release leaves it above 0.
    int enumerators = 0;  // alive

private:
    class Enum final : public IEnumFilters {
    public:
        explicit Enum(ChangingGraph* g) : m_g(g) { ++m_g->enumerators; }
        virtual ~Enum() = default;
        STDMETHODIMP QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
        STDMETHODIMP_(ULONG) AddRef() override { return ++m_refs; }
        STDMETHODIMP_(ULONG) Release() override {
            if (--m_refs == 0) {
                --m_g->enumerators;
                delete this;
                return 0;
            }
            return m_refs;
        }
        STDMETHODIMP Next(ULONG, IBaseFilter** pp, ULONG* fetched) override {
            *fetched = 0;
            *pp = nullptr;
            // Tested before the position moves and before the end check, so a restarted walk meets
            // the report again at the same place for as long as outOfSync is above 0.
            if (m_pos == m_g->at && m_g->outOfSync > 0) {
                --m_g->outOfSync;
                return VFW_E_ENUM_OUT_OF_SYNC;
            }
            if (m_pos >= m_g->filters.size())
                return S_FALSE;
            *pp = m_g->filters[m_pos++];
            (*pp)->AddRef();
            *fetched = 1;
            // Hands out one filter per call whatever number was asked for.
            return S_OK;
        }
        STDMETHODIMP Skip(ULONG) override { return E_NOTIMPL; }
        STDMETHODIMP Reset() override {
            ++m_g->resets;
            m_pos = 0;
            return S_OK;
        }
        STDMETHODIMP Clone(IEnumFilters**) override { return E_NOTIMPL; }

    private:
        ChangingGraph* m_g;
        ULONG m_refs = 1;
        size_t m_pos = 0;
    };
};

TEST_F(GraphHelpers, AWalkOutOfSyncStartsAgainAndCountsOnce) {
    ComPtr<IBaseFilter> a1 = Make(kClassA), b = Make(kClassB), a2 = Make(kClassA);
    ChangingGraph g;
    g.filters = {a1.Get(), b.Get(), a2.Get()};
    g.at = 2;  // after a1 has been counted
    g.outOfSync = 1;
    // The first pass counts a1, passes b and is then told to restart. A walk that kept its count
    // would arrive at 3 instead of 2.
    EXPECT_EQ(mmr::CountFiltersByClassId(&g, kClassA), 2) << "a1 counted once, a2 not missed";
    // One report but two resets: the walk also resets once without being prompted by a report.
    EXPECT_EQ(g.resets, 2);

    // Now the report comes before any filter has been fetched, and the search still has to reach b
    // behind a1.
    g.at = 0;
    g.outOfSync = 1;
    IBaseFilter* found = mmr::FindFilterByClassId(&g, kClassB);
    EXPECT_EQ(found, b.Get());
    if (found != nullptr)
        found->Release();

    // A graph that never settles ends the walk after a few tries, with what it saw last.
    g.at = 1;
    // Far more reports than the walk has tries. Each pass sees only a1 before position 1, so the
    // answer is 1; adding up the passes would give more.
    g.outOfSync = 1000;
    EXPECT_EQ(mmr::CountFiltersByClassId(&g, kClassA), 1);
    // The total includes the resets of the two earlier walks. The bound is loose, so it does not
    // fix the exact number of tries.
    EXPECT_LT(g.resets, 10);
    EXPECT_EQ(g.enumerators, 0) << "every enumerator released";
    // The ComPtr's own reference is the only one left, also for filters fetched in passes that
    // were abandoned.
    EXPECT_EQ(Refs(a1.Get()), 1u);
    EXPECT_EQ(Refs(b.Get()), 1u);
    EXPECT_EQ(Refs(a2.Get()), 1u);
}

}  // namespace
