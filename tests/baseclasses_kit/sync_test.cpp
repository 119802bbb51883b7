// The kit's locks, events and worker thread.
#include "platform/baseclasses/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

constexpr DWORD kFail = 0x80004005;
constexpr DWORD kBoundMs = 5000;  // far above any real wait; only a broken build hits it

TEST(CritSec, ReentrantAndOwnerKnown) {
    CCritSec cs;
    EXPECT_TRUE(CritCheckOut(&cs));
    {
        CAutoLock outer(&cs);
        CAutoLock inner(&cs);
        EXPECT_TRUE(CritCheckIn(cs));
        bool otherSeesHeld = true;
        bool otherCouldTake = true;
        std::thread([&] {
            otherSeesHeld = CritCheckIn(&cs);
            otherCouldTake = cs.try_lock();
        }).join();
        EXPECT_FALSE(otherSeesHeld);
        EXPECT_FALSE(otherCouldTake);
    }
    EXPECT_TRUE(CritCheckOut(&cs));
    bool otherTook = false;
    std::thread([&] {
        otherTook = cs.try_lock();
        if (otherTook)
            cs.Unlock();
    }).join();
    EXPECT_TRUE(otherTook);
}

TEST(AMEvent, TimeoutsAndResetModes) {
    CAMEvent autoReset;
    EXPECT_FALSE(autoReset.Wait(20));  // not set: times out
    autoReset.Set();
    EXPECT_TRUE(autoReset.Check());
    EXPECT_FALSE(autoReset.Check());  // consumed by the first wait

    CAMEvent manual(TRUE);
    manual.Set();
    EXPECT_TRUE(manual.Wait(0));
    EXPECT_TRUE(manual.Wait(0));  // stays set
    manual.Reset();
    EXPECT_FALSE(manual.Wait(10));
}

TEST(AMEvent, SetFromAnotherThreadWakesWaiter) {
    CAMEvent ev;
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ev.Set();
    });
    EXPECT_TRUE(ev.Wait(kBoundMs));
    setter.join();
}

TEST(SyncHandle, SignalsOnlyLiveKitObjects) {
    CAMEvent ev;
    EXPECT_TRUE(mmr::kit::SignalHandle(ev, 1));
    EXPECT_TRUE(ev.Check());

    CAMSemaphore sem(0, 2);
    EXPECT_TRUE(mmr::kit::SignalHandle(sem, 2));
    EXPECT_FALSE(mmr::kit::SignalHandle(sem, 1));  // would pass the maximum
    EXPECT_TRUE(sem.Wait(0));
    EXPECT_TRUE(sem.Wait(0));
    EXPECT_FALSE(sem.Wait(0));

    HANDLE stale;
    {
        CAMEvent gone;
        stale = gone;
    }
    EXPECT_FALSE(mmr::kit::SignalHandle(stale, 1));
    int notAnEvent = 0;
    EXPECT_FALSE(mmr::kit::SignalHandle(&notAnEvent, 1));
    EXPECT_FALSE(mmr::kit::SignalHandle(nullptr, 1));
}

// A worker that answers each request with param * 10, checks a request without taking it,
// and ends on 0.
class EchoThread : public CAMThread {
public:
    std::atomic<int> checkedBeforeTake{0};

protected:
    DWORD ThreadProc() override {
        for (;;) {
            DWORD peek = 0;
            while (!CheckRequest(&peek))
                std::this_thread::yield();
            const DWORD req = GetRequest();
            if (req == peek)
                ++checkedBeforeTake;
            if (req == 0) {
                Reply(0);
                return 0;
            }
            Reply(req * 10);
        }
    }
};

TEST(AMThread, RequestReplyRoundTrips) {
    EchoThread t;
    EXPECT_FALSE(t.ThreadExists());
    EXPECT_EQ(t.CallWorker(1), kFail);  // no thread yet
    ASSERT_TRUE(t.Create());
    EXPECT_FALSE(t.Create());  // one at a time
    EXPECT_TRUE(t.ThreadExists());
    EXPECT_EQ(t.CallWorker(3), 30u);
    EXPECT_EQ(t.GetRequestParam(), 3u);

    // Several callers are serialised; each gets its own answer.
    std::vector<std::thread> callers;
    std::atomic<int> right{0};
    for (DWORD i = 1; i <= 8; ++i) {
        callers.emplace_back([&, i] {
            if (t.CallWorker(i) == i * 10)
                ++right;
        });
    }
    for (auto& c : callers)
        c.join();
    EXPECT_EQ(right.load(), 8);

    EXPECT_EQ(t.CallWorker(0), 0u);
    t.Close();
    EXPECT_FALSE(t.ThreadExists());
    EXPECT_EQ(t.checkedBeforeTake.load(), 10);
    ASSERT_TRUE(t.Create());  // can start again after Close
    EXPECT_EQ(t.CallWorker(2), 20u);
    EXPECT_EQ(t.CallWorker(0), 0u);
    t.Close();
}

// A worker that takes one request and ends without replying.
class QuitterThread : public CAMThread {
protected:
    DWORD ThreadProc() override {
        GetRequest();
        return 1;
    }
};

TEST(AMThread, CallerReleasedWhenWorkerEndsWithoutReply) {
    QuitterThread t;
    ASSERT_TRUE(t.Create());
    EXPECT_EQ(t.CallWorker(7), kFail);
    EXPECT_EQ(t.CallWorker(7), kFail);  // ended: refused at once
    EXPECT_TRUE(t.ThreadExists());      // until closed, as the platform keeps its handle
    t.Close();
    EXPECT_FALSE(t.ThreadExists());
}

// A worker that calls Close on itself: it must come back at once.
class SelfClosingThread : public CAMThread {
public:
    CAMEvent closed{TRUE};

protected:
    DWORD ThreadProc() override {
        Reply(GetRequest());
        Close();
        closed.Set();
        return 0;
    }
};

TEST(AMThread, CloseFromWorkerReturnsAndOwnerStillCloses) {
    SelfClosingThread t;
    ASSERT_TRUE(t.Create());
    EXPECT_EQ(t.CallWorker(5), 5u);
    EXPECT_TRUE(t.closed.Wait(kBoundMs));
    t.Close();
    EXPECT_FALSE(t.ThreadExists());
}

}  // namespace
