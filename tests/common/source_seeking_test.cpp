// The source filter's seeking and position objects on an OPEN_URL reply, with SET_POSITIONS
// seen by a scripted client on an in-memory channel.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "common/source_seeking.h"
#include "tests/netserver/fake_client.h"

namespace mmr::test {
namespace {

constexpr LONGLONG kMinute = 600000000;

MmrOpenUrlReply Reply(uint32_t caps, int64_t duration) {
    MmrOpenUrlReply r;
    r.videoWidth = 320;
    r.videoHeight = 240;
    r.seekingCapabilities = caps;
    r.duration = duration;
    return r;
}

// The SET_POSITIONS records the client saw, as raw bytes after checking their header.
std::vector<std::vector<uint8_t>> SetPositionsSeen(ScriptedClient& client, int32_t session) {
    std::vector<std::vector<uint8_t>> out;
    for (const SeenCommand& c : client.Seen()) {
        if (c.header.commandId != SET_POSITIONS)
            continue;
        EXPECT_EQ(c.header.sessionId, session);
        EXPECT_EQ(c.header.reserved, 0);
        EXPECT_EQ(c.header.payloadLength, 32);
        out.push_back(c.payload);
    }
    return out;
}

// The 32 bytes SET_POSITIONS must carry, written out field by field.
std::vector<uint8_t> Expected(int64_t current, uint32_t currentFlags, int64_t stop,
                              uint32_t stopFlags) {
    std::vector<uint8_t> b(32, 0);
    for (int i = 0; i < 8; ++i) {
        b[static_cast<size_t>(i)] = static_cast<uint8_t>(static_cast<uint64_t>(current) >> (8 * i));
        b[static_cast<size_t>(16 + i)] =
            static_cast<uint8_t>(static_cast<uint64_t>(stop) >> (8 * i));
    }
    for (int i = 0; i < 4; ++i) {
        b[static_cast<size_t>(8 + i)] = static_cast<uint8_t>(currentFlags >> (8 * i));
        b[static_cast<size_t>(24 + i)] = static_cast<uint8_t>(stopFlags >> (8 * i));
    }
    return b;
}

class SourceSeeking : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(fx_.Register(&sid_), 0); }

    // The objects as the filter makes them: no name, the filter's lock, the reply.
    CMMRSourceSeeking* MakeSeeking(MmrOpenUrlReply reply, bool linked = true) {
        HRESULT hr = S_OK;
        auto* s = new CMMRSourceSeeking(nullptr, nullptr, &hr, &lock_, reply,
                                        linked ? fx_.server.get() : nullptr, sid_);
        EXPECT_EQ(hr, S_OK);
        s->NonDelegatingAddRef();
        return s;
    }

    ServerFixture fx_{0.01};
    CCritSec lock_;
    int32_t sid_ = -1;
};

TEST_F(SourceSeeking, PositionsDurationAndCapabilitiesComeFromTheReply) {
    CMMRSourceSeeking* s = MakeSeeking(Reply(0x5, kMinute));
    LONGLONG d = 0, stop = 0, cur = -1;
    EXPECT_EQ(s->GetDuration(&d), S_OK);
    EXPECT_EQ(s->GetStopPosition(&stop), S_OK);
    EXPECT_EQ(d, kMinute);
    EXPECT_EQ(stop, kMinute);
    EXPECT_EQ(s->GetPositions(&cur, &stop), S_OK);
    EXPECT_EQ(cur, 0);
    EXPECT_EQ(stop, kMinute);
    EXPECT_EQ(s->GetCurrentPosition(&cur), E_NOTIMPL);
    DWORD caps = 0;
    EXPECT_EQ(s->GetCapabilities(&caps), S_OK);
    EXPECT_EQ(caps, 0x5u);
    caps = 0x5;
    EXPECT_EQ(s->CheckCapabilities(&caps), S_OK);
    caps = 0x3;
    EXPECT_EQ(s->CheckCapabilities(&caps), S_FALSE) << "only absolute of absolute and forwards";
    EXPECT_EQ(caps, 0x1u);
    EXPECT_EQ(s->IsFormatSupported(&TIME_FORMAT_MEDIA_TIME), S_OK);
    EXPECT_NE(s->IsFormatSupported(&TIME_FORMAT_FRAME), S_OK);
    double rate = 0;
    EXPECT_EQ(s->GetRate(&rate), S_OK);
    EXPECT_EQ(rate, 1.0);
    s->NonDelegatingRelease();
}

TEST_F(SourceSeeking, SetPositionsGoesToTheClientByteForByte) {
    CMMRSourceSeeking* s = MakeSeeking(Reply(0xF, kMinute));
    struct Case {
        LONGLONG current;
        DWORD currentFlags;
        LONGLONG stop;
        DWORD stopFlags;
    } cases[] = {
        // 10 s, absolute, with the stop left alone: the stop value goes out as given.
        {100000000, AM_SEEKING_AbsolutePositioning, 123456789, AM_SEEKING_NoPositioning},
        // Relative, segment and return-time flags are not interpreted.
        {-50000000, AM_SEEKING_RelativePositioning | AM_SEEKING_Segment, 0,
         AM_SEEKING_IncrementalPositioning | AM_SEEKING_ReturnTime},
        // Values the base would refuse (stop before start, past the duration, negative).
        {kMinute * 5, AM_SEEKING_AbsolutePositioning, -1, AM_SEEKING_AbsolutePositioning},
        {INT64_MIN, 0xFFFFFFFF, INT64_MAX, 0x80000001},
    };
    std::vector<std::vector<uint8_t>> want;
    for (Case c : cases) {
        EXPECT_EQ(s->SetPositions(&c.current, c.currentFlags, &c.stop, c.stopFlags), S_OK);
        want.push_back(Expected(c.current, c.currentFlags, c.stop, c.stopFlags));
    }
    EXPECT_EQ(SetPositionsSeen(*fx_.client, sid_), want);
    // The client carries out the seek; the object's own positions stay.
    LONGLONG cur = -1, stop = -1;
    EXPECT_EQ(s->GetPositions(&cur, &stop), S_OK);
    EXPECT_EQ(cur, 0);
    EXPECT_EQ(stop, kMinute);
    s->NonDelegatingRelease();
}

TEST_F(SourceSeeking, MissingTimesRefusalsAndNoLink) {
    CMMRSourceSeeking* s = MakeSeeking(Reply(0xF, kMinute));
    LONGLONG t = 100000000;
    // A time may be left out where its flags ask for no positioning: 0 goes in its place.
    EXPECT_EQ(s->SetPositions(&t, AM_SEEKING_AbsolutePositioning, nullptr, 0), S_OK);
    EXPECT_EQ(s->SetPositions(nullptr, AM_SEEKING_NoPositioning | AM_SEEKING_Segment, &t,
                              AM_SEEKING_AbsolutePositioning),
              S_OK);
    // Not where positioning is asked.
    EXPECT_EQ(s->SetPositions(nullptr, AM_SEEKING_AbsolutePositioning, &t, 0), E_POINTER);
    EXPECT_EQ(s->SetPositions(&t, 0, nullptr, AM_SEEKING_RelativePositioning), E_POINTER);
    EXPECT_EQ(SetPositionsSeen(*fx_.client, sid_),
              (std::vector<std::vector<uint8_t>>{
                  Expected(t, AM_SEEKING_AbsolutePositioning, 0, 0),
                  Expected(0, AM_SEEKING_Segment, t, AM_SEEKING_AbsolutePositioning)}));

    // Refused, then unanswered (the session breaks), both E_FAIL.
    fx_.client->SetPolicy([&](const SeenCommand& c) -> std::vector<std::vector<uint8_t>> {
        if (c.header.commandId == SET_POSITIONS)
            return {MmrEncodeResultMessage(SET_POSITIONS, c.header.sessionId, 4)};
        return AcceptAll(c);
    });
    EXPECT_EQ(s->SetPositions(&t, AM_SEEKING_AbsolutePositioning, &t, 0), E_FAIL);
    fx_.client->SetPolicy([](const SeenCommand& c) -> std::vector<std::vector<uint8_t>> {
        if (c.header.commandId == SET_POSITIONS)
            return {};
        return AcceptAll(c);
    });
    EXPECT_EQ(s->SetPositions(&t, AM_SEEKING_AbsolutePositioning, &t, 0), E_FAIL);

    // Once the filter withdraws its link, seeks are accepted and nothing is sent.
    const size_t before = SetPositionsSeen(*fx_.client, sid_).size();
    s->ClearNetworkServer();
    EXPECT_EQ(s->SetPositions(&t, AM_SEEKING_AbsolutePositioning, &t, 0), S_OK);
    CMMRSourceSeeking* unlinked = MakeSeeking(Reply(0xF, kMinute), /*linked=*/false);
    EXPECT_EQ(unlinked->SetPositions(&t, AM_SEEKING_AbsolutePositioning, &t, 0), S_OK);
    EXPECT_EQ(SetPositionsSeen(*fx_.client, sid_).size(), before);
    unlinked->NonDelegatingRelease();
    s->NonDelegatingRelease();
}

TEST_F(SourceSeeking, OnlyTheNormalRateIsAccepted) {
    CMMRSourceSeeking* s = MakeSeeking(Reply(0xF, kMinute));
    for (double r : {2.0, 0.5, -1.0, 0.0})
        EXPECT_EQ(s->SetRate(r), E_INVALIDARG) << r;
    EXPECT_EQ(s->SetRate(1.0), S_OK);
    double rate = 0;
    s->GetRate(&rate);
    EXPECT_EQ(rate, 1.0);
    EXPECT_EQ(fx_.client->Count(SET_POSITIONS), 0);
    s->NonDelegatingRelease();
}

TEST(SourcePosition, DurationFromTheReplyAndNoSeekingBackward) {
    CCritSec lock;
    HRESULT hr = S_OK;
    // The client says it can seek backwards; the position object still says no.
    auto* p = new CMMRSourcePosition(nullptr, nullptr, &hr, &lock,
                                     Reply(AM_SEEKING_CanSeekBackwards | 0x3, kMinute));
    ASSERT_EQ(hr, S_OK);
    p->NonDelegatingAddRef();
    REFTIME seconds = 0;
    EXPECT_EQ(p->get_Duration(&seconds), S_OK);
    EXPECT_DOUBLE_EQ(seconds, 60.0);
    EXPECT_EQ(p->get_StopTime(&seconds), S_OK);
    EXPECT_DOUBLE_EQ(seconds, 60.0);
    LONG can = 7;
    EXPECT_EQ(p->CanSeekForward(&can), S_OK);
    EXPECT_EQ(can, OATRUE);
    EXPECT_EQ(p->CanSeekBackward(&can), S_OK);
    EXPECT_EQ(can, OAFALSE);
    EXPECT_EQ(p->CanSeekForward(nullptr), E_POINTER);
    EXPECT_EQ(p->CanSeekBackward(nullptr), E_POINTER);

    // Only stored.
    EXPECT_EQ(p->put_Rate(2.0), S_OK);
    double rate = 0;
    EXPECT_EQ(p->get_Rate(&rate), S_OK);
    EXPECT_EQ(rate, 2.0);
    EXPECT_EQ(p->put_StopTime(30.0), S_OK);
    EXPECT_EQ(p->get_StopTime(&seconds), S_OK);
    EXPECT_DOUBLE_EQ(seconds, 30.0);
    EXPECT_EQ(p->put_CurrentPosition(10.0), S_OK);
    EXPECT_EQ(p->get_Duration(&seconds), S_OK);
    EXPECT_DOUBLE_EQ(seconds, 60.0);
    p->NonDelegatingRelease();
}

TEST(SourceSeekingObjects, RefuseToBeMadeWithoutTheFilterLock) {
    HRESULT hr = S_OK;
    auto* s =
        new CMMRSourceSeeking(nullptr, nullptr, &hr, nullptr, Reply(0xF, kMinute), nullptr, 0);
    EXPECT_EQ(hr, E_POINTER);
    delete s;
    hr = S_OK;
    auto* p = new CMMRSourcePosition(nullptr, nullptr, &hr, nullptr, Reply(0xF, kMinute));
    EXPECT_EQ(hr, E_POINTER);
    delete p;
}

}  // namespace
}  // namespace mmr::test
