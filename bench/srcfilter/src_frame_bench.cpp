// What one colour-key sample costs the URL source filter's output: FillBuffer on a connected
// "Video Output" against, in the same run, the floor of one clear and one copy of the frame
// size (memset + memcpy into the same sample). Prints nanoseconds per sample and the ratio.
//
//   mmr_srcfilter_bench [rounds]      (default 15; each method's best round counts)
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client/client.h"
#include "netserver/process_state.h"
#include "platform/baseclasses/streams.h"
#include "platform/com/activation.h"
#include "platform/host/com/builtin_classes.h"
#include "platform/host/graph/graph_classes.h"
#include "platform/host/graph/pin_util.h"
#include "platform/os/host/file_registry.h"
#include "srcfilter/srcfilter.h"
#include "srcfilter/src_video_stream.h"

namespace {

using Clock = std::chrono::steady_clock;
using mmr::host::ComPtr;

// A factory is built for each call and deleted again by its last Release, whether or not
// CreateInstance succeeded. The template is static because the factory keeps a pointer to it.
HRESULT CreateSource(IUnknown* outer, REFIID riid, void** ppv) {
    static const CFactoryTemplate kTemplate = {mmr::src::kSrcFilterName, &CLSID_TaviMMRSrcFilter,
                                               CTaviMMRSrcFilter::CreateInstance, nullptr,
                                               &mmr::src::kSrcFilterSetup};
    auto* factory = new CClassFactory(&kTemplate);
    factory->AddRef();
    HRESULT hr = factory->CreateInstance(outer, riid, ppv);
    factory->Release();
    return hr;
}

// Ends the process with status 1 on a failed condition, so the lines after a Check may rely on
// what it tested.
void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "setup failed: %s\n", what);
        std::exit(1);
    }
}

// Best nanoseconds per call of `body` over `rounds` rounds of `n` calls.
template <typename Body>
double BestNs(int rounds, int n, Body body) {
    // Larger than any real timing, so the first round replaces it. With no rounds it would be
    // returned as it is, which main prevents by asking for at least one.
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        // The clock is read once around the whole round, so its own cost is spread over n calls.
        const auto start = Clock::now();
        for (int i = 0; i < n; ++i)
            body();
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        // Other load on the machine can only add time, so the smallest round is the closest to the
        // true cost.
        best = std::min(best, ns / n);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    // An argument that is not a number gives 0 from atoi and is raised to 1 round.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/mmr-src-bench-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string chan = dir + "/chan";
    ::mkdir(chan.c_str(), 0700);
    setenv("MMR_CHANNEL_DIR", chan.c_str(), 1);
    // SetRegistry gets a bare pointer, so this object has to live until the registry is cleared at
    // the end of main.
    auto registry = mmr::os::MakeFileRegistry(dir + "/registry.reg");
    mmr::os::SetRegistry(registry.get());
    mmr::host::RegisterGraphClasses();
    mmr::host::RegisterBuiltinClass(CLSID_TaviMMRSrcFilter, CreateSource);

    std::printf("%-22s %14s %14s %8s\n", "frame", "FillBuffer ns", "clear+copy ns", "ratio");
    const struct {
        int width, height, position;  // media type position: 0 RGB32, 1 RGB24
        const char* name;
    } sizes[] = {{320, 240, 1, "320x240 RGB24"},
                 {640, 480, 0, "640x480 RGB32"},
                 {1920, 1080, 0, "1920x1080 RGB32"}};
    // Each size gets a client and a graph of its own, because the frame dimensions are part of the
    // client's configuration.
    for (const auto& s : sizes) {
        mmr::client::ClientConfig config;
        config.channel_dir = chan;
        config.open_url = {s.width, s.height, 1, 600000000};
        mmr::client::Client client(config);
        client.SetNoticeSink([](const std::string&) {});
        std::string error;
        Check(client.Start(&error), "client");
        {
            ComPtr<IGraphBuilder> graph;
            Check(SUCCEEDED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER,
                                             IID_IGraphBuilder, graph.OutVoid())),
                  "graph");
            ComPtr<IBaseFilter> filter;
            Check(SUCCEEDED(CoCreateInstance(CLSID_TaviMMRSrcFilter, nullptr, CLSCTX_INPROC_SERVER,
                                             IID_IBaseFilter, filter.OutVoid())),
                  "filter");
            Check(graph->AddFilter(filter.Get(), MMR_WIDE("source")) == S_OK, "add");
            ComPtr<IFileSourceFilter> source;
            filter->QueryInterface(IID_IFileSourceFilter, source.OutVoid());
            Check(source->Load(MMR_WIDE("qvmc://bench/clip"), nullptr) == S_OK, "load");
            ComPtr<IPin> pin;
            Check(filter->FindPin(MMR_WIDE("1"), pin.Out()) == S_OK, "pin");
            // The cast relies on pin "1" being this filter's video stream; FillBuffer cannot be
            // reached through IPin.
            auto* stream = static_cast<mmr::src::CMMRSrcVideoStream*>(pin.Get());
            CMediaType mt;
            Check(stream->GetMediaType(s.position, &mt) == S_OK, "type");
            ComPtr<IBaseFilter> renderer;
            CoCreateInstance(CLSID_VideoRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                             renderer.OutVoid());
            Check(graph->AddFilter(renderer.Get(), MMR_WIDE("Video Renderer")) == S_OK, "vr");
            // ConnectDirect with an explicit type keeps converters out and fixes the format that
            // FillBuffer produces.
            Check(graph->ConnectDirect(pin.Get(), mmr::host::PinsOf(renderer.Get())[0].Get(),
                                       &mt) == S_OK,
                  "connect");
            // Paused and stopped once: the worker has built the frame for the format.
            ComPtr<IMediaControl> control;
            graph->QueryInterface(IID_IMediaControl, control.OutVoid());
            control->Pause();
            control->Stop();

            HRESULT hr = S_OK;
            // The allocator starts with no references; the query below takes the first, and alloc
            // then owns it.
            auto* mem = new CMemAllocator(NAME("bench"), nullptr, &hr);
            ComPtr<IMemAllocator> alloc;
            mem->NonDelegatingQueryInterface(IID_IMemAllocator, alloc.OutVoid());
            // One buffer that holds exactly one frame. The properties must be set before Commit,
            // and GetBuffer needs a committed allocator.
            ALLOCATOR_PROPERTIES want{1, static_cast<LONG>(mt.GetSampleSize()), 1, 0}, got{};
            alloc->SetProperties(&want, &got);
            alloc->Commit();
            IMediaSample* sample = nullptr;
            alloc->GetBuffer(&sample, nullptr, nullptr, 0);
            BYTE* data = nullptr;
            sample->GetPointer(&data);
            const size_t bytes = static_cast<size_t>(sample->GetSize());
            std::vector<BYTE> frame(bytes, 0x10);
            // Larger frames get fewer calls per round, but at least 20. A buffer of 230400 bytes
            // gives 2000000000 / 4608000 = 434 calls; one of 8294400 bytes gives 12, raised to 20.
            const int n = std::max(20, static_cast<int>(2000000000 / (bytes * 20)));
            // The same sample is filled every time, so no allocator work is measured.
            const double fill = BestNs(rounds, n, [&] { stream->FillBuffer(sample); });
            // The empty asm statement claims to use the memory, so the compiler cannot drop a copy
            // whose result nobody reads.
            const double floor = BestNs(rounds, n, [&] {
                std::memset(data, 0, bytes);
                std::memcpy(data, frame.data(), bytes);
                asm volatile("" : : "r"(data) : "memory");
            });
            std::printf("%-22s %14.0f %14.0f %8.2f\n", s.name, fill, floor, fill / floor);
            // The sample goes back before Decommit, which can free the memory only once no buffer
            // is in use.
            sample->Release();
            alloc->Decommit();
        }
        // The inner scope has released the graph and the filters by now, so they are torn down
        // while the client still runs.
        client.Stop();
    }
    // The process state is reset while the registry is still installed; the registry pointer is
    // then cleared before its owner is destroyed on return.
    mmr::MmrResetProcessStateForTesting();
    mmr::os::SetRegistry(nullptr);
    std::filesystem::remove_all(dir);
    return 0;
}
