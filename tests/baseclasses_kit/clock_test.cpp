// Reference clocks: monotonic time and the advise thread.
#include "platform/baseclasses/refclock.h"

#include <gtest/gtest.h>

namespace {

constexpr DWORD kBoundMs = 5000;  // only a broken clock waits this long
constexpr DWORD kQuietMs = 50;    // how long "nothing fires" is watched
// Reference times count units of 100 nanoseconds, so 10000 of them make one millisecond.
constexpr REFERENCE_TIME kMs = 10000;
constexpr REFERENCE_TIME kSecond = 10000000;

// The event is first converted to its HANDLE and then to the type the advise calls take. Ownership
// stays with `e`, which has to outlive the advise.
HEVENT EventHandle(CAMEvent& e) {
    return reinterpret_cast<HEVENT>(static_cast<HANDLE>(e));
}
HSEMAPHORE SemaphoreHandle(CAMSemaphore& s) {
    return reinterpret_cast<HSEMAPHORE>(static_cast<HANDLE>(s));
}

// A clock whose private time moves only when the test says, so long advises are tested
// without waiting for them.
class ManualClock : public CBaseReferenceClock {
public:
    ManualClock() : CBaseReferenceClock(TEXT("manual"), nullptr, &hr) {}
    // The advise thread calls the virtual GetPrivateTime, so it has to end before this class's
    // part of the object is destroyed.
    ~ManualClock() override { StopAdviseThread(); }
    REFERENCE_TIME GetPrivateTime() override {
        // The clock is its own lock. The advise thread reads m_now while the test thread moves it.
        CAutoLock lock(this);
        return m_now;
    }
    void Advance(REFERENCE_TIME by) {
        {
            CAutoLock lock(this);
            m_now += by;
        }
        // The advise thread sleeps in real time and would not notice a jump of m_now, so it is
        // woken to look again. The lock is released first, so the thread can take it at once.
        TriggerThread();
    }
    HRESULT hr = S_OK;

private:
    // Starts at one second and not at zero, because an advise whose due time is zero is refused.
    REFERENCE_TIME m_now = 1000 * kMs;  // guarded by the clock's lock
};

TEST(SystemClock, GetTimeNeverGoesBackwards) {
    HRESULT hr = S_OK;
    CSystemClock clock(TEXT("clock"), nullptr, &hr);
    REFERENCE_TIME last = 0;
    ASSERT_EQ(clock.GetTime(&last), S_OK);
    for (int i = 0; i < 1000; ++i) {
        REFERENCE_TIME t = 0;
        // S_FALSE is accepted as well, since that is what GetTime answers when the time has not
        // moved on from the last one given out.
        ASSERT_TRUE(SUCCEEDED(clock.GetTime(&t)));
        ASSERT_GE(t, last);
        last = t;
    }
    // Set back an hour: the time given out stands still instead of jumping back.
    ASSERT_EQ(clock.SetClockDelta(-3600 * kSecond), S_OK);
    REFERENCE_TIME after = 0;
    EXPECT_EQ(clock.GetTime(&after), S_FALSE);
    EXPECT_EQ(after, last);
    // Set forward two hours: an hour ahead of where it was.
    ASSERT_EQ(clock.SetClockDelta(2 * 3600 * kSecond), S_OK);
    EXPECT_EQ(clock.GetTime(&after), S_OK);
    // The two changes add up to +1 hour, so about last + 3600 s is expected. One second of slack
    // makes the lower bound last + 3599 s.
    EXPECT_GE(after, last + 3600 * kSecond - kSecond);
    EXPECT_EQ(clock.GetTime(nullptr), E_POINTER);
}

TEST(SystemClock, AdviseTimeFiresOnTime) {
    HRESULT hr = S_OK;
    CSystemClock clock(TEXT("clock"), nullptr, &hr);
    REFERENCE_TIME now = 0;
    clock.GetTime(&now);
    CAMEvent fired;
    DWORD_PTR cookie = 0;
    // Due at now + 20 ms, which is 200000 units after the time just read.
    ASSERT_EQ(clock.AdviseTime(now, 20 * kMs, EventHandle(fired), &cookie), S_OK);
    EXPECT_NE(cookie, 0u);
    ASSERT_TRUE(fired.Wait(kBoundMs));
    REFERENCE_TIME then = 0;
    clock.GetTime(&then);
    // The time is read after the event fired, so a value below the due time proves an early
    // wake-up. Lateness depends on machine load and is limited just by the wait above.
    EXPECT_GE(then, now + 20 * kMs) << "fired early";
    EXPECT_EQ(clock.Unadvise(cookie), S_FALSE) << "a one-shot advise is gone once fired";

    // A time already passed fires at once.
    CAMEvent late;
    ASSERT_EQ(clock.AdviseTime(now, 0, EventHandle(late), &cookie), S_OK);
    EXPECT_TRUE(late.Wait(kBoundMs));
}

TEST(ReferenceClock, LongAdviseFiresWhenTheTimeComes) {
    ManualClock clock;
    CAMEvent fired;
    DWORD_PTR cookie = 0;
    REFERENCE_TIME start = clock.GetPrivateTime();
    ASSERT_EQ(clock.AdviseTime(start, 30 * kSecond, EventHandle(fired), &cookie), S_OK);
    // The clock starts at 10000000 and the advise is due at 310000000. This stops at 309999999,
    // one unit short, and the next step lands exactly on the due time.
    clock.Advance(30 * kSecond - 1);
    EXPECT_FALSE(fired.Wait(kQuietMs));
    clock.Advance(1);
    EXPECT_TRUE(fired.Wait(kBoundMs));
}

TEST(ReferenceClock, UnadvisedEventStaysQuiet) {
    ManualClock clock;
    CAMEvent fired;
    DWORD_PTR cookie = 0;
    ASSERT_EQ(clock.AdviseTime(clock.GetPrivateTime(), 10 * kMs, EventHandle(fired), &cookie),
              S_OK);
    EXPECT_EQ(clock.Unadvise(cookie), S_OK);
    EXPECT_EQ(clock.Unadvise(cookie), S_FALSE);
    // Moves the clock a full second, far past the 10 ms due time, so an entry left behind by
    // Unadvise would fire now.
    clock.Advance(kSecond);
    EXPECT_FALSE(fired.Wait(kQuietMs));
}

TEST(ReferenceClock, PeriodicReleasesOncePerPeriodWithoutCatchUp) {
    ManualClock clock;
    // The maximum is well above the releases expected, so surplus ones would be counted and not
    // lost at the limit.
    CAMSemaphore ticks(0, 100);
    // The clock stands at 1000 ms, so the first release is due at 1002 ms and the second at 1102
    // ms. The first wait checks that nothing comes before the start.
    const REFERENCE_TIME start = clock.GetPrivateTime() + 2 * kMs;
    DWORD_PTR cookie = 0;
    ASSERT_EQ(clock.AdvisePeriodic(start, 100 * kMs, SemaphoreHandle(ticks), &cookie), S_OK);
    EXPECT_FALSE(ticks.Wait(kQuietMs));
    clock.Advance(2 * kMs);  // at the start
    EXPECT_TRUE(ticks.Wait(kBoundMs));
    clock.Advance(100 * kMs);  // one period on
    EXPECT_TRUE(ticks.Wait(kBoundMs));
    clock.Advance(1000 * kMs);  // ten periods at once: one release, not ten
    EXPECT_TRUE(ticks.Wait(kBoundMs));
    EXPECT_FALSE(ticks.Wait(kQuietMs));
    // Unlike a fired one-shot advise, a periodic one stays registered after its releases, so its
    // cookie is still valid here.
    EXPECT_EQ(clock.Unadvise(cookie), S_OK);
    clock.Advance(1000 * kMs);
    EXPECT_FALSE(ticks.Wait(kQuietMs));
}

TEST(ReferenceClock, RefusesBadAdvises) {
    ManualClock clock;
    CAMEvent ev;
    CAMSemaphore sem(0, 1);
    const REFERENCE_TIME kMax = 0x7FFFFFFFFFFFFFFFLL;
    struct {
        const char* what;
        bool periodic;
        // For a one-shot advise `a` and `b` are base time and offset, and their sum is judged: -5
        // + 2 gives -3. For a periodic one they are start and period, judged separately.
        REFERENCE_TIME a;
        REFERENCE_TIME b;
        bool nullHandle;
    } cases[] = {
        {"zero time", false, 0, 0, false},           {"negative time", false, -5, 2, false},
        {"overflowing time", false, kMax, 1, false}, {"null event", false, 10, 10, true},
        {"zero start", true, 0, 10, false},          {"zero period", true, 10, 0, false},
        {"negative period", true, 10, -1, false},    {"null semaphore", true, 10, 10, true},
    };
    for (const auto& c : cases) {
        // Preset to a value that is not zero, so the check below shows that a refusal clears the
        // cookie.
        DWORD_PTR cookie = 123;
        HRESULT hr =
            c.periodic
                ? clock.AdvisePeriodic(c.a, c.b, c.nullHandle ? 0 : SemaphoreHandle(sem), &cookie)
                : clock.AdviseTime(c.a, c.b, c.nullHandle ? 0 : EventHandle(ev), &cookie);
        EXPECT_EQ(hr, E_INVALIDARG) << c.what;
        EXPECT_EQ(cookie, 0u) << c.what;
    }
    EXPECT_EQ(clock.AdviseTime(10, 10, EventHandle(ev), nullptr), E_POINTER);
}

TEST(SystemClock, OffersClockAdjustAndPersist) {
    HRESULT hr = S_OK;
    auto* clock = new CSystemClock(TEXT("clock"), nullptr, &hr);
    // The clock starts with a count of zero, so this is the test's own reference. The
    // NonDelegatingRelease at the end gives it back, and the zero it returns shows that the others
    // were all returned.
    clock->NonDelegatingAddRef();
    IReferenceClock* rc = nullptr;
    ASSERT_EQ(
        clock->NonDelegatingQueryInterface(IID_IReferenceClock, reinterpret_cast<void**>(&rc)),
        S_OK);
    IAMClockAdjust* adjust = nullptr;
    // Each interface is asked from the one before it, which shows that they all lead to the same
    // object.
    ASSERT_EQ(rc->QueryInterface(IID_IAMClockAdjust, reinterpret_cast<void**>(&adjust)), S_OK);
    IPersist* persist = nullptr;
    ASSERT_EQ(adjust->QueryInterface(IID_IPersist, reinterpret_cast<void**>(&persist)), S_OK);
    CLSID id{};
    EXPECT_EQ(persist->GetClassID(&id), S_OK);
    EXPECT_EQ(id, CLSID_SystemClock);
    persist->Release();
    adjust->Release();
    rc->Release();
    EXPECT_EQ(clock->NonDelegatingRelease(), 0u);
}

}  // namespace
