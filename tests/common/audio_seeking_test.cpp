// The renderer's audio seeking: its own capabilities and rate, everything else upstream of
// the audio pin.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/audio_seeking.h"
#include "platform/host/graph/test_sources.h"
#include "tests/baseclasses_kit/fake_pins.h"
#include "tests/host_graph/graph_fixture.h"

namespace {

using kit_test::FakeInputPin;
using kit_test::MockUpstreamPin;
using ::testing::_;
using ::testing::DoAll;
using ::testing::Return;
using ::testing::SetArgPointee;

class AudioSeeking : public ::testing::Test {
protected:
    void SetUp() override {
        seeking_ = new CMMRAudioSeeking(TEXT("Audio Seeking"), nullptr, &hr_, &pin_);
        // The object starts without a reference. This one keeps it alive independently of the two
        // interfaces queried below.
        seeking_->NonDelegatingAddRef();
        ASSERT_EQ(hr_, S_OK);
        seeking_->NonDelegatingQueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&ms_));
        seeking_->NonDelegatingQueryInterface(IID_IMediaPosition, reinterpret_cast<void**>(&mp_));
        ASSERT_NE(ms_, nullptr);
        ASSERT_NE(mp_, nullptr);
    }
    // The interfaces go first and the fixture's own reference last. The upstream count is checked
    // after that, when anything the object held should have been returned.
    void TearDown() override {
        ms_->Release();
        mp_->Release();
        seeking_->NonDelegatingRelease();
        EXPECT_EQ(upstream_.refs.load(), 1) << "a reference on upstream leaked";
    }

    // Its peer member decides whether the pin looks connected, so the tests switch states without
    // a real connection.
    FakeInputPin pin_;
    ::testing::StrictMock<MockUpstreamPin> upstream_;
    HRESULT hr_ = S_OK;
    CMMRAudioSeeking* seeking_ = nullptr;
    IMediaSeeking* ms_ = nullptr;
    IMediaPosition* mp_ = nullptr;
};

TEST_F(AudioSeeking, CapabilitiesAndRateAreItsOwnConnectedOrNot) {
    // The strict mock fails any upstream call: neither is passed on.
    for (bool connected : {false, true}) {
        pin_.peer = connected ? static_cast<IPin*>(&upstream_) : nullptr;
        DWORD caps = 0;
        EXPECT_EQ(ms_->GetCapabilities(&caps), S_OK);
        // Bits 0x40 and 0x80 are clear in 0x13F, and the value is the same in both passes of the
        // loop.
        EXPECT_EQ(caps, 0x13Fu) << "no playing backwards, no segments";
        // Rates on either side of 1.0 are refused, so a renderer at normal speed is what callers
        // can count on.
        EXPECT_EQ(ms_->SetRate(2.0), E_INVALIDARG);
        EXPECT_EQ(ms_->SetRate(0.5), E_INVALIDARG);
        EXPECT_EQ(ms_->SetRate(1.0), S_OK);
    }
    EXPECT_EQ(ms_->GetCapabilities(nullptr), E_POINTER);
}

TEST_F(AudioSeeking, EverythingElseIsAnsweredUpstream) {
    LONGLONG t = 0;
    // Asked before a peer is set, so the strict mock sees no call.
    EXPECT_EQ(ms_->GetDuration(&t), VFW_E_NOT_CONNECTED) << "unconnected: the base's answer";

    // Each expectation below allows one call, so a request that was answered locally or forwarded
    // twice fails the test.
    pin_.peer = &upstream_;
    EXPECT_CALL(upstream_, CheckCapabilities(_))
        .WillOnce(DoAll(SetArgPointee<0>(0x3), Return(S_FALSE)));
    EXPECT_CALL(upstream_, GetDuration(_)).WillOnce(DoAll(SetArgPointee<0>(900), Return(S_OK)));
    EXPECT_CALL(upstream_, SetPositions(_, AM_SEEKING_AbsolutePositioning, _, 0))
        .WillOnce(Return(S_OK));
    EXPECT_CALL(upstream_, GetRate(_)).WillOnce(DoAll(SetArgPointee<0>(1.0), Return(S_OK)));
    // The last two expectations arrive through IMediaPosition. The 0.25 seconds here and the 900
    // above do not correspond, which shows that each call is forwarded to its own counterpart and
    // neither is computed from the other.
    EXPECT_CALL(upstream_, get_Duration(_)).WillOnce(DoAll(SetArgPointee<0>(0.25), Return(S_OK)));
    EXPECT_CALL(upstream_, CanSeekBackward(_))
        .WillOnce(DoAll(SetArgPointee<0>(OAFALSE), Return(S_OK)));

    // Goes in as the full set and comes back as 0x3, so the argument has to travel both ways and
    // S_FALSE must not be turned into S_OK or an error.
    DWORD caps = 0x13F;
    EXPECT_EQ(ms_->CheckCapabilities(&caps), S_FALSE);
    EXPECT_EQ(caps, 0x3u);
    EXPECT_EQ(ms_->GetDuration(&t), S_OK);
    EXPECT_EQ(t, 900);
    t = 450;
    EXPECT_EQ(ms_->SetPositions(&t, AM_SEEKING_AbsolutePositioning, nullptr, 0), S_OK);
    double rate = 0;
    EXPECT_EQ(ms_->GetRate(&rate), S_OK);
    REFTIME seconds = 0;
    EXPECT_EQ(mp_->get_Duration(&seconds), S_OK);
    // An exact comparison works because 0.25 has an exact binary form and is passed through
    // unchanged.
    EXPECT_EQ(seconds, 0.25);
    // Starts at the opposite value so that an unwritten result would be noticed.
    LONG can = OATRUE;
    EXPECT_EQ(mp_->CanSeekBackward(&can), S_OK);
    EXPECT_EQ(can, OAFALSE);
}

// An audio renderer as the redirection renderer hands out its seeking: through its input
// pin's CMMRAudioSeeking, and only while that pin is connected.
class SeekingAudioSink : public mmr::test::SinkFilter {
public:
    SeekingAudioSink() : SinkFilter(MEDIATYPE_Audio) {
        // The pin is passed twice: as the outer unknown, so that references on the seeking
        // interfaces count on the pin, and as the pin whose peer is asked. m_hr already holds
        // S_OK, since member initialisers run before this body.
        m_seeking = new CMMRAudioSeeking(TEXT("Audio Seeking"), Pin(), &m_hr, Pin());
    }
    // No reference of its own is taken on the aggregated object, so it is deleted directly. This
    // runs before the base destructor, while SinkFilter is still whole.
    ~SeekingAudioSink() override { delete m_seeking; }
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
        // The result of the constructor is checked as well, so a seeking object that failed to
        // build is not handed out.
        if ((riid == IID_IMediaSeeking || riid == IID_IMediaPosition) && m_hr == S_OK) {
            IPin* peer = nullptr;
            if (Pin()->ConnectedTo(&peer) == S_OK) {
                // ConnectedTo returns the peer with a reference. The peer was needed just to learn
                // the state, so the reference goes back at once.
                peer->Release();
                // The non-delegating query is needed here, because the delegating one would go to
                // the pin as outer unknown and miss the object's own interfaces.
                return m_seeking->NonDelegatingQueryInterface(riid, ppv);
            }
        }
        // While unconnected, the seeking interfaces fall through to the base like any other
        // request.
        return SinkFilter::NonDelegatingQueryInterface(riid, ppv);
    }

private:
    HRESULT m_hr = S_OK;
    CMMRAudioSeeking* m_seeking = nullptr;
};

TEST(AudioSeekingInAGraph, TheGraphSeesItsCapabilitiesAndSeeksTheSource) {
    mmr::test::RegistryScope registry;
    mmr::host::ComPtr<IGraphBuilder> graph = mmr::test::MakeGraph();
    ASSERT_TRUE(graph);
    mmr::host::ComPtr<IBaseFilter> source;
    ASSERT_EQ(mmr::host::CreateTestSource(mmr::host::PcmAudioSourceConfig(2, 44100, 16, 200000, 50),
                                          source.Out()),
              S_OK);
    // Ownership passes to the sink pointer through the query below, and raw remains a plain
    // pointer for reaching the test methods.
    auto* raw = new SeekingAudioSink;
    mmr::host::ComPtr<IBaseFilter> sink;
    raw->NonDelegatingQueryInterface(IID_IBaseFilter, sink.OutVoid());
    ASSERT_EQ(graph->AddFilter(source.Get(), u"source"), S_OK);
    ASSERT_EQ(graph->AddFilter(sink.Get(), u"sink"), S_OK);

    mmr::host::ComPtr<IMediaSeeking> seeking;
    // Fetched before the sink is connected, when the sink does not yet offer its seeking object.
    // The answers after ConnectDirect show that the graph picks it up later.
    ASSERT_EQ(graph->QueryInterface(IID_IMediaSeeking, seeking.OutVoid()), S_OK);
    DWORD caps = 0;
    mmr::host::ComPtr<IPin> out = mmr::test::FirstPin(source.Get(), PINDIR_OUTPUT);
    ASSERT_EQ(graph->ConnectDirect(out.Get(), raw->Pin(), nullptr), S_OK);
    EXPECT_EQ(seeking->GetCapabilities(&caps), S_OK);
    EXPECT_EQ(caps, 0x13Fu) << "the renderer's own, whatever the source offers";
    LONGLONG duration = 0;
    EXPECT_EQ(seeking->GetDuration(&duration), S_OK);
    // 50 buffers of 200000 units make 10000000, which is one second in units of 100 ns.
    EXPECT_EQ(duration, 50 * 200000) << "the source's";
    EXPECT_EQ(seeking->SetRate(2.0), E_INVALIDARG);
    EXPECT_EQ(seeking->SetRate(1.0), S_OK);

    // A seek while paused reaches the source, which flushes down to the renderer.
    mmr::host::ComPtr<IMediaControl> control;
    ASSERT_EQ(graph->QueryInterface(IID_IMediaControl, control.OutVoid()), S_OK);
    ASSERT_TRUE(SUCCEEDED(control->Pause()));
    // Waiting for a sample makes sure the source is streaming before the seek.
    ASSERT_TRUE(raw->WaitForSamples(1, 5000));
    // Read just before the seek, so that earlier flushes do not satisfy the check below.
    const int flushes = raw->Flushes();
    // 0.4 seconds, inside the one second the source lasts.
    LONGLONG to = 4000000;
    EXPECT_EQ(seeking->SetPositions(&to, AM_SEEKING_AbsolutePositioning, nullptr,
                                    AM_SEEKING_NoPositioning),
              S_OK);
    EXPECT_GT(raw->Flushes(), flushes);
    EXPECT_TRUE(SUCCEEDED(control->Stop()));
}

}  // namespace
