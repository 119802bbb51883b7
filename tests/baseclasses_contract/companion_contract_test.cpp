// The objects a renderer aggregates and hands out from its NonDelegatingQueryInterface: a
// system clock member, a volume object on CBasicAudio, and a pass-through seeking object of
// its own capabilities on the audio input pin. Each answers through the filter's identity
// and counts its references on the filter.
#include <cmath>

#include "tests/baseclasses_contract/renderer_shape.h"

namespace contract {
namespace {

// Only stores the level, so a test can read back what it wrote. The owner given to CBasicAudio
// receives the object's IUnknown calls.
class Volume : public CBasicAudio {
public:
    explicit Volume(LPUNKNOWN owner) : CBasicAudio(NAME("volume"), owner) {}
    STDMETHODIMP put_Volume(LONG volume) override {
        m_volume = volume;
        return S_OK;
    }
    STDMETHODIMP get_Volume(LONG* volume) override {
        *volume = m_volume;
        return S_OK;
    }
    STDMETHODIMP put_Balance(LONG) override { return E_NOTIMPL; }
    STDMETHODIMP get_Balance(LONG*) override { return E_NOTIMPL; }

private:
    LONG m_volume = 0;
};

// Seeking passed upstream of the audio pin, with fixed capabilities of its own.
class AudioSeeking : public CPosPassThru {
public:
    // The pin is passed twice: first as the owner that answers the object's IUnknown calls, then
    // as the pin whose connected peer receives the seeking calls.
    AudioSeeking(IPin* pin, HRESULT* phr) : CPosPassThru(NAME("Audio Seeking"), pin, phr, pin) {}
    STDMETHODIMP GetCapabilities(DWORD* caps) override {
        *caps = 0x13F;
        return S_OK;
    }
};

class CompanionRenderer : public RendererShape {
public:
    CompanionRenderer() : m_clock(nullptr, GetOwner(), &m_hrClock), m_volume(GetOwner()) {
        HRESULT hr = S_OK;
        m_pSeeking = new AudioSeeking(Audio(), &hr);
        EXPECT_EQ(hr, S_OK);
    }
    // The seeking object passes its reference counting to its owner, so no Release ever frees it
    // and the renderer deletes it itself.
    ~CompanionRenderer() override { delete m_pSeeking; }
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr)
            return E_POINTER;
        // The companions are asked through their non-delegating method. Their plain QueryInterface
        // goes back to the owner and would end up here again without end.
        if (IsEqualIID(riid, IID_IReferenceClock))
            return m_clock.NonDelegatingQueryInterface(riid, ppv);
        if (IsEqualIID(riid, IID_IBasicAudio))
            return m_volume.NonDelegatingQueryInterface(riid, ppv);
        if ((IsEqualIID(riid, IID_IMediaSeeking) || IsEqualIID(riid, IID_IMediaPosition)) &&
            Audio()->IsConnected())
            return m_pSeeking->NonDelegatingQueryInterface(riid, ppv);
        return RendererShape::NonDelegatingQueryInterface(riid, ppv);
    }
    REFERENCE_TIME Stream() {
        // -1 stands for any answer other than S_OK, such as the one StreamTime gives without a
        // clock.
        REFERENCE_TIME t = -1;
        return StreamTime(t) == S_OK ? t : -1;
    }

private:
    // Must stay declared before m_clock: members are initialised in this order, and the clock's
    // constructor receives this field's address.
    HRESULT m_hrClock = S_OK;
    CSystemClock m_clock;
    Volume m_volume;
    AudioSeeking* m_pSeeking = nullptr;
};

class CompanionContract : public ContractTest {};

template <typename T>
T* Query(IUnknown* from, REFIID iid) {
    void* pv = nullptr;
    // On success the caller owns the reference and must release it.
    return from->QueryInterface(iid, &pv) == S_OK ? static_cast<T*>(pv) : nullptr;
}

TEST_F(CompanionContract, ClockAnswersAsTheFilterAndTimesTheStream) {
    auto* r = new CompanionRenderer;
    RendererGraph g(r);
    IBaseFilter* self = static_cast<IBaseFilter*>(r);
    IReferenceClock* clock = Query<IReferenceClock>(self, IID_IReferenceClock);
    ASSERT_NE(clock, nullptr);
    IBaseFilter* back = Query<IBaseFilter>(clock, IID_IBaseFilter);
    EXPECT_EQ(back, self) << "the clock's identity is the filter's";
    // Dropped at once so that the count checked next includes only the references still held.
    back->Release();
    // AddRef serves to read the count, and the Release after it restores the count.
    EXPECT_EQ(r->AddRef(), 3u) << "the graph fixture's, the clock's and this one";
    r->Release();

    EXPECT_EQ(r->Stream(), -1) << "no stream time without a clock";
    ASSERT_EQ(r->SetSyncSource(clock), S_OK);
    REFERENCE_TIME now = 0;
    ASSERT_TRUE(SUCCEEDED(clock->GetTime(&now)));
    // Run receives the clock's present time as the start, so stream time is the clock's time minus
    // now. The upper bound below, 10'000'000 units of 100 ns, is one second.
    ASSERT_EQ(r->Run(now), S_OK);
    const REFERENCE_TIME stream = r->Stream();
    EXPECT_GE(stream, 0);
    EXPECT_LT(stream, 10'000'000) << "stream time counts from the Run start";
    EXPECT_EQ(r->Stop(), S_OK);
    // The filter's reference to its clock counts on the filter itself. Without this call the
    // filter would hold itself alive.
    ASSERT_EQ(r->SetSyncSource(nullptr), S_OK);  // as the graph does before it lets go
    clock->Release();
}

TEST_F(CompanionContract, VolumeAndSeekingAnswerThroughTheFilter) {
    auto* r = new CompanionRenderer;
    RendererGraph g(r);
    IBaseFilter* self = static_cast<IBaseFilter*>(r);
    IBasicAudio* volume = Query<IBasicAudio>(self, IID_IBasicAudio);
    ASSERT_NE(volume, nullptr);
    // Volume is in hundredths of a decibel, so -500 is 5 dB below full level.
    EXPECT_EQ(volume->put_Volume(-500), S_OK);
    LONG level = 0;
    EXPECT_EQ(volume->get_Volume(&level), S_OK);
    EXPECT_EQ(level, -500);
    volume->Release();

    EXPECT_EQ(Query<IMediaSeeking>(self, IID_IMediaSeeking), nullptr)
        << "no seeking while the audio pin is unconnected";
    // From here on the filter hands out its seeking object, and that object has an upstream peer
    // to ask.
    ASSERT_EQ(g.audio->pin->Connect(r->Audio(), nullptr), S_OK);
    IMediaSeeking* seeking = Query<IMediaSeeking>(self, IID_IMediaSeeking);
    ASSERT_NE(seeking, nullptr);
    DWORD caps = 0;
    EXPECT_EQ(seeking->GetCapabilities(&caps), S_OK);
    EXPECT_EQ(caps, 0x13Fu);
    LONGLONG duration = 0;
    // GetCapabilities was answered by the override; this call passes through the pin to the
    // upstream source, so it proves the forwarding.
    EXPECT_EQ(seeking->GetDuration(&duration), S_OK);
    EXPECT_EQ(duration, RendererGraph::kAudioDuration);
    seeking->Release();

    IMediaPosition* position = Query<IMediaPosition>(self, IID_IMediaPosition);
    ASSERT_NE(position, nullptr);
    REFTIME seconds = 0;
    EXPECT_EQ(position->get_Duration(&seconds), S_OK);
    // IMediaPosition gives seconds as a floating-point number, while the source's duration is in
    // units of 100 ns, hence the division by 1e7.
    EXPECT_DOUBLE_EQ(seconds, RendererGraph::kAudioDuration / 1e7);
    position->Release();
}

}  // namespace
}  // namespace contract
