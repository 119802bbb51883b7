/*
 * Sets up the surroundings the source filter tests run in and gives them short ways to inspect a
 * graph. SrcWorld points the process at its own channel directory and registry file, then
 * registers the graph classes, the filter under test and a few substitute filters, and its
 * destructor puts the shared settings back. The substitutes are made by factory functions through
 * ordinary COM creation, so a graph picks them as it would real ones. The free functions at the
 * end read results back through public interfaces, without access to a filter's insides.
 */
#include "tests/srcfilter/src_fixture.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "netserver/process_state.h"
#include "platform/com/activation.h"
#include "platform/host/com/builtin_classes.h"
#include "platform/host/graph/graph_classes.h"
#include "platform/os/host/file_registry.h"

namespace mmr::srctest {

// These ids and the two texts below must be changed together. One text has braces and capitals and
// the other has neither, so both spellings get read.
const CLSID kExtensionFilterClsid = {
    0x6c1e5a91, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
const CLSID kAlternateFilterClsid = {
    0x6c1e5a90, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
const char kExtensionFilterText[] = "{6C1E5A91-1111-2222-3333-444455556666}";
const char kAlternateFilterText[] = "6c1e5a90-1111-2222-3333-444455556666";

namespace {

// A source that records the URL it is given and offers a few 16 x 16 RGB32 frames, so that
// rendering its pin ends at the Video Renderer.
class RecordingSource;

class RecordingStream : public CSourceStream {
public:
    RecordingStream(HRESULT* phr, CSource* filter)
        : CSourceStream(NAME("recording stream"), phr, filter, MMR_WIDE("Out")) {}

    HRESULT GetMediaType(CMediaType* pmt) override {
        // Allocates the larger VIDEOINFO, which begins with the same header, leaving room for
        // masks and palette. The block is not cleared by the allocation, hence the memset.
        auto* vi = reinterpret_cast<VIDEOINFOHEADER*>(pmt->AllocFormatBuffer(sizeof(VIDEOINFO)));
        if (vi == nullptr)
            return E_OUTOFMEMORY;
        std::memset(vi, 0, sizeof(VIDEOINFO));
        vi->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        vi->bmiHeader.biWidth = 16;
        vi->bmiHeader.biHeight = 16;
        vi->bmiHeader.biPlanes = 1;
        vi->bmiHeader.biBitCount = 32;
        vi->bmiHeader.biSizeImage = 16 * 16 * 4;
        pmt->SetType(&MEDIATYPE_Video);
        pmt->SetSubtype(&MEDIASUBTYPE_RGB32);
        pmt->SetFormatType(&FORMAT_VideoInfo);
        pmt->SetSampleSize(16 * 16 * 4);
        return S_OK;
    }
    HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* request) override {
        // Overrides whatever the renderer suggested: a single buffer for one frame of 16 x 16 x 4
        // = 1024 bytes.
        request->cBuffers = 1;
        request->cbBuffer = 16 * 16 * 4;
        ALLOCATOR_PROPERTIES actual{};
        return alloc->SetProperties(request, &actual);
    }
    HRESULT FillBuffer(IMediaSample* sample) override {
        // S_FALSE makes the base class end the stream. The first call gives 0 to 400000, which is
        // 40 ms, the third 800000 to 1200000, and the fourth ends it. The count is not reset, so a
        // stream that has ended stays ended.
        if (m_frames++ >= 3)
            return S_FALSE;
        REFERENCE_TIME start = (m_frames - 1) * 400000, stop = start + 400000;
        sample->SetTime(&start, &stop);
        return S_OK;
    }

private:
    int m_frames = 0;
};

class RecordingSource : public CSource, public IFileSourceFilter {
public:
    RecordingSource(LPUNKNOWN outer, REFCLSID clsid)
        : CSource(NAME("recording source"), outer, clsid) {}

    // Routes the IUnknown methods inherited through both bases to the object's owner, which also
    // makes aggregation work.
    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IFileSourceFilter)
            return GetInterface(static_cast<IFileSourceFilter*>(this), ppv);
        return CSource::NonDelegatingQueryInterface(riid, ppv);
    }
    STDMETHODIMP Load(LPCOLESTR name, const AM_MEDIA_TYPE*) override {
        CheckPointer(name, E_POINTER);
        // The pin's constructor adds itself to the filter under this same lock, which works
        // because a critical section can be entered again by its own thread.
        CAutoLock lock(&m_cStateLock);
        if (!m_url.empty())
            return E_UNEXPECTED;
        m_url = name;
        HRESULT hr = S_OK;
        new RecordingStream(&hr, this);  // the filter owns its pins
        return hr;
    }
    STDMETHODIMP GetCurFile(LPOLESTR* name, AM_MEDIA_TYPE*) override {
        CheckPointer(name, E_POINTER);
        CAutoLock lock(&m_cStateLock);
        // Hands out a copy that the caller frees. Before Load it is an empty string and not null,
        // unlike the filter under test.
        return AMGetWideString(m_url.c_str(), name);
    }

private:
    MmrWString m_url;
};

// A filter of a renderer class that only has to be found in the graph.
class PinlessFilter : public CBaseFilter {
public:
    explicit PinlessFilter(REFCLSID clsid)
        : CBaseFilter(NAME("pinless"), nullptr, &m_lock, clsid) {}
    // Without pins it can be created and added but never connected, which is enough for a search
    // by class.
    int GetPinCount() override { return 0; }
    CBasePin* GetPin(int) override { return nullptr; }

private:
    CCritSec m_lock;
};

// The class id is a template argument because a factory's signature has no place for it; each id
// gets a function of its own.
template <const CLSID* Id>
HRESULT CreatePinless(IUnknown*, REFIID riid, void** ppv) {
    auto* f = new (std::nothrow) PinlessFilter(*Id);
    if (f == nullptr)
        return E_OUTOFMEMORY;
    // The object starts with a count of zero. This temporary reference keeps it alive during the
    // query; the release then leaves the caller's reference or, if the query failed, destroys the
    // object.
    f->NonDelegatingAddRef();
    HRESULT hr = f->NonDelegatingQueryInterface(riid, ppv);
    f->NonDelegatingRelease();
    return hr;
}

template <const CLSID* Id>
HRESULT CreateRecordingSource(IUnknown* outer, REFIID riid, void** ppv) {
    auto* f = new (std::nothrow) RecordingSource(outer, *Id);
    if (f == nullptr)
        return E_OUTOFMEMORY;
    // The non-delegating calls count on the object itself, so the same steps hold when an outer
    // object is given.
    f->NonDelegatingAddRef();
    HRESULT hr = f->NonDelegatingQueryInterface(riid, ppv);
    f->NonDelegatingRelease();
    return hr;
}

}  // namespace

// A failed ASSERT only ends this function, and the test goes on without the value.
void SetValue(os::Registry& reg, os::RegRoot root, const std::string& key, const std::string& name,
              const std::string& text) {
    os::RegKey k = 0;
    ASSERT_EQ(reg.CreateKey(root, key, &k), os::kRegOk) << key;
    ASSERT_EQ(os::SetStringValue(reg, k, name, text), os::kRegOk) << key << " " << name;
    reg.CloseKey(k);
}

SrcWorld::SrcWorld() {
    ::mkdir(ChannelDir().c_str(), 0700);
    // The environment and the registry are in place before any class is registered.
    setenv("MMR_CHANNEL_DIR", ChannelDir().c_str(), 1);
    setenv("MMR_REGISTRY", RegistryPath().c_str(), 1);
    registry_ = os::MakeFileRegistry(RegistryPath());
    // The earlier registry is remembered for the destructor, as the setting is shared by the
    // process.
    previous_ = os::SetRegistry(registry_.get());
    mmr::host::RegisterGraphClasses();
    RegisterSourceFilter(*this);
    mmr::host::RegisterBuiltinClass(kExtensionFilterClsid,
                                    CreateRecordingSource<&kExtensionFilterClsid>);
    mmr::host::RegisterBuiltinClass(kAlternateFilterClsid,
                                    CreateRecordingSource<&kAlternateFilterClsid>);
    mmr::host::RegisterBuiltinClass(CLSID_VideoRendererDefault,
                                    CreatePinless<&CLSID_VideoRendererDefault>);
    mmr::host::RegisterBuiltinClass(CLSID_VideoMixingRenderer,
                                    CreatePinless<&CLSID_VideoMixingRenderer>);
}

// Process state is reset first, while the registry and the environment it was built on still
// exist. The old registry is put back in the body because registry_ is destroyed straight after
// it.
SrcWorld::~SrcWorld() {
    mmr::MmrResetProcessStateForTesting();
    mmr::MmrSetDefaultServerOptionsForTesting(nullptr);
    os::SetRegistry(previous_);
    unsetenv("MMR_CHANNEL_DIR");
    unsetenv("MMR_REGISTRY");
}

// For example, key "http" with "Real Transport" set to "rtsp" makes http URLs open as rtsp.
void SrcWorld::SetTransport(const std::string& key, const std::string& name,
                            const std::string& text) {
    SetValue(*registry_, os::RegRoot::LocalMachine,
             std::string("SOFTWARE\\tavi\\multimedia support\\transports\\") + key, name, text);
}

ComPtr<IGraphBuilder> MakeGraph() {
    ComPtr<IGraphBuilder> graph;
    EXPECT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                               graph.OutVoid()),
              S_OK);
    return graph;
}

// Keeps the graph's own order, which tests compare against. Next adds a reference to each filter
// it returns, so each is released after its id is read.
std::vector<CLSID> FilterClasses(IGraphBuilder* graph) {
    std::vector<CLSID> out;
    ComPtr<IEnumFilters> e;
    if (FAILED(graph->EnumFilters(e.Out())))
        return out;
    IBaseFilter* f = nullptr;
    while (e->Next(1, &f, nullptr) == S_OK) {
        CLSID id{};
        f->GetClassID(&id);
        out.push_back(id);
        f->Release();
    }
    return out;
}

// Returns an empty pointer when the graph has no filter of that name.
ComPtr<IBaseFilter> FilterNamed(IGraphBuilder* graph, const WCHAR* name) {
    ComPtr<IBaseFilter> f;
    graph->FindFilterByName(name, f.Out());
    return f;
}

// Failures come back as bracketed markers and not as errors, so a test can compare the result with
// one string whatever happened.
std::string CurFile(IUnknown* filter) {
    ComPtr<IFileSourceFilter> source;
    if (filter == nullptr ||
        FAILED(filter->QueryInterface(IID_IFileSourceFilter, source.OutVoid())))
        return "<no source>";
    LPOLESTR name = nullptr;
    if (FAILED(source->GetCurFile(&name, nullptr)))
        return "<failed>";
    if (name == nullptr)
        return "<none>";
    std::string text;
    MmrWideToUtf8(MmrWStringView(name), &text);
    CoTaskMemFree(name);
    return text;
}

MmrWString Wide(const std::string& utf8) {
    MmrWString w;
    MmrUtf8ToWide(utf8, &w);
    return w;
}

}  // namespace mmr::srctest
