// A source's IMediaPosition (CSourcePosition) and the dispatch bases' identity.
#include "platform/baseclasses/position.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "platform/baseclasses/basicaudio.h"

namespace {

class TestSourcePosition : public CSourcePosition {
public:
    explicit TestSourcePosition(CCritSec* lock) : CSourcePosition(TEXT("pos"), nullptr, &hr, lock) {
        // Units are 100 ns, so 600000000 / 10000000 gives the 60.0 seconds that the test reads
        // back for both duration and stop.
        m_Duration = m_Stop = 600000000;  // one minute
    }
    HRESULT hr = S_OK;
    std::vector<char> changes;
    REFERENCE_TIME Start() { return m_Start; }
    REFERENCE_TIME StopUnits() { return m_Stop; }

    STDMETHODIMP CanSeekForward(LONG* p) override {
        *p = OATRUE;
        return S_OK;
    }
    STDMETHODIMP CanSeekBackward(LONG* p) override {
        *p = OAFALSE;
        return S_OK;
    }

protected:
    // Each hook logs its own letter, so a test can check both which notifications came and in what
    // order.
    HRESULT ChangeStart() override { return Note('s'); }
    HRESULT ChangeStop() override { return Note('e'); }
    HRESULT ChangeRate() override { return Note('r'); }

private:
    HRESULT Note(char c) {
        // Every notification passes through here, so a setter that calls its hook while this
        // thread still owns m_pLock fails the test at once.
        EXPECT_TRUE(CritCheckOut(m_pLock)) << "change notified with the lock held";
        changes.push_back(c);
        return S_OK;
    }
};

TEST(SourcePosition, StoresInUnitsAndNotifies) {
    CCritSec lock;
    TestSourcePosition pos(&lock);
    REFTIME t = 0;
    EXPECT_EQ(pos.get_Duration(&t), S_OK);
    EXPECT_EQ(t, 60.0);
    EXPECT_EQ(pos.get_StopTime(&t), S_OK);
    EXPECT_EQ(t, 60.0);

    EXPECT_EQ(pos.put_CurrentPosition(2.5), S_OK);
    // 2.5 s times 10000000 units per second is 25000000.
    EXPECT_EQ(pos.Start(), 25000000);
    // Rounded to the nearest unit, not truncated: 0.1 s is not exact in binary.
    EXPECT_EQ(pos.put_StopTime(0.1), S_OK);
    EXPECT_EQ(pos.StopUnits(), 1000000);
    EXPECT_EQ(pos.put_Rate(2.0), S_OK);
    double rate = 0;
    EXPECT_EQ(pos.get_Rate(&rate), S_OK);
    EXPECT_EQ(rate, 2.0);
    // One letter per successful setter, in call order. The getters called in between add nothing.
    EXPECT_EQ(pos.changes, (std::vector<char>{'s', 'e', 'r'}));

    // Storing a start position does not make the current position readable: the base class has no
    // answer for it, nor for the preroll time.
    EXPECT_EQ(pos.get_CurrentPosition(&t), E_NOTIMPL);
    EXPECT_EQ(pos.get_PrerollTime(&t), E_NOTIMPL);
    EXPECT_EQ(pos.get_Duration(nullptr), E_POINTER);
}

TEST(SourcePosition, RefusesTimesThatDoNotFit) {
    CCritSec lock;
    TestSourcePosition pos(&lock);
    // The finite values are refused for their size: 1e13 s is 1e20 units, while a signed 64-bit
    // count ends near 9.2e18. Both signs are tried because either end can overflow.
    for (double bad : {std::numeric_limits<double>::quiet_NaN(),
                       std::numeric_limits<double>::infinity(), 1e13, -1e13}) {
        EXPECT_EQ(pos.put_CurrentPosition(bad), E_INVALIDARG) << bad;
        EXPECT_EQ(pos.put_StopTime(bad), E_INVALIDARG) << bad;
    }
    EXPECT_EQ(pos.put_Rate(std::nan("")), E_INVALIDARG);
    // Refusal has to come before any store or notification, so no letter is logged and the start
    // keeps its initial 0.
    EXPECT_TRUE(pos.changes.empty());
    EXPECT_EQ(pos.Start(), 0);
}

class TestAudio : public CBasicAudio {
public:
    explicit TestAudio(LPUNKNOWN outer = nullptr) : CBasicAudio(TEXT("audio"), outer) {}
    STDMETHODIMP put_Volume(LONG v) override {
        volume = v;
        return S_OK;
    }
    STDMETHODIMP get_Volume(LONG* v) override {
        *v = volume;
        return S_OK;
    }
    STDMETHODIMP put_Balance(LONG) override { return S_OK; }
    STDMETHODIMP get_Balance(LONG*) override { return S_OK; }
    LONG volume = 0;
};

// An outer object that counts what reaches it through an aggregated part.
struct CountingOuter : IUnknown {
    // Starts at 1 for the test's own reference. Release only counts and never deletes, because the
    // object lives on the test's stack.
    LONG refs = 1;
    STDMETHODIMP QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
};

TEST(BasicAudio, AnswersItsInterfacesWithMinimalDispatch) {
    auto* audio = new TestAudio();
    // This is the test's own reference. It is given back by the last NonDelegatingRelease, whose
    // result of 0 shows that the interface references taken in between were all returned.
    audio->NonDelegatingAddRef();
    IBasicAudio* ba = nullptr;
    ASSERT_EQ(audio->NonDelegatingQueryInterface(IID_IBasicAudio, reinterpret_cast<void**>(&ba)),
              S_OK);
    IDispatch* dispatch = nullptr;
    ASSERT_EQ(ba->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)), S_OK);
    // Starts at 9 so that the 0 checked below can only have been written by the call.
    UINT count = 9;
    EXPECT_EQ(dispatch->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(dispatch->Invoke(0, IID_NULL, 0, 0, nullptr, nullptr, nullptr, nullptr), E_NOTIMPL);
    dispatch->Release();
    EXPECT_EQ(ba->put_Volume(-2500), S_OK);
    EXPECT_EQ(audio->volume, -2500);
    ba->Release();
    EXPECT_EQ(audio->NonDelegatingRelease(), 0u);
}

TEST(BasicAudio, AggregatedReferencesLandOnTheOuterObject) {
    // Declared before the audio object so that it is destroyed after it, since the part keeps a
    // pointer to its outer object.
    CountingOuter outer;
    TestAudio audio(&outer);  // a member of its filter, as the renderer's is
    IBasicAudio* ba = nullptr;
    ASSERT_EQ(audio.NonDelegatingQueryInterface(IID_IBasicAudio, reinterpret_cast<void**>(&ba)),
              S_OK);
    // The successful query took its reference on the outer object, raising it from 1 to 2. The
    // Release below brings it back to 1.
    EXPECT_EQ(outer.refs, 2);
    // QueryInterface through the part asks the outer object, which knows no IBasicAudio here.
    void* again = nullptr;
    EXPECT_EQ(ba->QueryInterface(IID_IBasicAudio, &again), E_NOINTERFACE);
    ba->Release();
    EXPECT_EQ(outer.refs, 1);
}

}  // namespace
