// A player's graph around the registered module, built for both the host and the Windows
// build: a small source filter from the kit offers compressed video (WMV3) and YUY2; the
// platform's filter graph manager renders its pin, which must pick the redirection renderer
// by merit and connect the renderer's output to a video renderer; then pause, seek, run and
// wait for EC_COMPLETE, which comes after the client's message 16. The wine suite runs both
// builds against mmr-client and compares the client's logs. Exit 0 when all went as it
// should; each failure is printed.
//   graph_program MODULE PORT [yuy2]   (yuy2: the source offers YUY2 only, which the
//                                      renderer sends as JPEG frames)
#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>

#include "platform/host/graph/graph_classes.h"
#endif

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "platform/baseclasses/streams.h"
#include "platform/com/activation.h"
#include "platform/os/registry.h"

namespace {

// REFERENCE_TIME counts units of 100 ns, so 400000 of them make 40 ms.
constexpr REFERENCE_TIME kFrame = 400000;  // 40 ms
constexpr LONG kWidth = 320;
constexpr LONG kHeight = 240;
// 50 frames of 40 ms, which is 2 s or 20000000 units.
constexpr REFERENCE_TIME kDuration = 50 * kFrame;

const CLSID kRendererClsid = {
    0xb0c6fb96, 0x27d5, 0x4edf, {0x84, 0xda, 0x55, 0xb4, 0x83, 0x18, 0x9c, 0x94}};
const CLSID kTestSourceClsid = {
    0x7d3e1a52, 0x91c4, 0x4b0e, {0x9a, 0x61, 0x2f, 0x5c, 0x0b, 0x73, 0x44, 0x19}};

// Playback is skipped once this is above 0, and it decides the exit code.
int g_failures = 0;

// Records a failure and carries on, so that one run can report several. A caller that cannot
// continue has to return by itself.
void Expect(bool ok, const std::string& what) {
    if (!ok) {
        std::printf("FAILED: %s\n", what.c_str());
        ++g_failures;
    }
}

std::string Hex(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(hr));
    return text;
}

// The source's one stream: WMV3 first, YUY2 second; seekable, restarting at the new start
// after a seek.
class TestStream : public CSourceStream, public CSourceSeeking {
public:
    TestStream(HRESULT* phr, CSource* filter, bool yuy2Only)
        : CSourceStream(NAME("test stream"), phr, filter, MMR_WIDE("Out")),
          CSourceSeeking(NAME("test stream seeking"), static_cast<IPin*>(this), phr, &m_seekLock),
          m_yuy2Only(yuy2Only) {
        // The stop position starts at the full duration, so playback without a seek covers all 50
        // frames.
        m_rtDuration = m_rtStop = kDuration;
    }

    // Both bases are unknowns: the pin's (the filter's) answers for the stream.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        return CSourceStream::GetOwner()->QueryInterface(riid, ppv);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return CSourceStream::GetOwner()->AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return CSourceStream::GetOwner()->Release(); }
    // Seeking is answered by the seeking base and everything else by the pin base. Without the
    // first branch, a seek passed upstream would find no IMediaSeeking on this pin.
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IMediaSeeking)
            return CSourceSeeking::NonDelegatingQueryInterface(riid, ppv);
        return CSourceStream::NonDelegatingQueryInterface(riid, ppv);
    }

protected:
    // Position 0 is WMV3 and position 1 is YUY2. With m_yuy2Only the list has the single position
    // 0, which is mapped to 1 below so that both modes share the YUY2 branch.
    HRESULT GetMediaType(int position, CMediaType* pmt) override {
        if (position < 0)
            return E_INVALIDARG;
        // VFW_S_NO_MORE_ITEMS is a success code, so callers have to compare with S_OK rather than
        // use SUCCEEDED.
        if (position > (m_yuy2Only ? 0 : 1))
            return VFW_S_NO_MORE_ITEMS;
        if (m_yuy2Only)
            position = 1;
        // The format block belongs to the media type; vih only points into it and must not outlive
        // it.
        auto* vih =
            reinterpret_cast<VIDEOINFOHEADER*>(pmt->AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
        if (vih == nullptr)
            return E_OUTOFMEMORY;
        *vih = {};
        vih->AvgTimePerFrame = kFrame;
        vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        vih->bmiHeader.biWidth = kWidth;
        vih->bmiHeader.biHeight = kHeight;
        vih->bmiHeader.biPlanes = 1;
        pmt->SetType(&MEDIATYPE_Video);
        pmt->SetFormatType(&FORMAT_VideoInfo);
        if (position == 0) {
            vih->bmiHeader.biCompression = MAKEFOURCC('W', 'M', 'V', '3');
            vih->bmiHeader.biBitCount = 24;
            pmt->SetSubtype(&MEDIASUBTYPE_WMV3);
            pmt->SetTemporalCompression(TRUE);
            // Compressed frames have no fixed size, unlike YUY2, where each frame takes 320 * 240
            // * 2 = 153600 bytes.
            pmt->SetVariableSize();
        } else {
            vih->bmiHeader.biCompression = MAKEFOURCC('Y', 'U', 'Y', '2');
            vih->bmiHeader.biBitCount = 16;
            vih->bmiHeader.biSizeImage = kWidth * kHeight * 2;
            pmt->SetSubtype(&MEDIASUBTYPE_YUY2);
            pmt->SetSampleSize(kWidth * kHeight * 2);
        }
        return S_OK;
    }
    // Accepts whatever GetMediaType offers in the current mode, judged by major type and subtype
    // alone. The format block is not compared.
    HRESULT CheckMediaType(const CMediaType* pmt) override {
        for (int i = 0; i < (m_yuy2Only ? 1 : 2); ++i) {
            CMediaType mine;
            if (GetMediaType(i, &mine) == S_OK && *pmt->Subtype() == *mine.Subtype() &&
                *pmt->Type() == MEDIATYPE_Video)
                return S_OK;
        }
        return VFW_E_TYPE_NOT_ACCEPTED;
    }
    HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* req) override {
        ALLOCATOR_PROPERTIES want = *req, got{};
        want.cBuffers = 2;
        // Sized for a YUY2 frame, which also leaves ample room for the 2048 bytes of a WMV3
        // sample.
        want.cbBuffer = kWidth * kHeight * 2;
        if (want.cbAlign == 0)
            want.cbAlign = 1;
        HRESULT hr = alloc->SetProperties(&want, &got);
        // An allocator may succeed and still grant less than was asked, so the actual size
        // decides. FillBuffer writes a whole frame without checking the buffer again.
        return FAILED(hr) ? hr : got.cbBuffer >= want.cbBuffer ? S_OK : E_FAIL;
    }
    // Runs on the worker thread before its first sample, at the first start as well as after a
    // seek. Resetting m_next here is what makes the stream begin at the new position.
    HRESULT OnThreadStartPlay() override {
        CAutoLock hold(&m_seekLock);
        m_next = m_rtStart;
        return DeliverNewSegment(m_rtStart, m_rtStop, m_dRateSeeking);
    }
    HRESULT FillBuffer(IMediaSample* sample) override {
        REFERENCE_TIME start = 0, stop = 0;
        {
            CAutoLock hold(&m_seekLock);
            // S_FALSE tells CSourceStream that the stream is over, and it then sends end of stream
            // downstream. This is what finally leads to EC_COMPLETE.
            if (m_next >= m_rtStop)
                return S_FALSE;
            // Sample times count from the start of the segment, while m_next is a position in the
            // whole stream. After a seek to frame 10, m_next is 4000000 and the first sample is
            // stamped 0 to 400000; 40 frames follow in all.
            start = m_next - m_rtStart;
            m_next += kFrame;
            stop = start + kFrame;
        }
        BYTE* data = nullptr;
        sample->GetPointer(&data);
        // m_mt is the type agreed on when the pin was connected, so it decides what kind of frame
        // to send.
        const bool compressed = *m_mt.Subtype() == MEDIASUBTYPE_WMV3;
        const LONG size = compressed ? 2048 : kWidth * kHeight * 2;
        // The content depends only on the byte's index and the frame's number within the segment,
        // so both builds send the same data. Byte 100 in frame 2 is 700 + 2 = 702, stored as 190.
        for (LONG i = 0; i < size; ++i)
            data[i] = static_cast<BYTE>(i * 7 + start / kFrame);
        sample->SetActualDataLength(size);
        sample->SetTime(&start, &stop);
        // Every frame is marked as a sync point, so the stream can start at any of them after a
        // seek.
        sample->SetSyncPoint(TRUE);
        return S_OK;
    }

    // A seek restarts the stream at the new start, flushing what is downstream.
    HRESULT ChangeStart() override {
        // The order matters. The begin of the flush frees a worker blocked downstream, so that it
        // can answer Stop; the flush ends only when no old sample can follow; Pause then starts
        // the worker again through OnThreadStartPlay. m_seekLock is not held here, because
        // FillBuffer needs it and Stop would wait for ever. With no worker running, the next start
        // picks up the new position anyway.
        if (ThreadExists()) {
            DeliverBeginFlush();
            Stop();
            DeliverEndFlush();
            Pause();
        }
        return S_OK;
    }
    // Nothing to restart: FillBuffer compares with m_rtStop for each frame, so a new stop position
    // takes effect by itself.
    HRESULT ChangeStop() override { return S_OK; }
    // Frames are stamped for normal speed only, so any other rate is refused.
    HRESULT ChangeRate() override { return m_dRateSeeking == 1.0 ? S_OK : E_INVALIDARG; }

private:
    const bool m_yuy2Only;
    CCritSec m_seekLock;
    REFERENCE_TIME m_next = 0;  // guarded by m_seekLock
};

class TestSource : public CSource {
public:
    TestSource(HRESULT* phr, bool yuy2Only)
        : CSource(NAME("test source"), nullptr, kTestSourceClsid) {
        // The pointer is not kept, because the CSourceStream constructor adds the pin to the
        // filter, and CSource deletes its streams when it is destroyed.
        new (std::nothrow) TestStream(phr, this, yuy2Only);
    }
};

// Owns one COM reference and releases it at the end of the scope. It must not be copied, since a
// copy adds no reference and the pointer would be released twice. Out() is for a Ref that is still
// empty, as it does not release an earlier pointer.
template <typename T>
struct Ref {
    ~Ref() {
        if (p != nullptr)
            p->Release();
    }
    void** Out() { return reinterpret_cast<void**>(&p); }
    T* operator->() const { return p; }
    T* p = nullptr;
};

// Stores the port where the module is to find it, so it has to run before the graph is built. The
// key is closed whether or not the write succeeds.
bool SetPort(DWORD port) {
    mmr::os::Registry& reg = mmr::os::GetRegistry();
    mmr::os::RegKey key = 0;
    if (reg.CreateKey(mmr::os::RegRoot::LocalMachine, "software\\tavi\\multimedia support\\port",
                      &key) != mmr::os::kRegOk)
        return false;
    const bool ok = mmr::os::SetDwordValue(reg, key, "portnumber", port) == mmr::os::kRegOk;
    reg.CloseKey(key);
    return ok;
}

using Entry = HRESULT(STDAPICALLTYPE*)();

// Loads the module and returns the named export, as regsvr32 would call it.
Entry ModuleEntry(const char* path, const char* name) {
#ifdef _WIN32
    // The module is not unloaded again, so the returned function stays callable until the program
    // ends. A module that cannot be loaded and a missing export both give nullptr.
    HMODULE module = LoadLibraryA(path);
    return module == nullptr
               ? nullptr
               : reinterpret_cast<Entry>(reinterpret_cast<void*>(GetProcAddress(module, name)));
#else
    void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    return module == nullptr ? nullptr : reinterpret_cast<Entry>(dlsym(module, name));
#endif
}

// The class id of the filter that owns the pin connected to `pin`, or GUID_NULL.
CLSID PeerFilterClass(IPin* pin) {
    CLSID clsid = GUID_NULL;
    Ref<IPin> peer;
    if (pin->ConnectedTo(reinterpret_cast<IPin**>(peer.Out())) != S_OK)
        return clsid;
    PIN_INFO info{};
    if (SUCCEEDED(peer->QueryPinInfo(&info)) && info.pFilter != nullptr) {
        info.pFilter->GetClassID(&clsid);
        // QueryPinInfo hands out the filter with a reference added, which has to be given back
        // here.
        info.pFilter->Release();
    }
    return clsid;
}

// Finds the filter of a class in the graph (referenced), or nullptr.
IBaseFilter* FindFilter(IGraphBuilder* graph, REFCLSID clsid) {
    Ref<IEnumFilters> filters;
    if (FAILED(graph->EnumFilters(reinterpret_cast<IEnumFilters**>(filters.Out()))))
        return nullptr;
    IBaseFilter* f = nullptr;
    while (filters->Next(1, &f, nullptr) == S_OK) {
        CLSID c = GUID_NULL;
        f->GetClassID(&c);
        // On a match the reference from Next passes to the caller; each filter that does not match
        // is released before the next one is fetched.
        if (c == clsid)
            return f;
        f->Release();
    }
    return nullptr;
}

void PlayGraph(bool yuy2Only) {
    // Declared first, so that it is released last, after the interfaces and the renderer taken
    // from it.
    Ref<IGraphBuilder> graph;
    HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IGraphBuilder, graph.Out());
    if (FAILED(hr)) {
        Expect(false, "the platform's filter graph manager: " + Hex(hr));
        return;
    }
    hr = S_OK;
    auto* source = new (std::nothrow) TestSource(&hr, yuy2Only);
    Expect(source != nullptr && SUCCEEDED(hr), "test source");
    if (source == nullptr)
        return;
    // A new filter starts with a count of 0. This reference belongs to the function and keeps the
    // source alive after RemoveFilter, until the Release at the end.
    source->AddRef();
    Expect(SUCCEEDED(graph->AddFilter(source, MMR_WIDE("test source"))), "AddFilter");
    // GetPin adds no reference, so out is not released and is valid only as long as the source.
    IPin* out = source->GetPin(0);
    hr = graph->Render(out);
    Expect(SUCCEEDED(hr), "Render of the source's pin: " + Hex(hr));

    Ref<IBaseFilter> renderer;
    // Takes over the reference that FindFilter returns, so no AddRef is needed.
    renderer.p = FindFilter(graph.p, kRendererClsid);
    Expect(renderer.p != nullptr, "the redirection renderer was picked by merit");
    Expect(PeerFilterClass(out) == kRendererClsid, "the source feeds the renderer");
    if (renderer.p != nullptr) {
        // The renderer's colour-key output goes to a video renderer of the platform.
        Ref<IEnumPins> pins;
        bool outputToVideoRenderer = false;
        if (SUCCEEDED(renderer->EnumPins(reinterpret_cast<IEnumPins**>(pins.Out())))) {
            IPin* pin = nullptr;
            while (pins->Next(1, &pin, nullptr) == S_OK) {
                // Starting from input means that a pin whose direction cannot be read is passed
                // over.
                PIN_DIRECTION dir = PINDIR_INPUT;
                pin->QueryDirection(&dir);
                if (dir == PINDIR_OUTPUT)
                    outputToVideoRenderer = PeerFilterClass(pin) == CLSID_VideoRenderer;
                pin->Release();
            }
        }
        Expect(outputToVideoRenderer, "the renderer's output is connected to the Video Renderer");
    }

    Ref<IMediaControl> control;
    Ref<IMediaSeeking> seeking;
    Ref<IMediaEvent> events;
    graph->QueryInterface(IID_IMediaControl, control.Out());
    graph->QueryInterface(IID_IMediaSeeking, seeking.Out());
    graph->QueryInterface(IID_IMediaEvent, events.Out());
    if (control.p == nullptr || seeking.p == nullptr || events.p == nullptr) {
        Expect(false, "the graph's control, seeking and event interfaces");
    } else if (g_failures == 0) {
        // Reached only with no failure so far. A graph that was built wrongly would add follow-on
        // errors or sit out the long wait below.
        OAFilterState state = State_Stopped;
        Expect(SUCCEEDED(control->Pause()), "Pause");
        // Pause may return before the change of state is complete, so this waits up to 10 s for
        // the graph to be really paused.
        Expect(SUCCEEDED(control->GetState(10000, &state)) && state == State_Paused, "paused");
        // A seek while paused: the source flushes through the renderer.
        LONGLONG start = 10 * kFrame;
        // Moves to 4000000 units, or 400 ms, and leaves the stop position alone. On the source
        // this ends in TestStream::ChangeStart, with 1.6 s left to play.
        hr = seeking->SetPositions(&start, AM_SEEKING_AbsolutePositioning, nullptr,
                                   AM_SEEKING_NoPositioning);
        Expect(SUCCEEDED(hr), "seek: " + Hex(hr));
        Expect(SUCCEEDED(control->Run()), "Run");
        LONG code = 0;
        hr = events->WaitForCompletion(30000, &code);
        // The event code is checked as well, because WaitForCompletion also returns S_OK when
        // playback ended through an error or a user abort.
        Expect(hr == S_OK && code == EC_COMPLETE,
               "EC_COMPLETE within 30 s: " + Hex(hr) + ", event " + std::to_string(code));
        // Streaming has to stop before the source is taken out of the graph.
        control->Stop();
    }
    graph->RemoveFilter(source);
    source->Release();
}

}  // namespace

int main(int argc, char** argv) {
    // Unbuffered, so that messages already printed are not lost if the program crashes.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const bool yuy2Only = argc == 4 && std::string(argv[3]) == "yuy2";
    // atoi gives 0 for text that is not a number, so the lower bound rejects that too. A fourth
    // argument other than "yuy2" also leads to the usage text and exit code 2.
    if ((argc != 3 && !yuy2Only) || std::atoi(argv[2]) <= 0 || std::atoi(argv[2]) > 65535) {
        std::printf("usage: graph_program MODULE PORT [yuy2]\n");
        return 2;
    }
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
        std::printf("FAILED: CoInitializeEx\n");
        return 1;
    }
#ifndef _WIN32
    // The host has no system-wide graph classes, so they are registered here, before PlayGraph
    // asks for CLSID_FilterGraph.
    mmr::host::RegisterGraphClasses();
#endif
    Entry registerServer = ModuleEntry(argv[1], "DllRegisterServer");
    Entry unregisterServer = ModuleEntry(argv[1], "DllUnregisterServer");
    // Both exports are looked up before anything is registered, so this early return leaves
    // nothing to undo.
    if (registerServer == nullptr || unregisterServer == nullptr) {
        std::printf("FAILED: cannot load %s\n", argv[1]);
        return 1;
    }
    Expect(SetPort(static_cast<DWORD>(std::atoi(argv[2]))), "the AV port in the registry");
    Expect(registerServer() == S_OK, "DllRegisterServer");
    if (g_failures == 0)
        PlayGraph(yuy2Only);
    // Also runs after a failed registration or playback, so that the module's entries do not stay
    // behind. Its own failure counts towards the exit code.
    Expect(unregisterServer() == S_OK, "DllUnregisterServer");
    // PlayGraph has returned by now and its Refs have released their interfaces, which must happen
    // before COM is shut down.
    CoUninitialize();
    std::printf("%s\n", g_failures == 0 ? "graph program: ok" : "graph program: failed");
    return g_failures == 0 ? 0 : 1;
}
