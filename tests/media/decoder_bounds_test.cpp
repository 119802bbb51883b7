// The host decoder writes its frames inside the samples it is given: H.264 clips of odd sizes
// play locally into a renderer whose allocator puts every sample's end flush against an
// inaccessible page. A conversion that stores past the buffer (libswscale's wide stores run
// past the last row) faults there and ends the test program, which libswscale's own
// uninstrumented code would otherwise hide from the sanitizers.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "platform/host/graph/host_interfaces.h"
#include "tests/media/media_fixture.h"

namespace {

using mmr::host::ComPtr;
using mmr::test::Playback;
using mmr::test::Wide;

// Each sample in a mapping of its own, ending where a PROT_NONE page begins.
class GuardPageAllocator : public CBaseAllocator {
public:
    explicit GuardPageAllocator(HRESULT* phr)
        : CBaseAllocator(NAME("guard page allocator"), nullptr, phr) {}
    // The mappings belong to this class and Free() leaves them alone, so they are released here.
    // Decommit comes first, because ReallyFree deletes only samples that are back on the free
    // list.
    ~GuardPageAllocator() override {
        Decommit();
        ReallyFree();
    }

    // Sizes are rounded up to the alignment, so that a sample's start is aligned as asked while
    // its end still meets the guard page.
    STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES* pRequest,
                               ALLOCATOR_PROPERTIES* pActual) override {
        CheckPointer(pRequest, E_POINTER);
        ALLOCATOR_PROPERTIES want = *pRequest;
        const LONG align = want.cbAlign > 0 ? want.cbAlign : 1;
        // A sample ends on a page boundary, so its start is aligned only if the size and the
        // boundary are both multiples of align. That holds for powers of two up to the page size.
        // A prefix would shift the data away from this layout, so none is accepted.
        if ((align & (align - 1)) != 0 || align > Page() || want.cbPrefix != 0)
            return VFW_E_BADALIGN;
        // With align 16, a request for 1000 bytes becomes 1008; with align 1 the size stays as
        // asked.
        want.cbBuffer = (want.cbBuffer + align - 1) / align * align;
        return CBaseAllocator::SetProperties(&want, pActual);
    }

protected:
    HRESULT Alloc() override {
        CAutoLock lock(this);
        HRESULT hr = CBaseAllocator::Alloc();
        if (FAILED(hr))
            return hr;
        // S_FALSE from the base class means count and size have not changed since the last
        // allocation, so the existing samples serve again after a new commit.
        if (hr == S_FALSE && !m_maps.empty())
            return S_OK;
        ReallyFree();
        const size_t page = Page();
        // Whole pages that hold one sample. With 4096-byte pages, a 302736-byte sample (318 x 238
        // in RGB32) takes 74 pages or 303104 bytes, and its data starts 368 bytes into the
        // mapping.
        const size_t data = (static_cast<size_t>(m_lSize) + page - 1) / page * page;
        for (LONG i = 0; i < m_lCount; ++i) {
            void* map = mmap(nullptr, data + page, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (map == MAP_FAILED)
                return E_OUTOFMEMORY;
            // Recorded before mprotect, so that ReallyFree also unmaps a block whose guard page
            // could not be set.
            m_maps.push_back({map, data + page});
            BYTE* base = static_cast<BYTE*>(map);
            if (mprotect(base + data, page, PROT_NONE) != 0)
                return E_FAIL;
            auto* sample =
                new CMediaSample(NAME("guarded sample"), this, &hr, base + data - m_lSize, m_lSize);
            m_lFree.Add(sample);
            ++m_lAllocated;
        }
        // Cleared only once every sample exists; after a failure the flag stays set, and the next
        // commit clears the leftovers and builds the set again.
        m_bChanged = FALSE;
        return S_OK;
    }
    // The base class calls this on decommit. Keeping the memory lets Alloc reuse it at the next
    // commit.
    void Free() override {}

private:
    static LONG Page() { return static_cast<LONG>(sysconf(_SC_PAGESIZE)); }
    void ReallyFree() {
        // Samples point into the mappings, so they are deleted before the memory is unmapped.
        while (CMediaSample* sample = m_lFree.RemoveHead()) {
            delete sample;
            --m_lAllocated;
        }
        for (const Map& m : m_maps)
            munmap(m.at, m.bytes);
        m_maps.clear();
    }

    struct Map {
        void* at;
        size_t bytes;
    };
    std::vector<Map> m_maps;  // guarded by this
};

class GuardedRenderer;

// Input pin that offers the guarded allocator to the upstream filter, records the length of each
// sample accepted and signals the end of the stream.
class GuardedPin : public CBaseInputPin {
public:
    GuardedPin(GuardedRenderer* filter, CCritSec* lock, HRESULT* phr, GUID subtype);
    // Accepting a single subtype makes the upstream filter deliver that format or fail to connect,
    // so each case tests the conversion it names.
    HRESULT CheckMediaType(const CMediaType* pmt) override {
        return *pmt->Type() == MEDIATYPE_Video && *pmt->Subtype() == m_subtype
                   ? S_OK
                   : VFW_E_TYPE_NOT_ACCEPTED;
    }
    STDMETHODIMP GetAllocator(IMemAllocator** ppAllocator) override {
        CheckPointer(ppAllocator, E_POINTER);
        CAutoLock lock(m_pLock);
        if (m_pAllocator == nullptr) {
            HRESULT hr = S_OK;
            m_pAllocator = new GuardPageAllocator(&hr);
            // This reference is the pin's own, released by the base class; the AddRef further down
            // is the caller's.
            m_pAllocator->AddRef();
        }
        m_pAllocator->AddRef();
        *ppAllocator = m_pAllocator;
        return S_OK;
    }
    STDMETHODIMP Receive(IMediaSample* sample) override {
        HRESULT hr = CBaseInputPin::Receive(sample);
        // The base class returns S_FALSE while the pin is flushing; such samples are not counted.
        if (hr == S_OK)
            m_lengths.push_back(sample->GetActualDataLength());
        return hr;
    }
    STDMETHODIMP EndOfStream() override;

    // Written by the streaming thread, read once the graph is stopped.
    std::vector<LONG> m_lengths;

private:
    const GUID m_subtype;
};

// A video renderer that takes one uncompressed subtype into guarded samples.
class GuardedRenderer : public CBaseFilter {
public:
    explicit GuardedRenderer(GUID subtype)
        : CBaseFilter(NAME("guarded renderer"), nullptr, &m_lock, GUID_NULL) {
        HRESULT hr = S_OK;
        m_pin = new GuardedPin(this, &m_lock, &hr, subtype);
    }
    ~GuardedRenderer() override { delete m_pin; }
    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? m_pin : nullptr; }
    GuardedPin* Pin() { return m_pin; }

private:
    CCritSec m_lock;
    GuardedPin* m_pin;
};

GuardedPin::GuardedPin(GuardedRenderer* filter, CCritSec* lock, HRESULT* phr, GUID subtype)
    : CBaseInputPin(NAME("guarded pin"), filter, lock, phr, u"In"), m_subtype(subtype) {}

STDMETHODIMP GuardedPin::EndOfStream() {
    HRESULT hr = CheckStreaming();
    // The graph reports completion only after its renderers have sent EC_COMPLETE, which the test
    // waits for.
    if (hr == S_OK)
        m_pFilter->NotifyEvent(EC_COMPLETE, S_OK, 0);
    return hr;
}

struct BoundsCase {
    int width, height;
    bool yuy2;  // else RGB32
};

class DecoderBoundsTest : public ::testing::TestWithParam<BoundsCase> {
protected:
    mmr::test::MediaScope media_;
};

TEST_P(DecoderBoundsTest, EveryFrameIsWrittenInsideItsSample) {
    const BoundsCase c = GetParam();
    mmr::test::ClipSpec spec;
    spec.container = "matroska";
    spec.video = "libx264";
    spec.width = c.width;
    spec.height = c.height;
    spec.fps = 10;
    const std::string path = media_.Make(spec, "odd.mkv");
    ASSERT_FALSE(path.empty());

    Playback p(mmr::test::MakeGraph());
    ASSERT_TRUE(p.control && p.events);
    auto* renderer = new GuardedRenderer(c.yuy2 ? MEDIASUBTYPE_YUY2 : MEDIASUBTYPE_RGB32);
    ComPtr<IBaseFilter> held;
    // A new filter starts with a reference count of zero. This query takes the first reference,
    // which keeps the raw renderer pointer valid until the test ends.
    renderer->NonDelegatingQueryInterface(IID_IBaseFilter, held.OutVoid());
    // Added before RenderFile, so that the graph can connect the decoder to this filter already
    // present instead of a renderer of its own choice.
    ASSERT_EQ(p.graph->AddFilter(renderer, u"guarded renderer"), S_OK);
    ASSERT_EQ(p.graph->RenderFile(Wide(path).c_str(), nullptr), S_OK);
    ASSERT_TRUE(renderer->Pin()->IsConnected()) << "the decoder feeds the guarded renderer";
    LONG code = 0;
    ASSERT_TRUE(p.RunToCompletion(20000, &code)) << "event " << code;
    ASSERT_EQ(p.control->Stop(), S_OK);

    // YUY2 stores pixels in pairs, so an odd width rounds up to the next even one: 331 would give
    // 332, while 318 stays and makes 318 x 238 x 2 = 151368 bytes.
    const LONG width = c.yuy2 ? (c.width + 1) & ~1 : c.width;
    const LONG frameBytes = width * c.height * (c.yuy2 ? 2 : 4);
    // Ten frames per second for the default one second: all 10 frames must arrive.
    EXPECT_EQ(renderer->Pin()->m_lengths.size(), static_cast<size_t>(spec.fps * spec.seconds));
    for (LONG length : renderer->Pin()->m_lengths)
        ASSERT_EQ(length, frameBytes);
}

// 318 and 330 are not multiples of 16, so rows end partway through a vector step. A 2 x 2 YUY2
// frame is 8 bytes in all, less than one 16-byte store.
INSTANTIATE_TEST_SUITE_P(OddSizes, DecoderBoundsTest,
                         ::testing::Values(BoundsCase{318, 238, true}, BoundsCase{318, 238, false},
                                           BoundsCase{330, 250, true}, BoundsCase{330, 250, false},
                                           BoundsCase{2, 2, true}, BoundsCase{2, 2, false}),
                         [](const auto& info) {
                             // The subtype suffix keeps the two cases of each size apart, as test
                             // names must be unique.
                             return std::to_string(info.param.width) + "x" +
                                    std::to_string(info.param.height) +
                                    (info.param.yuy2 ? "_YUY2" : "_RGB32");
                         });

}  // namespace
