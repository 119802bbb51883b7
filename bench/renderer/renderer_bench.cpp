// The redirection renderer's costs, each against its baseline measured in the same run, with
// mmr-client as a separate process over the host channel and loopback TCP:
//  - compressed throughput: samples of 64 KiB and 1 MiB pushed through the graph and the
//    filter to the client, against SendAVData of the same packets on a session of its own;
//  - the YUY2 path at 1280 x 720 and 1920 x 1080: frames per second through the filter (JPEG
//    encoding and sending) against Encode alone on the same frames;
//  - server CPU per stream: CPU seconds of this process per second of media while it forwards
//    a 20 Mbit/s compressed stream, and a 1280 x 720 YUY2 stream at 30 frames per second,
//    each pushed at its real rate.
// Run: renderer_bench <mmr-client> [seconds of media for the CPU figures, default 3]
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "netserver/network_server.h"
#include "platform/baseclasses/streams.h"
#include "platform/com/activation.h"
#include "platform/host/com/builtin_classes.h"
#include "platform/host/graph/graph_classes.h"
#include "platform/os/host/file_registry.h"
#include "renderer/jpeg/jpeg_encoder.h"
#include "renderer/mmrfilter.h"
#include "renderer/renderer_setup.h"
#include "tests/client/subprocess.h"
#include "tests/os/temp_dir.h"
#include "tests/renderer_e2e/manual_source.h"
#include "tests/support/builtin_creator.h"
#include "tests/support/free_port.h"

using Clock = std::chrono::steady_clock;
using mmr::host::ComPtr;
using mmr::test::ManualSource;

namespace {

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

bool Register() {
    if (FAILED(mmr::host::RegisterGraphClasses()) ||
        FAILED(mmr::host::RegisterBuiltinClass(CLSID_TaviMMRFilter,
                                               &mmr::test::CreateThroughFactory<CTaviMMRFilter>)))
        return false;
    ComPtr<IFilterMapper2> mapper;
    if (FAILED(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IFilterMapper2, mapper.OutVoid())))
        return false;
    return SUCCEEDED(AMovieSetupRegisterFilter2(&g_sudTaviMMRFilter, mapper.Get(), TRUE));
}

bool WaitForComplete(IGraphBuilder* graph, int ms) {
    ComPtr<IMediaEvent> events;
    graph->QueryInterface(IID_IMediaEvent, events.OutVoid());
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < deadline) {
        LONG code = 0;
        LONG_PTR p1 = 0, p2 = 0;
        if (events->GetEvent(&code, &p1, &p2, 20) == S_OK) {
            events->FreeEventParams(code, p1, p2);
            if (code == EC_COMPLETE)
                return true;
        }
    }
    return false;
}

CMediaType Yuy2Type(LONG w, LONG h) {
    CMediaType mt;
    mt.SetType(&MEDIATYPE_Video);
    mt.SetSubtype(&MEDIASUBTYPE_YUY2);
    mt.SetFormatType(&FORMAT_VideoInfo);
    auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt.AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
    std::memset(vih, 0, sizeof *vih);
    vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vih->bmiHeader.biWidth = w;
    vih->bmiHeader.biHeight = h;
    vih->bmiHeader.biPlanes = 1;
    vih->bmiHeader.biBitCount = 16;
    vih->bmiHeader.biCompression = MEDIASUBTYPE_YUY2.Data1;
    vih->bmiHeader.biSizeImage = static_cast<DWORD>(w * h * 2);
    mt.SetSampleSize(static_cast<ULONG>(w * h * 2));
    return mt;
}

// A moving picture, so that each frame costs what a real one does.
std::vector<uint8_t> Yuy2Frame(LONG w, LONG h, int index) {
    std::vector<uint8_t> f(static_cast<size_t>(w) * h * 2);
    for (LONG y = 0; y < h; ++y) {
        uint8_t* row = f.data() + static_cast<size_t>(y) * w * 2;
        for (LONG x = 0; x < w; x += 2) {
            row[x * 2 + 0] = static_cast<uint8_t>(16 + ((x + y + index * 4) & 0x7F));
            row[x * 2 + 1] = static_cast<uint8_t>(128 + ((y / 8 + index) & 0x1F));
            row[x * 2 + 2] = static_cast<uint8_t>(16 + ((x + 1 + y + index * 4) & 0x7F));
            row[x * 2 + 3] = static_cast<uint8_t>(128 - ((x / 8) & 0x1F));
        }
    }
    return f;
}

// One graph: a source pushed by hand into the renderer, whose output feeds the Video Renderer.
struct PushGraph {
    ComPtr<IGraphBuilder> graph;
    ComPtr<IMediaControl> control;
    ComPtr<IBaseFilter> sourceFilter;
    ManualSource* source = nullptr;

    bool Build(const CMediaType& type, LONG bufferBytes) {
        if (FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_IGraphBuilder, graph.OutVoid())))
            return false;
        sourceFilter = mmr::test::MakeManualSource(GUID_NULL, type, &source, bufferBytes);
        if (FAILED(graph->AddFilter(sourceFilter.Get(), u"source")) ||
            FAILED(graph->Render(source->Pin())))
            return false;
        graph->QueryInterface(IID_IMediaControl, control.OutVoid());
        return SUCCEEDED(control->Run());
    }
    // Ends the stream and waits for the client to have played it.
    bool Finish() {
        source->EndOfStream();
        const bool done = WaitForComplete(graph.Get(), 60000);
        control->Stop();
        control.Reset();
        sourceFilter.Reset();
        graph.Reset();
        return done;
    }
};

// A session of its own with its AV connection, for the baseline; it also keeps the channel
// open between the graphs.
struct RawSession {
    mmr::MmrNetworkServer* server = nullptr;
    int32_t session = 0;
    bool Open() {
        int32_t status = -1;
        mmr::MmrProxyReply reply;
        server = mmr::MmrCreateNetworkServerInterface(&session, &status, &reply);
        return server != nullptr && status == 0 && server->MmrConnectSocket(session) == 0;
    }
    ~RawSession() {
        if (server != nullptr)
            mmr::MmrDestroyNetworkServerInterface(session);
    }
};

// The baselines copy each sample into a buffer first, as the pushing source does for the
// filter: both sides then pay for the same copy, and the ratio is the filter's own cost.
double CompressedBaseline(RawSession& raw, const std::vector<uint8_t>& payload, int count) {
    // As many buffers as the source's allocator has, used in turn, so that the copies meet
    // the same caches.
    std::vector<std::vector<uint8_t>> buffers(4, std::vector<uint8_t>(payload.size()));
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        std::vector<uint8_t>& sample = buffers[static_cast<size_t>(i) % buffers.size()];
        std::memcpy(sample.data(), payload.data(), payload.size());
        mmr::MmrAvPacket p;
        p.header.packetType = mmr::VIDEO_SAMPLE;
        p.header.timesValid = 1;
        p.header.startTime = i * 400000LL;
        p.header.stopTime = p.header.startTime + 400000;
        p.header.payloadLength = static_cast<int32_t>(payload.size());
        p.payload = sample.data();
        if (raw.server->SendAVData(&p, raw.session) != 0)
            return 0;
    }
    return payload.size() * static_cast<double>(count) / Seconds(Clock::now() - start);
}

double CompressedThroughFilter(const std::vector<uint8_t>& payload, int count) {
    PushGraph g;
    if (!g.Build(mmr::test::CompressedVideoType(MEDIASUBTYPE_WMV3, 320, 240),
                 static_cast<LONG>(payload.size())))
        return 0;
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        REFERENCE_TIME t = 1 + i * 400000LL, e = t + 400000;
        if (g.source->Push(payload, &t, &e) != S_OK)
            return 0;
    }
    const double rate = payload.size() * static_cast<double>(count) / Seconds(Clock::now() - start);
    return g.Finish() ? rate : 0;
}

// Frames per second of Encode alone at the sizes the filter uses (the frame size rounded
// down to whole blocks); *cpu gets the thread's CPU seconds per frame.
double EncodeAlone(const std::vector<std::vector<uint8_t>>& frames, LONG w, LONG h, int count,
                   double* cpu) {
    std::unique_ptr<MmrJpegEncoder> enc(MmrCreateJpegEncoder());
    const LONG fw = w - w % 16, fh = h - h % 16;
    std::vector<std::vector<uint8_t>> buffers(4, std::vector<uint8_t>(frames[0].size()));
    const double cpu0 = ThreadCpuSeconds();
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        std::vector<uint8_t>& f = buffers[static_cast<size_t>(i) % buffers.size()];
        std::memcpy(f.data(), frames[i % frames.size()].data(), f.size());
        BYTE* image = nullptr;
        LONG size = 0;
        if (enc->Encode(f.data(), static_cast<LONG>(f.size()), MMR_JPEG_INPUT_YUY2, w, h, fw, fh,
                        &image, &size) != 0)
            return 0;
    }
    *cpu = (ThreadCpuSeconds() - cpu0) / count;
    return count / Seconds(Clock::now() - start);
}

// Frames per second through the filter to the client (which decodes every frame, so it may
// set the pace); *cpu gets the streaming thread's CPU seconds per frame: the frame's copy into
// the sample, the filter's work and the send.
double Yuy2ThroughFilter(const std::vector<std::vector<uint8_t>>& frames, LONG w, LONG h, int count,
                         double* cpu) {
    PushGraph g;
    if (!g.Build(Yuy2Type(w, h), w * h * 2))
        return 0;
    const double cpu0 = ThreadCpuSeconds();
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        REFERENCE_TIME t = 1 + i * 333333LL, e = t + 333333;
        if (g.source->Push(frames[i % frames.size()], &t, &e) != S_OK)
            return 0;
    }
    const double fps = count / Seconds(Clock::now() - start);
    *cpu = (ThreadCpuSeconds() - cpu0) / count;
    return g.Finish() ? fps : 0;
}

// CPU seconds of this process per second of media, samples pushed at their time stamps.
double CpuPerMediaSecond(const CMediaType& type, LONG bufferBytes,
                         const std::vector<std::vector<uint8_t>>& samples, double fps,
                         double mediaSeconds) {
    PushGraph g;
    if (!g.Build(type, bufferBytes))
        return -1;
    const int count = static_cast<int>(mediaSeconds * fps);
    const auto frame = std::chrono::duration<double>(1.0 / fps);
    const double cpu0 = CpuSeconds();
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_until(start +
                                      std::chrono::duration_cast<Clock::duration>(frame * i));
        REFERENCE_TIME t = 1 + static_cast<REFERENCE_TIME>(i * 1e7 / fps);
        REFERENCE_TIME e = t + static_cast<REFERENCE_TIME>(1e7 / fps);
        if (g.source->Push(samples[i % samples.size()], &t, &e) != S_OK)
            return -1;
    }
    const double cpu = CpuSeconds() - cpu0;
    const double media = Seconds(Clock::now() - start);
    return g.Finish() ? cpu / media : -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: renderer_bench <mmr-client> [media seconds]\n");
        return 2;
    }
    const double mediaSeconds = argc > 2 ? std::atof(argv[2]) : 3.0;
    mmr::test::TempDir dir;
    const std::string chan = dir.File("chan");
    ::mkdir(chan.c_str(), 0700);
    const int32_t port = mmr::test::FreePort();
    char dword[16];
    std::snprintf(dword, sizeof dword, "%08x", static_cast<unsigned>(port));
    std::ofstream(dir.File("registry.reg"))
        << "Windows Registry Editor Version 5.00\r\n\r\n"
        << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\tavi\\multimedia support\\port]\r\n"
        << "\"portnumber\"=dword:" << dword << "\r\n";
    setenv("MMR_REGISTRY", dir.File("registry.reg").c_str(), 1);
    setenv("MMR_CHANNEL_DIR", chan.c_str(), 1);
    auto registry = mmr::os::MakeFileRegistry(dir.File("registry.reg"));
    mmr::os::SetRegistry(registry.get());
    if (!Register()) {
        std::fprintf(stderr, "cannot register the renderer\n");
        return 1;
    }
    mmr::client::testing::Subprocess client(
        argv[1], {}, {{"MMR_CHANNEL_DIR", chan}, {"MMR_REGISTRY", dir.File("registry.reg")}});
    struct stat st;
    for (int i = 0; i < 2000 && ::stat((chan + "/MMRVDX").c_str(), &st) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    {
        RawSession raw;
        if (!raw.Open()) {
            std::fprintf(stderr, "no client link\n");
            return 1;
        }
        std::printf("compressed throughput, filter vs SendAVData alone (MB/s)\n");
        for (size_t size : {size_t{64} << 10, size_t{1} << 20}) {
            std::vector<uint8_t> payload(size);
            for (size_t i = 0; i < size; ++i)
                payload[i] = static_cast<uint8_t>(i * 7);
            const int count = static_cast<int>((size_t{768} << 20) / size);
            CompressedBaseline(raw, payload, count / 8);  // warm-up
            // Alternating, best of three each: the machine's load changes between runs.
            double base = 0, path = 0;
            for (int round = 0; round < 3; ++round) {
                base = std::max(base, CompressedBaseline(raw, payload, count));
                path = std::max(path, CompressedThroughFilter(payload, count));
            }
            std::printf("  %5zu KiB samples: filter %8.1f  SendAVData %8.1f  ratio %.2f\n",
                        size >> 10, path / 1e6, base / 1e6, base > 0 ? path / base : 0);
        }
        std::printf("YUY2 as JPEG, filter vs Encode alone (frames/s)\n");
        for (auto [w, h] : {std::pair<LONG, LONG>{1280, 720}, {1920, 1080}}) {
            std::vector<std::vector<uint8_t>> frames;
            for (int i = 0; i < 8; ++i)
                frames.push_back(Yuy2Frame(w, h, i));
            const int count = w == 1280 ? 240 : 120;
            double cpuAlone = 0, cpuPath = 0;
            const double alone = EncodeAlone(frames, w, h, count, &cpuAlone);
            const double path = Yuy2ThroughFilter(frames, w, h, count, &cpuPath);
            std::printf(
                "  %4ldx%-4ld: filter %7.1f  Encode %7.1f  ratio %.2f   (CPU per frame: "
                "filter %.2f ms, Encode %.2f ms, ratio %.2f)\n",
                static_cast<long>(w), static_cast<long>(h), path, alone,
                alone > 0 ? path / alone : 0, cpuPath * 1e3, cpuAlone * 1e3,
                cpuPath > 0 ? cpuAlone / cpuPath : 0);
        }
        std::printf("server CPU per second of media (%.0f s each, pushed at real rate)\n",
                    mediaSeconds);
        {
            std::vector<std::vector<uint8_t>> samples(1, std::vector<uint8_t>(100000, 0x5A));
            const double cpu =
                CpuPerMediaSecond(mmr::test::CompressedVideoType(MEDIASUBTYPE_WMV3, 1280, 720),
                                  100000, samples, 25.0, mediaSeconds);
            std::printf("  compressed 20 Mbit/s (25 x 100000 B/s): %.4f CPU s per s\n", cpu);
        }
        {
            std::vector<std::vector<uint8_t>> frames;
            for (int i = 0; i < 8; ++i)
                frames.push_back(Yuy2Frame(1280, 720, i));
            const double cpu =
                CpuPerMediaSecond(Yuy2Type(1280, 720), 1280 * 720 * 2, frames, 30.0, mediaSeconds);
            std::printf("  YUY2 1280x720 at 30 frames/s:          %.4f CPU s per s\n", cpu);
        }
    }
    client.Signal(SIGTERM);
    client.Wait(10000);
    return 0;
}
