#include "tools/mmr-play/player.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/baseclasses/mediatype.h"
#include "platform/com/activation.h"
#include "platform/com/wstring.h"
#include "platform/host/graph/host_interfaces.h"
#include "platform/host/graph/pin_util.h"
#include "platform/host/media/media_guids.h"
#include "tools/mmr-play/pictures.h"
#include "tools/mmr-play/play_wait.h"

namespace mmr::play {
namespace {

using mmr::host::ComPtr;
using Clock = std::chrono::steady_clock;

// {B0C6FB96-27D5-4EDF-84DA-55B483189C94}: the redirection renderer, as its module registers it.
constexpr GUID kRendererClsid = {
    0xB0C6FB96, 0x27D5, 0x4EDF, {0x84, 0xDA, 0x55, 0xB4, 0x83, 0x18, 0x9C, 0x94}};
// {CA5D5362-6720-4666-8405-3928915F9571}: the URL source filter.
constexpr GUID kUrlSourceClsid = {
    0xCA5D5362, 0x6720, 0x4666, {0x84, 0x05, 0x39, 0x28, 0x91, 0x5F, 0x95, 0x71}};
// {4E497FB3-3D78-45EF-A267-F0D5A2C03080}: the subtype of the JPEG frames it sends.
constexpr GUID kMmrJpeg = {
    0x4E497FB3, 0x3D78, 0x45EF, {0xA2, 0x67, 0xF0, 0xD5, 0xA2, 0xC0, 0x30, 0x80}};

std::string Hresult(HRESULT hr) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", static_cast<unsigned>(hr));
    return buf;
}

// The MPEG subtypes of the DirectShow family {e436eb8x-524f-11ce-9f53-0020af0ba770} and
// MPEG-2 video, which are no FOURCCs.
constexpr GUID kMpeg1Packet = {
    0xE436EB80, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
constexpr GUID kMpeg1Payload = {
    0xE436EB81, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
constexpr GUID kMpeg1Video = {
    0xE436EB86, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
constexpr GUID kMpeg2Video = {
    0xE06D8026, 0xDB46, 0x11CF, {0xB4, 0xD1, 0x00, 0x80, 0x5F, 0x6C, 0xBB, 0xEA}};

std::string SubtypeName(const GUID& g) {
    if (g == kMmrJpeg)
        return "MMRJPEG";
    if (g == kMpeg1Payload)
        return "MPEG-1 video, MPEG1Payload";
    if (g == kMpeg1Packet)
        return "MPEG-1 video, MPEG1Packet";
    if (g == kMpeg1Video)
        return "MPEG-1 video, MPEG1Video";
    if (g == kMpeg2Video)
        return "MPEG-2 video, MPEG2_VIDEO";
    if (g == MEDIASUBTYPE_YUY2)
        return "YUY2 as JPEG frames";
    // A FOURCC subtype: the FOURCC, when printable.
    std::string s;
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>(g.Data1 >> (8 * i));
        if (c < ' ' || c > '~')
            return "{...}";
        s.push_back(c);
    }
    return s;
}

// Returns an empty list when the graph gives no enumerator, so callers can loop over the result
// without a check.
std::vector<ComPtr<IBaseFilter>> FiltersOf(IGraphBuilder* graph) {
    std::vector<ComPtr<IBaseFilter>> out;
    ComPtr<IEnumFilters> e;
    graph->EnumFilters(e.Out());
    IBaseFilter* f = nullptr;
    ULONG n = 0;
    while (e && e->Next(1, &f, &n) == S_OK)
        out.emplace_back(f);
    return out;
}

CLSID ClassOf(IBaseFilter* f) {
    CLSID id = GUID_NULL;
    f->GetClassID(&id);
    return id;
}

// QueryFilterInfo hands out a counted reference to the graph, which must be released here or the
// graph would outlive the play.
std::string NameOf(IBaseFilter* f) {
    FILTER_INFO info{};
    if (FAILED(f->QueryFilterInfo(&info)))
        return "?";
    if (info.pGraph != nullptr)
        info.pGraph->Release();
    std::string name;
    MmrWideToUtf8(MmrWStringView(info.achName), &name);
    return name;
}

// Whether one of the filter's input pins is connected to an output of the given major type.
bool InputOfMajor(IBaseFilter* f, const GUID& major, GUID* subtype = nullptr) {
    for (ComPtr<IPin>& pin : mmr::host::PinsOf(f)) {
        if (mmr::host::DirectionOf(pin.Get()) != PINDIR_INPUT || !mmr::host::IsConnected(pin.Get()))
            continue;
        AM_MEDIA_TYPE mt{};
        if (pin->ConnectionMediaType(&mt) != S_OK)
            continue;
        // The major type is compared and the subtype copied out before FreeMediaType, which every
        // pass that got a media type must reach, since the format block is allocated for the
        // caller.
        const bool match = mt.majortype == major;
        if (match && subtype != nullptr)
            *subtype = mt.subtype;
        FreeMediaType(mt);
        if (match)
            return true;
    }
    return false;
}

// Whether a connected input pin of the filter is fed by a filter of another class.
bool FedByOtherThan(IBaseFilter* f, const CLSID& clsid) {
    for (ComPtr<IPin>& pin : mmr::host::PinsOf(f)) {
        if (mmr::host::DirectionOf(pin.Get()) != PINDIR_INPUT)
            continue;
        ComPtr<IPin> peer;
        // An unconnected input has no peer and is passed over, so a filter with no connected
        // inputs yields false.
        if (pin->ConnectedTo(peer.Out()) != S_OK || !peer)
            continue;
        ComPtr<IBaseFilter> up = mmr::host::FilterOf(peer.Get());
        if (up && ClassOf(up.Get()) != clsid)
            return true;
    }
    return false;
}

// Sorts the graph's filters by class in one pass. A filter of an unlisted class adds only its
// name, and each host decoder adds to the count.
GraphShape ShapeOf(IGraphBuilder* graph) {
    GraphShape s;
    for (ComPtr<IBaseFilter>& f : FiltersOf(graph)) {
        const CLSID id = ClassOf(f.Get());
        s.filters.push_back(NameOf(f.Get()));
        if (id == kRendererClsid) {
            s.renderer = true;
            GUID sub = GUID_NULL;
            s.video_redirected = InputOfMajor(f.Get(), MEDIATYPE_Video, &sub);
            if (s.video_redirected)
                s.video_type = SubtypeName(sub);
            s.audio_redirected = InputOfMajor(f.Get(), MEDIATYPE_Audio);
        } else if (id == kUrlSourceClsid) {
            s.url_source = true;
        } else if (id == CLSID_MmrHostDecoder) {
            ++s.decoders;
        } else if (id == CLSID_VideoRenderer) {
            // Fed by a decoder, not by the redirection renderer's key output.
            s.local_video_connected =
                s.local_video_connected || FedByOtherThan(f.Get(), kRendererClsid);
        } else if (id == CLSID_MmrHostAudioRenderer) {
            s.local_audio = InputOfMajor(f.Get(), MEDIATYPE_Audio);
        }
    }
    // The Video Renderer plays the video locally unless it only shows the renderer's key.
    s.local_video = s.local_video_connected;
    return s;
}

// Gives the first filter of the class in the graph's enumeration order, or a null pointer when
// there is none.
ComPtr<IBaseFilter> FindClass(IGraphBuilder* graph, const CLSID& clsid) {
    for (ComPtr<IBaseFilter>& f : FiltersOf(graph))
        if (ClassOf(f.Get()) == clsid)
            return std::move(f);
    return ComPtr<IBaseFilter>();
}

// Leaves the stats untouched when the graph has no Video Renderer or the renderer lacks the info
// interface. The frame count is stored even if no last frame can be had.
void TakeWindow(IGraphBuilder* graph, PlayStats* stats) {
    ComPtr<IBaseFilter> vr = FindClass(graph, CLSID_VideoRenderer);
    ComPtr<IMmrVideoRendererInfo> info;
    if (!vr || FAILED(vr->QueryInterface(IID_IMmrVideoRendererInfo, info.OutVoid())))
        return;
    stats->local_frames = info->GetFrameCount();
    std::vector<BYTE> bytes;
    AM_MEDIA_TYPE mt{};
    // mt starts zeroed, so freeing it is harmless even if the call failed before filling it in.
    if (info->GetLastFrame(&bytes, &mt) != S_OK || bytes.empty()) {
        FreeMediaType(mt);
        return;
    }
    // The format block may be read as a VIDEOINFOHEADER only when both its type and its size say
    // so. The header's signed height goes on as it is, because its sign carries the row order.
    if (mt.formattype == FORMAT_VideoInfo && mt.cbFormat >= sizeof(VIDEOINFOHEADER)) {
        const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat);
        const BITMAPINFOHEADER& bi = vih->bmiHeader;
        const bool rgb565 = mt.subtype == MEDIASUBTYPE_RGB565;
        if (PictureFromDib(bytes, bi.biWidth, bi.biHeight, bi.biBitCount, rgb565, &stats->window))
            stats->window_format = mt.subtype == MEDIASUBTYPE_RGB565   ? "RGB565"
                                   : mt.subtype == MEDIASUBTYPE_RGB555 ? "RGB555"
                                   : bi.biBitCount == 24               ? "RGB24"
                                                                       : "RGB32";
    }
    FreeMediaType(mt);
}

// Why the play ended without the client's end-of-stream message: the client went away, or
// the link failed while it stayed (its log says what came before).
std::string ClientGone(const PlayRequest& req, const char* when) {
    // Needs both req.client and req.log. Polling first brings in lines the client wrote just
    // before it went away.
    req.log->Poll();
    if (req.client->Exited())
        return "the client went away: mmr-client " + req.client->HowItEnded() + " " + when;
    std::string why = std::string("the link to the client failed ") + when +
                      ": the graph completed, but the client never said it played the clip";
    // These two events belong to a normal start and would only hide the ones that explain the
    // failure.
    for (const std::string& e : req.log->tally().events)
        if (e != "listening" && e != "channel_open")
            why += "; client: " + e;
    return why;
}

// Whether the client link holds a live session (true when its figures cannot be read).
bool HasSession(const PlayRequest& req) {
    // False only when a client and an available link are present and the link's figures cannot be
    // read. Plays without a client therefore pass this check.
    MmrSessionFigures f{};
    return req.client == nullptr || req.link == nullptr || !req.link->Available() ||
           req.link->Read(&f);
}

std::string NoSession(const PlayRequest& req, const char* when) {
    req.log->Poll();
    std::string why = std::string("the link to the client failed ") + when +
                      ": no end-of-stream message can come";
    for (const std::string& e : req.log->tally().events)
        if (e != "listening" && e != "channel_open")
            why += "; client: " + e;
    return why;
}

}  // namespace

// User plus system time of this whole process, all threads included. RUSAGE_SELF leaves out child
// processes, so a client running as a separate process does not count.
double ProcessCpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

PlayStats Play(const PlayRequest& req) {
    PlayStats stats;
    auto fail = [&](Outcome o, const std::string& why) {
        stats.outcome = o;
        stats.reason = why;
        return stats;
    };
    ComPtr<IGraphBuilder> graph;
    HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IGraphBuilder, graph.OutVoid());
    if (FAILED(hr))
        return fail(Outcome::kFailed, "no filter graph manager: " + Hresult(hr));
    ComPtr<IMediaControl> control;
    ComPtr<IMediaEventEx> events;
    ComPtr<IMediaSeeking> seeking;
    graph->QueryInterface(IID_IMediaControl, control.OutVoid());
    graph->QueryInterface(IID_IMediaEventEx, events.OutVoid());
    graph->QueryInterface(IID_IMediaSeeking, seeking.OutVoid());
    if (!control || !events)
        return fail(Outcome::kFailed, "the graph manager lacks IMediaControl or IMediaEventEx");

    MmrWString wide;
    MmrUtf8ToWide(req.input.name, &wide);
    hr = graph->RenderFile(wide.c_str(), nullptr);
    if (FAILED(hr))
        return fail(
            Outcome::kBadInput,
            req.input.name + ": the graph manager could not render it (" + Hresult(hr) + ")");
    stats.shape = ShapeOf(graph.Get());
    // The graph's own length: for a URL the client opened, the length its reply gave.
    LONGLONG length = 0;
    if (seeking && seeking->GetDuration(&length) == S_OK && length > 0)
        stats.duration = length;
    if (req.client != nullptr && !stats.shape.renderer && !stats.shape.url_source) {
        std::string why = "the redirection renderer is not in the graph";
        if (req.client->Exited()) {
            why += ": the client " + req.client->HowItEnded();
        } else if (req.log != nullptr) {
            // What the client saw says how far the renderer's link got.
            req.log->Poll();
            const ClientTally& t = req.log->tally();
            why += "; the client received";
            for (const auto& [name, n] : t.commands)
                why += " " + name + (n > 1 ? " x" + std::to_string(n) : "");
            if (t.commands.empty())
                why += " no command";
            for (const std::string& e : t.events)
                if (e != "listening" && e != "channel_open")
                    why += "; " + e;
        }
        return fail(Outcome::kFailed, why);
    }

    if (stats.shape.renderer && !HasSession(req))
        return fail(Outcome::kFailed, NoSession(req, "while the graph was built"));
    if (req.before_run)
        req.before_run();
    if (req.log != nullptr)
        req.log->Poll();
    const uint64_t closedBefore = req.log != nullptr ? req.log->tally().channels_closed : 0;
    const double cpu0 = ProcessCpuSeconds();
    const auto t0 = Clock::now();
    hr = control->Run();
    if (FAILED(hr)) {
        control->Stop();
        if (req.client != nullptr && req.client->Exited())
            return fail(Outcome::kFailed, "the client went away: mmr-client " +
                                              req.client->HowItEnded() + " as the clip started");
        return fail(Outcome::kFailed, req.client != nullptr
                                          ? "Run failed (" + Hresult(hr) +
                                                "): " + NoSession(req, "as the clip started")
                                          : "Run failed: " + Hresult(hr));
    }
    const auto deadline = t0 + std::chrono::seconds(req.timeout_s);
    ComPtr<IBasicAudio> volume;
    if (req.script != nullptr) {
        if (ComPtr<IBaseFilter> renderer = FindClass(graph.Get(), kRendererClsid))
            renderer->QueryInterface(IID_IBasicAudio, volume.OutVoid());
    }

    bool complete = false;
    bool waitingSaid = false;
    std::string failure;
    const auto progressEvery = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(req.progress_every_s));
    const bool showProgress = req.progress && req.progress_every_s > 0;
    auto nextProgress = Clock::now();
    auto nextLiveness = Clock::now();
    // A script that stops the graph plays on past the end of the clip until its stop.
    auto done = [&] { return complete && (req.script == nullptr || !req.script->HasStop()); };
    // What gives no graph event: the client's exit, the channel's close (in the client's
    // log), the session the client link holds. A reason to give up, or empty.
    auto lively = [&]() -> std::string {
        // The log is parsed only when something in it changes what is looked at here; the
        // tally of everything else waits for the end (or the progress line).
        if (req.log != nullptr && req.log->NewsWaiting())
            req.log->Poll();
        // A session the renderer gives up, or a channel that closes, while playing never
        // completes: no end-of-stream message can come.
        if (req.client != nullptr && !req.client->Exited() &&
            (!HasSession(req) || req.log->tally().channels_closed > closedBefore))
            return NoSession(req, "while the clip played");
        if (req.client != nullptr && req.client->Exited())
            return ClientGone(req, "while the clip played");
        if (req.watch)
            return req.watch();
        return std::string();
    };
    // Sleeps in the graph's event wait until the nearest thing to do: an event ends the
    // wait at once, and nothing else wakes the loop before it is due.
    LONG code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    long waitMs = 0;
    while (!done() && failure.empty()) {
        for (HRESULT got = events->GetEvent(&code, &p1, &p2, static_cast<LONG>(waitMs));
             got == S_OK; got = events->GetEvent(&code, &p1, &p2, 0)) {
            events->FreeEventParams(code, p1, p2);
            if (code == EC_COMPLETE)
                complete = true;
            else if (code == EC_ERRORABORT || code == EC_USERABORT ||
                     code == EC_STREAM_ERROR_STOPPED)
                failure = "the graph stopped with an error (event " + std::to_string(code) + ", " +
                          Hresult(static_cast<HRESULT>(p1)) + ")";
        }
        if (!failure.empty())
            break;
        auto now = Clock::now();
        if (now >= nextLiveness) {
            failure = lively();
            if (!failure.empty())
                break;
            nextLiveness = now + WakePlan::kLiveness;
        }
        if (req.script != nullptr) {
            req.script->Tick(std::chrono::duration<double>(now - t0).count(), control.Get(),
                             seeking.Get(), volume.Get());
            if (req.script->Stopped())
                break;  // played as far as the script wanted
        }
        if (showProgress && now >= nextProgress) {
            double media = 0;
            LONGLONG pos = 0;
            if (req.log != nullptr) {
                req.log->Poll();
                media = static_cast<double>(req.log->tally().last_start) / 1e7;
            } else if (seeking && seeking->GetCurrentPosition(&pos) == S_OK) {
                media = static_cast<double>(pos) / 1e7;
            }
            MmrSessionFigures figures{};
            const bool have = req.link != nullptr && req.link->Read(&figures);
            req.progress(media, have ? &figures : nullptr);
            nextProgress = Clock::now() + progressEvery;
        }
        if (done())
            break;
        // Everything is sent; only the client's word that it presented it all is missing.
        // (The tally is fresh where the notice is shown: the progress line reads the log.)
        if (!waitingSaid && req.notice && req.log != nullptr &&
            req.log->tally().end_of_streams > 0) {
            waitingSaid = true;
            const auto left =
                std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now());
            req.notice("waiting for the client's message 16 (gives up in " +
                       std::to_string(std::max<int64_t>(0, left.count())) + " s)");
        }
        now = Clock::now();
        if (now >= deadline) {
            failure = "no end of stream within " + std::to_string(req.timeout_s) + " s";
            break;
        }
        WakePlan plan;
        plan.Add(nextLiveness);
        plan.Add(deadline);
        if (showProgress)
            plan.Add(nextProgress);
        if (req.script != nullptr && req.script->NextAt() >= 0)
            plan.Add(t0 + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(req.script->NextAt())));
        waitMs = plan.WaitMs(now);
    }
    stats.wall_s = std::chrono::duration<double>(Clock::now() - t0).count();
    stats.start_mono_s = std::chrono::duration<double>(t0.time_since_epoch()).count();
    stats.end_mono_s = stats.start_mono_s + stats.wall_s;

    // EC_COMPLETE also ends a play whose client vanished: the play counts only when the
    // client is still there and has said it played everything (message 16).
    if (complete && req.client != nullptr) {
        const auto wait = Clock::now() + std::chrono::seconds(2);
        auto heard = [&] {
            if (req.log->NewsWaiting())
                req.log->Poll();
            return req.log->tally().messages16 > 0;
        };
        while (!heard() && !req.client->Exited() && Clock::now() < wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (req.log->tally().messages16 == 0)
            req.log->Poll();  // a last look at everything before it counts as missing
        if (req.client->Exited())
            failure = ClientGone(req, "before the end of the clip");
        else if (req.log->tally().messages16 == 0)
            failure = ClientGone(req, "before the end of the clip");
    }
    stats.cpu_s = ProcessCpuSeconds() - cpu0;
    TakeWindow(graph.Get(), &stats);
    if (ComPtr<IBaseFilter> ar = FindClass(graph.Get(), CLSID_MmrHostAudioRenderer)) {
        ComPtr<IMmrAudioRendererInfo> info;
        if (SUCCEEDED(ar->QueryInterface(IID_IMmrAudioRendererInfo, info.OutVoid())))
            stats.local_audio_bytes = info->GetPlayedBytes();
    }
    control->Stop();
    // Read before the graph goes: releasing it ends the session.
    stats.has_link = req.link != nullptr && req.link->Read(&stats.link);
    if (!failure.empty())
        return fail(Outcome::kFailed, failure);
    stats.outcome = Outcome::kPlayed;
    return stats;
}

}  // namespace mmr::play
