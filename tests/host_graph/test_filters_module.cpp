// A filter module for the graph tests: registered through its DllRegisterServer (factory
// templates and the filter mapper), created through its DllGetClassObject.
#include <atomic>
#include <new>

#include "platform/baseclasses/streams.h"
#include "tests/host_graph/test_filters_module.h"

// C linkage keeps the names unmangled, and default visibility exports them even when the module is
// built with hidden symbols, so a loader can find them by name.
#define MMR_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Shared by all instances in the module and atomic, as filters may be joined to graphs on
// different threads.
std::atomic<int> g_refusals{0};

class TestRenderer;

// Takes any video, whatever its subtype or format block. Receive is not overridden, so samples get
// no more than the base class's handling and nothing is drawn.
class TestRendererPin : public CBaseInputPin {
public:
    TestRendererPin(CBaseFilter* filter, CCritSec* lock, HRESULT* phr)
        : CBaseInputPin(NAME("test renderer pin"), filter, lock, phr, u"In") {}
    HRESULT CheckMediaType(const CMediaType* pmt) override {
        return *pmt->Type() == MEDIATYPE_Video ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
    }
    // A graph waits for EC_COMPLETE from its renderers, so this pin must send it or playback would
    // never be seen to end. It is sent only when CheckStreaming gives S_OK; during a flush or when
    // stopped, that result goes back to the caller and no event is raised.
    STDMETHODIMP EndOfStream() override {
        HRESULT hr = CheckStreaming();
        if (hr == S_OK)
            m_pFilter->NotifyEvent(EC_COMPLETE, S_OK, 0);
        return hr;
    }
};

// One class behind three class ids: the id passed in is reported as the filter's own and also
// decides, once and for all, whether it refuses to join. The filter owns its single pin.
class TestRenderer : public CBaseFilter {
public:
    TestRenderer(LPUNKNOWN outer, REFCLSID clsid, HRESULT* phr)
        : CBaseFilter(NAME("test renderer"), outer, &m_lock, clsid, phr),
          m_refuse(clsid == kRefusingRendererClsid) {
        m_pin = new (std::nothrow) TestRendererPin(this, &m_lock, phr);
        if (m_pin == nullptr)
            *phr = E_OUTOFMEMORY;
    }
    ~TestRenderer() override { delete m_pin; }

    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? m_pin : nullptr; }
    STDMETHODIMP JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) override {
        // A null graph means that the filter is leaving, which must always reach the base class;
        // only joining is refused and counted.
        if (graph != nullptr && m_refuse) {
            ++g_refusals;
            return E_INVALIDARG;
        }
        return CBaseFilter::JoinFilterGraph(graph, name);
    }

private:
    CCritSec m_lock;
    TestRendererPin* m_pin = nullptr;
    const bool m_refuse;
};

// Offers a single type, 16x16 YUY2, and ends its stream without delivering a picture, which is
// enough for tests about building graphs.
class UrlSourceStream : public CSourceStream {
public:
    UrlSourceStream(HRESULT* phr, CSource* filter)
        : CSourceStream(NAME("url source stream"), phr, filter, u"Video") {}

protected:
    HRESULT GetMediaType(CMediaType* pmt) override {
        auto* vih =
            reinterpret_cast<VIDEOINFOHEADER*>(pmt->AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
        if (vih == nullptr)
            return E_OUTOFMEMORY;
        *vih = {};
        vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        vih->bmiHeader.biWidth = 16;
        vih->bmiHeader.biHeight = 16;
        vih->bmiHeader.biPlanes = 1;
        vih->bmiHeader.biBitCount = 16;
        vih->bmiHeader.biCompression = MAKEFOURCC('Y', 'U', 'Y', '2');
        // YUY2 takes 2 bytes per pixel, so a frame is 512 bytes; the sample size and the buffer
        // request below use the same figure and must change with it.
        vih->bmiHeader.biSizeImage = 16 * 16 * 2;
        pmt->SetType(&MEDIATYPE_Video);
        pmt->SetSubtype(&MEDIASUBTYPE_YUY2);
        pmt->SetFormatType(&FORMAT_VideoInfo);
        pmt->SetSampleSize(16 * 16 * 2);
        return S_OK;
    }
    HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* req) override {
        ALLOCATOR_PROPERTIES want = *req, got{};
        want.cBuffers = 1;
        want.cbBuffer = 16 * 16 * 2;
        want.cbAlign = 1;
        return alloc->SetProperties(&want, &got);
    }
    // S_FALSE tells the CSourceStream loop that the stream is over, so it sends end of stream
    // downstream at once.
    HRESULT FillBuffer(IMediaSample*) override { return S_FALSE; }
};

// Has no pin until Load succeeds, and keeps one URL for its whole life. Both methods of
// IFileSourceFilter take the filter's state lock, as either may be called from another thread.
class UrlSource : public CSource, public IFileSourceFilter {
public:
    UrlSource(LPUNKNOWN outer, HRESULT* phr)
        : CSource(NAME("url source"), outer, kUrlSourceClsid, phr) {}
    ~UrlSource() override { delete[] m_url; }

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
        // The interface has to be answered for here, since CSource does not know it; a graph asks
        // for it to hand over the URL.
        if (riid == IID_IFileSourceFilter)
            return GetInterface(static_cast<IFileSourceFilter*>(this), ppv);
        return CSource::NonDelegatingQueryInterface(riid, ppv);
    }
    STDMETHODIMP Load(LPCOLESTR name, const AM_MEDIA_TYPE*) override {
        CheckPointer(name, E_POINTER);
        CAutoLock hold(&m_cStateLock);
        if (m_url != nullptr)
            return E_UNEXPECTED;
        // Counted by hand because the text is made of 16-bit units, which wcslen does not take
        // where wchar_t is wider. For "abc" n is 3 and four units are copied, the terminator
        // included.
        size_t n = 0;
        while (name[n] != 0)
            ++n;
        m_url = new WCHAR[n + 1];
        std::copy(name, name + n + 1, m_url);
        HRESULT hr = S_OK;
        // The pointer is not kept: the CSourceStream constructor adds the pin to its CSource,
        // which deletes it in its destructor.
        new (std::nothrow) UrlSourceStream(&hr, this);
        return hr;
    }
    STDMETHODIMP GetCurFile(LPOLESTR* out, AM_MEDIA_TYPE*) override {
        CheckPointer(out, E_POINTER);
        CAutoLock hold(&m_cStateLock);
        *out = nullptr;
        // AMGetWideString makes a copy in task memory that the caller frees, so m_url itself never
        // leaves the filter.
        return m_url == nullptr ? E_FAIL : AMGetWideString(m_url, out);
    }

private:
    WCHAR* m_url = nullptr;  // guarded by m_cStateLock
};

// The factory template takes a plain function without a class id, hence one small function for
// each id. A null return reports that memory ran out.
CUnknown* CreateRefusing(LPUNKNOWN outer, HRESULT* phr) {
    return new (std::nothrow) TestRenderer(outer, kRefusingRendererClsid, phr);
}
CUnknown* CreatePreferred(LPUNKNOWN outer, HRESULT* phr) {
    return new (std::nothrow) TestRenderer(outer, kPreferredRendererClsid, phr);
}
CUnknown* CreateNormal(LPUNKNOWN outer, HRESULT* phr) {
    return new (std::nothrow) TestRenderer(outer, kNormalRendererClsid, phr);
}
CUnknown* CreateUrlSource(LPUNKNOWN outer, HRESULT* phr) {
    return new (std::nothrow) UrlSource(outer, phr);
}

// A null subtype stands for any subtype when the filter mapper matches types, which agrees with
// what TestRendererPin accepts.
const AMOVIESETUP_MEDIATYPE kVideoType = {&MEDIATYPE_Video, &MEDIASUBTYPE_NULL};
const AMOVIESETUP_PIN kRendererPin = {
    const_cast<LPWSTR>(u"In"), TRUE, FALSE, FALSE, FALSE, &CLSID_NULL, nullptr, 1, &kVideoType};
const AMOVIESETUP_PIN kSourcePin = {
    const_cast<LPWSTR>(u"Video"), FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, nullptr, 1, &kVideoType};
// The mapper offers candidates in order of merit, so this one comes before the preferred renderer,
// and that one before the normal renderer. A graph that renders video thus has to get over a
// refusal first.
const AMOVIESETUP_FILTER kRefusingSetup = {&kRefusingRendererClsid, u"Refusing renderer",
                                           0x40000002, 1, &kRendererPin};
const AMOVIESETUP_FILTER kPreferredSetup = {&kPreferredRendererClsid, u"Preferred renderer",
                                            0x00900000, 1, &kRendererPin};
const AMOVIESETUP_FILTER kNormalSetup = {&kNormalRendererClsid, u"Normal renderer", MERIT_NORMAL, 1,
                                         &kRendererPin};
// MERIT_DO_NOT_USE keeps the filter out of automatic choice; it has to be asked for by its class
// id.
const AMOVIESETUP_FILTER kSourceSetup = {&kUrlSourceClsid, u"Test URL source", MERIT_DO_NOT_USE, 1,
                                         &kSourcePin};

}  // namespace

// The kit's code refers to this array and to g_cTemplates by name, so neither can be renamed or
// made static. Each entry serves both creation and registration, through its setup data.
CFactoryTemplate g_Templates[] = {
    {u"Refusing renderer", &kRefusingRendererClsid, CreateRefusing, nullptr, &kRefusingSetup},
    {u"Preferred renderer", &kPreferredRendererClsid, CreatePreferred, nullptr, &kPreferredSetup},
    {u"Normal renderer", &kNormalRendererClsid, CreateNormal, nullptr, &kNormalSetup},
    {u"Test URL source", &kUrlSourceClsid, CreateUrlSource, nullptr, &kSourceSetup},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

// DllGetClassObject and DllCanUnloadNow come with the kit, over g_Templates.
MMR_EXPORT HRESULT DllRegisterServer() {
    return AMovieDllRegisterServer2(TRUE);
}
MMR_EXPORT HRESULT DllUnregisterServer() {
    return AMovieDllRegisterServer2(FALSE);
}
// The count is never reset while the module stays loaded, so a test that needs its own share
// should compare two readings.
MMR_EXPORT int MmrTestJoinRefusals() {
    return g_refusals.load();
}
