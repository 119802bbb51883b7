// Pass-through seeking (CPosPassThru) and a source's own seeking (CSourceSeeking).
#include "platform/baseclasses/seeking.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "tests/baseclasses_kit/fake_pins.h"

namespace {

using kit_test::FakeInputPin;
using kit_test::MockUpstreamPin;
using ::testing::_;
using ::testing::DoAll;
using ::testing::Pointee;
using ::testing::Return;
using ::testing::SetArgPointee;

// Holds an object's IMediaSeeking and IMediaPosition and releases them at the end.
template <typename T>
struct Held {
    T* obj;
    IMediaSeeking* seeking = nullptr;
    IMediaPosition* position = nullptr;
    // The object's own reference is taken before the queries, so it stays alive whatever they do.
    // Both pointers start as null, and a query that fails is not reported here; tests that depend
    // on an interface check the pointer themselves.
    explicit Held(T* o) : obj(o) {
        obj->NonDelegatingAddRef();
        obj->NonDelegatingQueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking));
        obj->NonDelegatingQueryInterface(IID_IMediaPosition, reinterpret_cast<void**>(&position));
    }
    // The interface references go first and the object's own reference last, because that last
    // release may delete the object the interfaces belong to.
    ~Held() {
        if (seeking != nullptr)
            seeking->Release();
        if (position != nullptr)
            position->Release();
        obj->NonDelegatingRelease();
    }
};

// Member order matters: pass takes the addresses of hr and input in its initializer, so both must
// be declared before it, and they then also outlive it. The upstream mock is strict, so a call
// that a test did not expect fails that test.
class PosPassThruTest : public ::testing::Test {
protected:
    FakeInputPin input;
    ::testing::StrictMock<MockUpstreamPin> upstream;
    HRESULT hr = S_OK;
    Held<CPosPassThru> pass{new CPosPassThru(TEXT("pass"), nullptr, &hr, &input)};

    // The pass member is still alive when this runs, so a count of 1 shows that the pass-through
    // keeps no reference to the peer between calls, not merely that it drops one when destroyed.
    void TearDown() override { EXPECT_EQ(upstream.refs.load(), 1) << "a peer reference leaked"; }
};

TEST_F(PosPassThruTest, UnconnectedAnswersNotConnected) {
    // Both interfaces are offered even though no pin is connected. The missing connection shows up
    // only in the answers of the calls below.
    ASSERT_NE(pass.seeking, nullptr);
    ASSERT_NE(pass.position, nullptr);
    LONGLONG t = 0;
    REFTIME rt = 0;
    EXPECT_EQ(pass.seeking->GetDuration(&t), VFW_E_NOT_CONNECTED);
    EXPECT_EQ(pass.seeking->SetPositions(&t, AM_SEEKING_AbsolutePositioning, nullptr, 0),
              VFW_E_NOT_CONNECTED);
    EXPECT_EQ(pass.seeking->GetCurrentPosition(&t), VFW_E_NOT_CONNECTED);
    EXPECT_EQ(pass.position->get_Duration(&rt), VFW_E_NOT_CONNECTED);
    EXPECT_EQ(pass.position->put_CurrentPosition(1.0), VFW_E_NOT_CONNECTED);
}

TEST_F(PosPassThruTest, PeerWithoutTheInterfaceIsNotImplemented) {
    // Setting the peer is what makes the input pin count as connected. With both offers switched
    // off, the answer changes from VFW_E_NOT_CONNECTED to E_NOTIMPL, so a caller can tell the two
    // situations apart.
    input.peer = &upstream;
    upstream.offerSeeking = false;
    upstream.offerPosition = false;
    LONGLONG t = 0;
    REFTIME rt = 0;
    EXPECT_EQ(pass.seeking->GetStopPosition(&t), E_NOTIMPL);
    EXPECT_EQ(pass.position->get_StopTime(&rt), E_NOTIMPL);
}

TEST_F(PosPassThruTest, CallsReachTheUpstreamPinWithTheirArguments) {
    input.peer = &upstream;
    LONGLONG current = 100000000;
    LONGLONG stop = 123;
    // The very pointers and flags arrive upstream, and upstream's answer comes back.
    EXPECT_CALL(upstream, SetPositions(&current, AM_SEEKING_AbsolutePositioning, &stop,
                                       AM_SEEKING_NoPositioning))
        .WillOnce(Return(S_FALSE));
    // S_FALSE is a success code, so this also catches a forwarder that turns every success into
    // S_OK.
    EXPECT_EQ(pass.seeking->SetPositions(&current, AM_SEEKING_AbsolutePositioning, &stop,
                                         AM_SEEKING_NoPositioning),
              S_FALSE);

    // The mock writes 42 through the pointer it receives. Finding it in the caller's variable,
    // which starts at 0, shows that the output pointer was handed on.
    EXPECT_CALL(upstream, GetDuration(_)).WillOnce(DoAll(SetArgPointee<0>(42), Return(S_OK)));
    LONGLONG duration = 0;
    EXPECT_EQ(pass.seeking->GetDuration(&duration), S_OK);
    EXPECT_EQ(duration, 42);

    // Pointee compares the GUID's value here, whereas the ConvertTimeFormat expectation below
    // compares the addresses of both formats.
    EXPECT_CALL(upstream, IsFormatSupported(Pointee(TIME_FORMAT_FRAME))).WillOnce(Return(S_FALSE));
    EXPECT_EQ(pass.seeking->IsFormatSupported(&TIME_FORMAT_FRAME), S_FALSE);

    EXPECT_CALL(upstream, ConvertTimeFormat(_, &TIME_FORMAT_MEDIA_TIME, 7, &TIME_FORMAT_FRAME))
        .WillOnce(Return(E_INVALIDARG));
    LONGLONG target = 0;
    EXPECT_EQ(
        pass.seeking->ConvertTimeFormat(&target, &TIME_FORMAT_MEDIA_TIME, 7, &TIME_FORMAT_FRAME),
        E_INVALIDARG);

    EXPECT_CALL(upstream, SetRate(0.5)).WillOnce(Return(S_OK));
    EXPECT_EQ(pass.seeking->SetRate(0.5), S_OK);

    // No media time of our own: the current position is upstream's.
    EXPECT_CALL(upstream, GetCurrentPosition(_)).WillOnce(DoAll(SetArgPointee<0>(9), Return(S_OK)));
    LONGLONG now = 0;
    EXPECT_EQ(pass.seeking->GetCurrentPosition(&now), S_OK);
    EXPECT_EQ(now, 9);

    EXPECT_CALL(upstream, put_CurrentPosition(2.5)).WillOnce(Return(S_OK));
    EXPECT_EQ(pass.position->put_CurrentPosition(2.5), S_OK);
    EXPECT_CALL(upstream, CanSeekBackward(_))
        .WillOnce(DoAll(SetArgPointee<0>(OAFALSE), Return(S_OK)));
    // Starts as OATRUE, the opposite of the mock's answer, so the OAFALSE below must have come
    // from upstream.
    LONG can = OATRUE;
    EXPECT_EQ(pass.position->CanSeekBackward(&can), S_OK);
    EXPECT_EQ(can, OAFALSE);
}

// A renderer's seeking object that answers the capabilities itself, as the redirection
// renderer's does; the rest must still be upstream's.
class OwnCapsPassThru : public CPosPassThru {
public:
    using CPosPassThru::CPosPassThru;
    STDMETHODIMP GetCapabilities(DWORD* caps) override {
        *caps = 0x13F;
        return S_OK;
    }
};

TEST_F(PosPassThruTest, ReplacedCallStaysLocalOthersStillPass) {
    input.peer = &upstream;
    // This second object shares the fixture's input pin. It is a local, so it is released before
    // TearDown counts the peer's references.
    Held<OwnCapsPassThru> own{new OwnCapsPassThru(TEXT("own"), nullptr, &hr, &input)};
    DWORD caps = 0;
    EXPECT_EQ(own.seeking->GetCapabilities(&caps), S_OK);  // strict mock: upstream not asked
    EXPECT_EQ(caps, 0x13Fu);
    // CheckCapabilities is not overridden, so it still goes upstream. It is not worked out from
    // the locally replaced GetCapabilities, and the S_FALSE seen below is the mock's.
    EXPECT_CALL(upstream, CheckCapabilities(_)).WillOnce(Return(S_FALSE));
    DWORD check = AM_SEEKING_CanSeekAbsolute;
    EXPECT_EQ(own.seeking->CheckCapabilities(&check), S_FALSE);
}

TEST(PosPassThru, IdentityAndConstruction) {
    FakeInputPin input;
    HRESULT hr = S_OK;
    Held<CPosPassThru> pass{new CPosPassThru(TEXT("pass"), nullptr, &hr, &input)};
    EXPECT_EQ(hr, S_OK);
    IDispatch* dispatch = nullptr;
    // IDispatch is asked for through the seeking interface, which shows that one interface leads
    // to the others on the same object. The reference it yields is released separately below,
    // because Held knows nothing of it.
    ASSERT_EQ(pass.seeking->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)),
              S_OK);
    UINT count = 7;
    EXPECT_EQ(dispatch->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, nullptr, 0, 0, nullptr), E_NOTIMPL);
    dispatch->Release();

    // A constructor has no return value, so a missing pin is reported through the result pointer.
    // Starting from S_OK shows that the constructor wrote E_POINTER. The object sits on the stack
    // and no reference to it is taken or released.
    HRESULT noPin = S_OK;
    CPosPassThru orphan(TEXT("orphan"), nullptr, &noPin, nullptr);
    EXPECT_EQ(noPin, E_POINTER);
}

// Walks the position through its three sources in turn: the registered start time, then upstream's
// stop position after the end of the stream, then upstream's current position once the
// registration is reset. Each step depends on the state left by the one before.
TEST(RendererPosPassThru, CurrentPositionFromTheRegisteredMediaTime) {
    FakeInputPin input;
    ::testing::StrictMock<MockUpstreamPin> upstream;
    input.peer = &upstream;
    HRESULT hr = S_OK;
    // The plain pointer is kept for the calls that belong to the class and not to an interface.
    // Held owns the only lasting reference, so the pointer is valid just as long as held is.
    auto* renderer = new CRendererPosPassThru(TEXT("renderer"), nullptr, &hr, &input);
    Held<CRendererPosPassThru> held{renderer};

    // Of the two times it is the start, 5000, that comes back as the current position, not the
    // end, 6000.
    renderer->RegisterMediaTime(5000, 6000);
    LONGLONG now = 0;
    EXPECT_EQ(held.seeking->GetCurrentPosition(&now), S_OK);
    EXPECT_EQ(now, 5000);  // strict mock: upstream not asked

    renderer->EOS();  // strict mock: upstream not asked on the streaming thread
    // EOS only changes the state. The stop position is fetched later, when somebody asks for the
    // current position, which is why this expectation is set after the EOS call.
    EXPECT_CALL(upstream, GetStopPosition(_))
        .WillOnce(DoAll(SetArgPointee<0>(90000), Return(S_OK)));
    EXPECT_EQ(held.seeking->GetCurrentPosition(&now), S_OK);
    EXPECT_EQ(now, 90000);

    // Clears both the registered time and the end-of-stream state, so the next query goes upstream
    // for the current position again.
    renderer->ResetMediaTime();
    EXPECT_CALL(upstream, GetCurrentPosition(_)).WillOnce(DoAll(SetArgPointee<0>(1), Return(S_OK)));
    EXPECT_EQ(held.seeking->GetCurrentPosition(&now), S_OK);
    EXPECT_EQ(now, 1);
    EXPECT_EQ(upstream.refs.load(), 1);
}

// A source's seeking object with start 20 and stop 100 (duration 100) that records its
// change notifications and whether its lock was held during them.
class TestSourceSeeking : public CSourceSeeking {
public:
    explicit TestSourceSeeking(CCritSec* lock)
        : CSourceSeeking(TEXT("source"), nullptr, &hr, lock) {
        // The start is deliberately not 0, so absolute and relative moves can be told apart:
        // absolute 30 and relative 10 both end at 30. The values are set in the body, after the
        // base constructor has run.
        m_rtStart = 20;
        m_rtStop = 100;
        m_rtDuration = 100;
    }
    std::vector<char> changes;  // 's' start, 'e' stop, 'r' rate
    bool lockHeldInChange = false;
    // What ChangeRate will answer. Start and stop changes always succeed in this class, so the
    // rate is the only change a test can have refused.
    HRESULT rateAnswer = S_OK;
    HRESULT hr = S_OK;

    REFERENCE_TIME Start() { return m_rtStart; }
    REFERENCE_TIME Stop() { return m_rtStop; }
    void SetCaps(DWORD caps) { m_dwSeekingCaps = caps; }

protected:
    HRESULT ChangeStart() override { return Note('s', S_OK); }
    HRESULT ChangeStop() override { return Note('e', S_OK); }
    HRESULT ChangeRate() override { return Note('r', rateAnswer); }

private:
    HRESULT Note(char what, HRESULT answer) {
        changes.push_back(what);
        // The |= makes the flag sticky: one notification under the lock is enough to set it, and
        // later ones cannot clear it.
        lockHeldInChange |= CritCheckIn(m_pLock) != FALSE;
        return answer;
    }
};

// One row of the SetPositions table. The two values are passed even when their flags are kNone, so
// a row can show that they are ignored. The last fields give the state afterwards and the
// notifications in the order they must arrive.
struct PositionsCase {
    const char* name;
    DWORD currentFlags;
    LONGLONG current;
    DWORD stopFlags;
    LONGLONG stop;
    HRESULT expected;
    REFERENCE_TIME start_after;
    REFERENCE_TIME stop_after;
    std::vector<char> changes;
};

constexpr DWORD kAbs = AM_SEEKING_AbsolutePositioning;
constexpr DWORD kRel = AM_SEEKING_RelativePositioning;
constexpr DWORD kInc = AM_SEEKING_IncrementalPositioning;
constexpr DWORD kNone = AM_SEEKING_NoPositioning;
// The largest signed 64-bit value. Added to the stop of 100 it cannot be represented, which is
// what the overflow row needs.
constexpr LONGLONG kMax = 0x7FFFFFFFFFFFFFFFLL;

class SourceSeekingPositions : public ::testing::TestWithParam<PositionsCase> {};

TEST_P(SourceSeekingPositions, SetPositionsFlags) {
    const PositionsCase& c = GetParam();
    // Every row builds its own object, so each one begins at start 20 and stop 100 whatever the
    // other rows did.
    CCritSec lock;
    TestSourceSeeking seeking(&lock);
    LONGLONG current = c.current;
    LONGLONG stop = c.stop;
    // The call gets copies of the row's values, so a write through either pointer would change the
    // copy and could be compared with the row afterwards.
    EXPECT_EQ(seeking.SetPositions(&current, c.currentFlags, &stop, c.stopFlags), c.expected);
    EXPECT_EQ(seeking.Start(), c.start_after);
    EXPECT_EQ(seeking.Stop(), c.stop_after);
    EXPECT_EQ(seeking.changes, c.changes);
    EXPECT_FALSE(seeking.lockHeldInChange);
    EXPECT_EQ(current, c.current) << "no AM_SEEKING_ReturnTime: the caller's value stays";
}

// Relative moves count from the old value of the same end: stop 100 - 10 = 90. An incremental stop
// counts from the new start, 40 + 5 = 45, and has no meaning for the start itself. When both ends
// change, the stop is notified before the start. A start of 120 is refused even with no stop
// given, because it is checked against the stored stop of 100. A refused call changes neither end
// and notifies nobody, even if one of its two values was acceptable alone.
INSTANTIATE_TEST_SUITE_P(
    Table, SourceSeekingPositions,
    ::testing::Values(
        PositionsCase{"absolute_start", kAbs, 30, kNone, 0, S_OK, 30, 100, {'s'}},
        PositionsCase{"relative_start", kRel, 10, kNone, 0, S_OK, 30, 100, {'s'}},
        PositionsCase{"absolute_stop", kNone, 0, kAbs, 50, S_OK, 20, 50, {'e'}},
        PositionsCase{"relative_stop", kNone, 0, kRel, -10, S_OK, 20, 90, {'e'}},
        PositionsCase{"incremental_stop", kAbs, 40, kInc, 5, S_OK, 40, 45, {'e', 's'}},
        PositionsCase{"no_positioning", kNone, 999, kNone, 999, S_OK, 20, 100, {}},
        PositionsCase{"stop_before_start", kAbs, 60, kAbs, 50, E_INVALIDARG, 20, 100, {}},
        PositionsCase{"start_past_stop", kAbs, 120, kNone, 0, E_INVALIDARG, 20, 100, {}},
        PositionsCase{"incremental_start", kInc, 5, kNone, 0, E_INVALIDARG, 20, 100, {}},
        PositionsCase{"relative_overflow", kNone, 0, kRel, kMax, E_INVALIDARG, 20, 100, {}},
        // Flags beyond the positioning bits do not change where the stream goes.
        PositionsCase{"key_frame_flag",
                      kAbs | AM_SEEKING_SeekToKeyFrame,
                      25,
                      kNone,
                      0,
                      S_OK,
                      25,
                      100,
                      {'s'}}),
    [](const ::testing::TestParamInfo<PositionsCase>& info) { return info.param.name; });

TEST(SourceSeeking, NullTimesAndReturnTime) {
    CCritSec lock;
    TestSourceSeeking seeking(&lock);
    LONGLONG stop = 0;
    // A null pointer is an error only when its flags ask for a move. The next call passes two null
    // pointers with kNone and succeeds.
    EXPECT_EQ(seeking.SetPositions(nullptr, kAbs, &stop, kNone), E_POINTER);
    EXPECT_EQ(seeking.SetPositions(nullptr, kNone, nullptr, kNone), S_OK);  // nothing asked

    LONGLONG current = 10;
    stop = 5;
    // The relative 10 moves the start from 20 to 30, and the incremental 5 is added to that new
    // start, giving 35. AM_SEEKING_ReturnTime then overwrites the caller's offsets with these
    // absolute results.
    ASSERT_EQ(seeking.SetPositions(&current, kRel | AM_SEEKING_ReturnTime, &stop,
                                   kInc | AM_SEEKING_ReturnTime),
              S_OK);
    EXPECT_EQ(current, 30);
    EXPECT_EQ(stop, 35);
    LONGLONG gotStart = 0;
    LONGLONG gotStop = 0;
    EXPECT_EQ(seeking.GetPositions(&gotStart, &gotStop), S_OK);
    EXPECT_EQ(gotStart, 30);
    EXPECT_EQ(gotStop, 35);
}

TEST(SourceSeeking, RateRefusalsAndRollback) {
    CCritSec lock;
    TestSourceSeeking seeking(&lock);
    double rate = 0;
    // A rate of 0 is refused before ChangeRate is called, so the log stays empty.
    EXPECT_EQ(seeking.SetRate(0.0), E_INVALIDARG);
    EXPECT_TRUE(seeking.changes.empty());
    EXPECT_EQ(seeking.SetRate(2.0), S_OK);
    EXPECT_EQ(seeking.GetRate(&rate), S_OK);
    EXPECT_EQ(rate, 2.0);
    seeking.rateAnswer = E_INVALIDARG;  // the stream cannot play at this rate
    // Unlike 0, this rate reaches ChangeRate, which refuses it. The error comes back to the caller
    // and the stored rate returns to 2.0.
    EXPECT_EQ(seeking.SetRate(-1.0), E_INVALIDARG);
    EXPECT_EQ(seeking.GetRate(&rate), S_OK);
    EXPECT_EQ(rate, 2.0);
    // The two letters belong to the 2.0 and -1.0 attempts. Putting the old rate back does not
    // cause a third notification.
    EXPECT_EQ(seeking.changes, (std::vector<char>{'r', 'r'}));
}

TEST(SourceSeeking, TimeFormatsAndQueries) {
    CCritSec lock;
    TestSourceSeeking seeking(&lock);
    EXPECT_EQ(seeking.IsFormatSupported(&TIME_FORMAT_MEDIA_TIME), S_OK);
    EXPECT_EQ(seeking.IsFormatSupported(&TIME_FORMAT_FRAME), S_FALSE);
    EXPECT_EQ(seeking.SetTimeFormat(&TIME_FORMAT_MEDIA_TIME), S_OK);
    // Asking about an unsupported format gives S_FALSE, which is still a success code, but trying
    // to select one is an error.
    EXPECT_EQ(seeking.SetTimeFormat(&TIME_FORMAT_BYTE), E_INVALIDARG);
    EXPECT_EQ(seeking.IsUsingTimeFormat(&TIME_FORMAT_FRAME), S_FALSE);
    GUID format{};
    EXPECT_EQ(seeking.GetTimeFormat(&format), S_OK);
    EXPECT_EQ(format, TIME_FORMAT_MEDIA_TIME);
    LONGLONG target = 0;
    // A null format stands for the one in use, here media time, so source and target agree and 77
    // passes through unchanged.
    EXPECT_EQ(seeking.ConvertTimeFormat(&target, nullptr, 77, &TIME_FORMAT_MEDIA_TIME), S_OK);
    EXPECT_EQ(target, 77);
    // The null target is acceptable, but frames cannot be converted, so the call fails.
    EXPECT_EQ(seeking.ConvertTimeFormat(&target, &TIME_FORMAT_FRAME, 77, nullptr), E_INVALIDARG);

    LONGLONG t = 0;
    EXPECT_EQ(seeking.GetCurrentPosition(&t), E_NOTIMPL);
    EXPECT_EQ(seeking.GetDuration(&t), S_OK);
    EXPECT_EQ(t, 100);
    // Both start at -1, which the call must overwrite with the range from 0 to 100.
    LONGLONG earliest = -1;
    LONGLONG latest = -1;
    EXPECT_EQ(seeking.GetAvailable(&earliest, &latest), S_OK);
    EXPECT_EQ(earliest, 0);
    EXPECT_EQ(latest, 100);
    EXPECT_EQ(seeking.GetDuration(nullptr), E_POINTER);
}

TEST(SourceSeeking, CheckCapabilities) {
    CCritSec lock;
    TestSourceSeeking seeking(&lock);
    // Just two capabilities are switched on; the three cases below ask for both of them, for one
    // plus a missing one, and for a missing one alone.
    seeking.SetCaps(AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanGetDuration);
    // The call narrows the caller's mask to what is supported, and its result tells how much was
    // left: S_OK for everything asked, S_FALSE for a part and E_FAIL for nothing.
    struct {
        DWORD asked;
        HRESULT expected;
        DWORD left;
    } cases[] = {
        {AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanGetDuration, S_OK,
         AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanGetDuration},
        {AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanPlayBackwards, S_FALSE,
         AM_SEEKING_CanSeekAbsolute},
        {AM_SEEKING_CanDoSegments, E_FAIL, 0},
    };
    for (const auto& c : cases) {
        // A copy is passed because the call writes to it, while the row's original mask is still
        // needed for the failure messages.
        DWORD caps = c.asked;
        EXPECT_EQ(seeking.CheckCapabilities(&caps), c.expected) << std::hex << c.asked;
        EXPECT_EQ(caps, c.left) << std::hex << c.asked;
    }
}

}  // namespace
