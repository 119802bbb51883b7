// CMemAllocator and CMediaSample: properties, commit and decommit, the blocking GetBuffer,
// samples coming back through Release, and the properties a sample carries.
#include <atomic>
#include <thread>

#include "tests/baseclasses_core/graph_fixture.h"

namespace kit_test {
namespace {

// Exercises a buffer pool from sizing to teardown, then a sample that stands alone. An allocator
// must be sized before it is committed, and it refuses new sizes while committed or while a sample
// is still out. Samples leave through GetBuffer and return through their last Release, which can
// wake a thread blocked in GetBuffer. A sample still out after Decommit keeps both its memory and
// the allocator alive until it is released. The tests hold references by hand, so each one has to
// release its samples as well as its allocator.
class Allocator : public KitTest {
protected:
    // A fresh allocator with one reference, sized count x size.
    CMemAllocator* Make(LONG count, LONG size, LONG align = 1, LONG prefix = 0) {
        HRESULT hr = S_OK;
        auto* a = new CMemAllocator(NAME("test allocator"), nullptr, &hr);
        // The object is created with a reference count of zero; this is the reference the test
        // releases at the end.
        a->AddRef();
        ALLOCATOR_PROPERTIES want{count, size, align, prefix};
        ALLOCATOR_PROPERTIES got;
        EXPECT_EQ(a->SetProperties(&want, &got), S_OK);
        return a;
    }
};

TEST_F(Allocator, PropertiesAreRoundedAndRefusedWhileInUse) {
    HRESULT hr = S_OK;
    auto* a = new CMemAllocator(NAME("test allocator"), nullptr, &hr);
    a->AddRef();
    // Nothing has set a size yet, so there is nothing to allocate.
    EXPECT_EQ(a->Commit(), VFW_E_SIZENOTSET);

    struct Case {
        ALLOCATOR_PROPERTIES want;
        HRESULT expected;
        LONG actualSize;
    } cases[] = {
        {{2, 10, 3, 0}, VFW_E_BADALIGN, 0},
        {{2, 10, 0, 0}, VFW_E_BADALIGN, 0},
        {{2, 10, 8, 2}, S_OK, 14},  // 10 + 2 rounded to 16, less the prefix
        {{3, 64, 16, 0}, S_OK, 64},
    };
    // Alignments 3 and 0 are refused because they are not powers of two. In the third case 10 + 2
    // = 12 bytes round up to 16, which leaves 14 after the prefix. The last case is already a
    // multiple of 16 and stays at 64.
    for (const Case& c : cases) {
        ALLOCATOR_PROPERTIES want = c.want;
        ALLOCATOR_PROPERTIES got;
        EXPECT_EQ(a->SetProperties(&want, &got), c.expected);
        // The granted values are read only on success; a refused request need not fill them in.
        if (c.expected == S_OK) {
            EXPECT_EQ(got.cbBuffer, c.actualSize);
            EXPECT_EQ(got.cBuffers, want.cBuffers);
        }
    }

    // Commits the last accepted request, three buffers of 64 bytes aligned to 16, which is why the
    // pointer below is checked against 16.
    ASSERT_EQ(a->Commit(), S_OK);
    ALLOCATOR_PROPERTIES want{1, 8, 1, 0};
    ALLOCATOR_PROPERTIES got;
    EXPECT_EQ(a->SetProperties(&want, &got), VFW_E_ALREADY_COMMITTED);

    IMediaSample* held = nullptr;
    ASSERT_EQ(a->GetBuffer(&held, nullptr, nullptr, 0), S_OK);
    BYTE* p = nullptr;
    held->GetPointer(&p);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    // Decommit succeeds with a sample still out, but the memory cannot be replaced yet, so
    // resizing is refused with a different code than while committed.
    ASSERT_EQ(a->Decommit(), S_OK);
    EXPECT_EQ(a->SetProperties(&want, &got), VFW_E_BUFFERS_OUTSTANDING);
    held->Release();
    // The same request as before now passes: the allocator is decommitted and its last sample is
    // home.
    EXPECT_EQ(a->SetProperties(&want, &got), S_OK);
    a->Release();
}

TEST_F(Allocator, ReleasedSamplesComeBackBlank) {
    CMemAllocator* a = Make(1, 16);
    ASSERT_EQ(a->Commit(), S_OK);
    IMediaSample* s = nullptr;
    ASSERT_EQ(a->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
    IMediaSample* none = nullptr;
    // The pool's one sample is out, so without AM_GBF_NOWAIT this call would block the test
    // forever.
    EXPECT_EQ(a->GetBuffer(&none, nullptr, nullptr, AM_GBF_NOWAIT), VFW_E_TIMEOUT);
    EXPECT_EQ(none, nullptr);

    // Times, sync point and type are all set so that the checks on the reused sample can show each
    // one cleared.
    REFERENCE_TIME t0 = 10, t1 = 20;
    s->SetTime(&t0, &t1);
    s->SetSyncPoint(TRUE);
    CMediaType type = VideoType(TypeA());
    s->SetMediaType(&type);
    // The last reference puts the sample back on the free list instead of deleting it, so its
    // address can be compared below.
    s->Release();

    IMediaSample* again = nullptr;
    ASSERT_EQ(a->GetBuffer(&again, nullptr, nullptr, AM_GBF_NOWAIT), S_OK);
    EXPECT_EQ(again, s);  // the same buffer, back from the free list
    EXPECT_EQ(again->GetTime(&t0, &t1), VFW_E_SAMPLE_TIME_NOT_SET);
    EXPECT_EQ(again->IsSyncPoint(), S_FALSE);
    AM_MEDIA_TYPE* mt = nullptr;
    // S_FALSE means the sample carries no type, so there is nothing to free.
    EXPECT_EQ(again->GetMediaType(&mt), S_FALSE);
    again->Release();
    a->Decommit();
    a->Release();
}

TEST_F(Allocator, BlockedGetBufferWakesForAReleaseOrADecommit) {
    CMemAllocator* a = Make(1, 16);
    ASSERT_EQ(a->Commit(), S_OK);
    IMediaSample* held = nullptr;
    ASSERT_EQ(a->GetBuffer(&held, nullptr, nullptr, 0), S_OK);

    // A release hands the sample to the waiting caller.
    std::atomic<HRESULT> result{E_PENDING};
    IMediaSample* got = nullptr;
    // The only sample is held by this thread, so the call blocks. The waiter writes got and
    // result, and they are checked only after the join.
    std::thread waiter([&] { result = a->GetBuffer(&got, nullptr, nullptr, 0); });
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits until the thread is really blocked; releasing earlier could let GetBuffer find a free
    // sample and never test the wake-up. The ten-second limit keeps a failure from hanging the
    // run.
    while (a->WaitingCount() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    ASSERT_EQ(a->WaitingCount(), 1);
    held->Release();
    waiter.join();
    ASSERT_EQ(result.load(), S_OK);

    // A decommit sends every waiter away empty-handed.
    std::thread refused([&] {
        // The first waiter's sample is still held in got, so the pool is empty again and this call
        // blocks too.
        IMediaSample* s = nullptr;
        result = a->GetBuffer(&s, nullptr, nullptr, 0);
    });
    until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (a->WaitingCount() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    ASSERT_EQ(a->WaitingCount(), 1);
    ASSERT_EQ(a->Decommit(), S_OK);
    refused.join();
    // The waiter leaves with an error rather than a sample, the same code a request on a
    // decommitted allocator gets.
    EXPECT_EQ(result.load(), VFW_E_NOT_COMMITTED);

    // The sample taken before the decommit is still good.
    BYTE* p = nullptr;
    got->GetPointer(&p);
    std::memset(p, 0xAB, 16);
    // The last sample comes home after the decommit, so this is when its memory can be freed.
    got->Release();
    a->Release();
}

TEST_F(Allocator, ASampleOutlivesDecommitAndTheLastOuterReference) {
    // The count covers the whole process, so the test compares with this starting value instead of
    // with zero.
    const LONG before = CBaseObject::ObjectsActive();
    CMemAllocator* a = Make(2, 32);
    ASSERT_EQ(a->Commit(), S_OK);
    IMediaSample* s = nullptr;
    ASSERT_EQ(a->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
    a->Decommit();
    // Gives up the test's only reference, so a must not be used after this line.
    a->Release();
    EXPECT_EQ(CBaseObject::ObjectsActive(), before + 1);  // kept alive by the sample
    BYTE* p = nullptr;
    s->GetPointer(&p);
    std::memset(p, 1, 32);
    // Returning the last sample completes the decommit and drops the last reference to the
    // allocator, which then deletes itself.
    s->Release();
    EXPECT_EQ(CBaseObject::ObjectsActive(), before);
}

TEST_F(Allocator, SampleProperties) {
    CMediaSample sample(NAME("free sample"), nullptr, nullptr, nullptr, 0);
    sample.AddRef();  // a sample without an allocator; never released to zero here
    BYTE buffer[8] = {};
    // With no allocator behind it, the sample uses memory the test owns; buffer has to stay in
    // scope as long as the sample is used.
    ASSERT_EQ(sample.SetPointer(buffer, sizeof(buffer)), S_OK);

    struct Case {
        const char* name;
        bool setStart, setStop;
        HRESULT expected;
        REFERENCE_TIME stop;
    } times[] = {
        {"start and stop", true, true, S_OK, 200},
        {"start only", true, false, VFW_S_NO_STOP_TIME, 101},
        {"no times", false, false, VFW_E_SAMPLE_TIME_NOT_SET, -1},
    };
    // A null start clears both times. A start without a stop reads back as a stop one unit later,
    // 100 + 1 = 101, with a success code that says the stop is not real.
    for (const Case& c : times) {
        REFERENCE_TIME start = 100, stop = 200;
        sample.SetTime(c.setStart ? &start : nullptr, c.setStop ? &stop : nullptr);
        REFERENCE_TIME gotStart = -1, gotStop = -1;
        EXPECT_EQ(sample.GetTime(&gotStart, &gotStop), c.expected) << c.name;
        if (SUCCEEDED(c.expected)) {
            EXPECT_EQ(gotStart, 100) << c.name;
            EXPECT_EQ(gotStop, c.stop) << c.name;
        }
    }

    LONGLONG m0 = 5, m1 = 9;
    // Media times are kept apart from stream times, so the SetTime calls above have not set them.
    EXPECT_EQ(sample.GetMediaTime(&m0, &m1), VFW_E_MEDIA_TIME_NOT_SET);
    sample.SetMediaTime(&m0, &m1);
    LONGLONG g0 = 0, g1 = 0;
    ASSERT_EQ(sample.GetMediaTime(&g0, &g1), S_OK);
    EXPECT_EQ(g0, 5);
    EXPECT_EQ(g1, 9);

    // The buffer holds 8 bytes, so 9 is refused and 6 is accepted.
    EXPECT_EQ(sample.SetActualDataLength(9), VFW_E_BUFFER_OVERFLOW);
    EXPECT_EQ(sample.SetActualDataLength(6), S_OK);
    sample.SetPreroll(TRUE);
    sample.SetDiscontinuity(TRUE);
    sample.SetSyncPoint(TRUE);
    REFERENCE_TIME start = 100, stop = 200;
    // The last table case left the sample without times; they are set again so that both time
    // flags appear below.
    sample.SetTime(&start, &stop);
    CMediaType type = VideoType(TypeB());
    ASSERT_EQ(sample.SetMediaType(&type), S_OK);

    AM_SAMPLE2_PROPERTIES props = {};
    ASSERT_EQ(sample.GetProperties(sizeof(props), reinterpret_cast<BYTE*>(&props)), S_OK);
    EXPECT_EQ(props.lActual, 6);
    // Each flag comes from one of the setters above: the two time flags from SetTime, and the type
    // flag from SetMediaType.
    EXPECT_EQ(
        props.dwSampleFlags,
        static_cast<DWORD>(AM_SAMPLE_PREROLL | AM_SAMPLE_DATADISCONTINUITY | AM_SAMPLE_SPLICEPOINT |
                           AM_SAMPLE_TIMEVALID | AM_SAMPLE_STOPVALID | AM_SAMPLE_TYPECHANGED));
    ASSERT_NE(props.pMediaType, nullptr);
    EXPECT_TRUE(IsEqualGUID(props.pMediaType->subtype, TypeB()));
    EXPECT_EQ(props.pbBuffer, buffer);

    // A copy of the type for the caller; clearing it drops the flag.
    AM_MEDIA_TYPE* copy = nullptr;
    ASSERT_EQ(sample.GetMediaType(&copy), S_OK);
    // GetProperties exposes the sample's own type, which the caller must not free, while
    // GetMediaType allocates a copy that the caller must.
    EXPECT_NE(copy, props.pMediaType);
    DeleteMediaType(copy);
    sample.SetMediaType(nullptr);
    EXPECT_EQ(sample.GetMediaType(&copy), S_FALSE);

    // The buffer cannot be swapped through SetProperties.
    BYTE other[8];
    props.pbBuffer = other;
    EXPECT_EQ(sample.SetProperties(sizeof(props), reinterpret_cast<BYTE*>(&props)), E_INVALIDARG);
}

}  // namespace
}  // namespace kit_test
