#include "tools/mmr-linkcheck/linkcheck.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "netserver/channel/channel.h"
#include "netserver/network_server.h"
#include "netserver/process_state.h"
#include "netserver/server_impl.h"
#include "platform/os/session.h"
#include "tools/mmr-linkcheck/payloads.h"

namespace mmr::linkcheck {
namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Message 16 as the network server's reader thread delivers it. The server also calls the
// callback, on the sending thread, when it breaks a session; those calls are told apart by
// their thread and counted separately.
struct EndOfStreamEvents {
    std::mutex mu;
    std::condition_variable cv;
    std::thread::id sender;  // the thread that runs the check
    int from_client = 0;     // guarded by mu
    int session_breaks = 0;  // guarded by mu
};
EndOfStreamEvents g_events;

int32_t OnEvent(int32_t eventId, const uint8_t*, int32_t, int32_t) {
    if (eventId != CLIENT_END_OF_STREAM)
        return 0;
    std::lock_guard<std::mutex> lock(g_events.mu);
    if (std::this_thread::get_id() == g_events.sender)
        ++g_events.session_breaks;
    else
        ++g_events.from_client;
    g_events.cv.notify_all();
    return 0;
}

bool ParseNumber(const std::string& text, int64_t lo, int64_t hi, int64_t* out) {
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || errno != 0 || *end != '\0' || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

// The platform's channels, with what became of the last open: the check reports a missing
// or refusing endpoint from the server's own open, so the client sees one channel per run.
class ObservedChannels : public MmrChannelProvider {
public:
    ObservedChannels() : inner_(MmrCreatePlatformChannelProvider()) {}

    bool CurrentSession(std::string* session) override { return inner_->CurrentSession(session); }
    std::unique_ptr<MmrChannel> Open(const std::string& session, const char* name,
                                     std::string* error) override {
        std::unique_ptr<MmrChannel> channel = inner_->Open(session, name, error);
        std::lock_guard<std::mutex> lock(mu_);
        open_failed_ = channel == nullptr;
        open_error_ = channel == nullptr ? *error : std::string();
        return channel;
    }

    // Whether the last open failed, and why.
    bool OpenFailed(std::string* why) {
        std::lock_guard<std::mutex> lock(mu_);
        *why = open_error_;
        return open_failed_;
    }

private:
    std::unique_ptr<MmrChannelProvider> inner_;
    std::mutex mu_;
    bool open_failed_ = false;  // guarded by mu_
    std::string open_error_;    // guarded by mu_
};

class Check {
public:
    Check(const LinkCheckOptions& o, std::FILE* out, ObservedChannels* channels)
        : o_(o), out_(out), channels_(channels) {}

    bool Run();
    const LinkCheckReport& report() const { return report_; }

private:
    uint32_t Scaled(uint32_t ms) const {
        return static_cast<uint32_t>(static_cast<double>(ms) * o_.wait_scale + 0.5);
    }
    // Whether a call that took `ms` ran (nearly: timer granularity) to the end of `wait`.
    static bool RanOut(double ms, uint32_t wait) {
        return ms >= wait - std::max(20.0, wait / 50.0);
    }
    // Why a wait ended without an answer, as far as the server can tell.
    std::string SilenceCause() const {
        auto* impl = dynamic_cast<MmrNetworkServerImpl*>(server_);
        return impl != nullptr && !impl->ReaderRunning() ? " (the client closed the channel)" : "";
    }
    void Line(bool ok, const std::string& step, const std::string& detail, double ms);
    void Skip(const std::string& step);
    // Sends one command with its wait; false when the session is broken afterwards.
    void Command(int32_t id, std::vector<uint8_t> payload, uint32_t wait_ms, const char* wait_text);
    void SendAv();
    void Flush();
    void EndOfStream();

    const LinkCheckOptions& o_;
    std::FILE* out_;
    ObservedChannels* channels_;
    MmrNetworkServer* server_ = nullptr;
    int32_t session_ = 0;
    bool broken_ = false;  // the server has broken the session; its commands fail at once
    bool av_ok_ = false;   // every AV packet went out
    LinkCheckReport report_;
};

void Check::Line(bool ok, const std::string& step, const std::string& detail, double ms) {
    std::fprintf(out_, "[%s] %-22s %s (%.1f ms)\n", ok ? " ok " : "FAIL", step.c_str(),
                 detail.c_str(), ms);
    std::fflush(out_);
    using Outcome = LinkCheckStep::Outcome;
    report_.steps.push_back({ok ? Outcome::kOk : Outcome::kFail, step, detail, ms});
    if (!ok && report_.failed++ == 0)
        report_.cause = step + ": " + detail;
}

void Check::Skip(const std::string& step) {
    const std::string detail = "not sent: the session is broken";
    std::fprintf(out_, "[skip] %-22s %s\n", step.c_str(), detail.c_str());
    report_.steps.push_back({LinkCheckStep::Outcome::kSkip, step, detail, 0});
}

void Check::Command(int32_t id, std::vector<uint8_t> payload, uint32_t wait_ms,
                    const char* wait_text) {
    const std::string name = MmrCommandName(id);
    if (broken_) {
        Skip(name);
        return;
    }
    MmrCommand cmd(id, session_, payload);
    MmrResult result;
    auto t0 = Clock::now();
    int32_t rc = server_->SendCmd(&cmd, &result, wait_ms);
    double ms = MsSince(t0);
    std::string sent = "sent " + std::to_string(cmd.Bytes().size()) + " bytes (" + wait_text + ")";
    if (rc == kMmrTimedOut) {
        broken_ = true;
        Line(false, name,
             sent + ", no answer naming this command and session within the wait" + SilenceCause() +
                 ": the session is broken",
             ms);
    } else if (rc != kMmrOk) {
        broken_ = true;
        Line(false, name,
             sent + ", the exchange failed (" + std::to_string(rc) + ")" + SilenceCause(), ms);
    } else if (wait_ms == kMmrNoWait) {
        Line(true, name, sent + ", written; the answer is not awaited", ms);
    } else if (result.status != 0) {
        Line(false, name, sent + ", refused: answer status " + std::to_string(result.status), ms);
    } else {
        std::string detail = sent + ", answer status 0";
        if (id == OPEN_URL) {
            MmrOpenUrlReply r;
            if (result.payloadLength > 0 && MmrOpenUrlReply::Decode(result.payload, &r)) {
                detail += ", reply " + std::to_string(result.payload.size()) +
                          " bytes: " + std::to_string(r.videoWidth) + "x" +
                          std::to_string(r.videoHeight) + ", seeking caps 0x" +
                          [&] {
                              char b[16];
                              std::snprintf(b, sizeof b, "%X", r.seekingCapabilities);
                              return std::string(b);
                          }() +
                          ", duration " + std::to_string(r.duration);
            } else {
                detail += ", no reply record";
            }
            bool complete = result.payload.size() >= kMmrOpenUrlReplySize;
            Line(complete, name,
                 complete ? detail : detail + " (the 40-byte reply record is missing)", ms);
            return;
        }
        Line(true, name, detail, ms);
    }
}

void Check::SendAv() {
    const std::string step = "AV data";
    if (broken_) {
        Skip(step);
        return;
    }
    std::vector<uint8_t> payload(static_cast<size_t>(o_.av_bytes));
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<uint8_t>(i * 31 + 7);
    auto t0 = Clock::now();
    // Interleaved as a demultiplexer delivers them: 40 ms video frames, 20 ms audio
    // buffers two at a time.
    for (int32_t i = 0; i < 2 * o_.av_count; ++i) {
        const bool video = i % 2 == 1;
        const int32_t n = i / 2;
        MmrAvPacket packet;
        packet.header.packetType = video ? VIDEO_SAMPLE : AUDIO_SAMPLE;
        packet.header.timesValid = 1;
        packet.header.syncPoint = video ? (n % 10 == 0) : 1;
        packet.header.discontinuity = n == 0;
        packet.header.startTime = static_cast<int64_t>(n) * 400000;
        packet.header.stopTime = packet.header.startTime + 400000;
        packet.header.payloadLength = o_.av_bytes;
        packet.payload = payload.data();
        if (server_->SendAVData(&packet, session_) != kMmrOk) {
            broken_ = true;
            Line(false, step,
                 "SendAVData failed at packet " + std::to_string(i + 1) + " of " +
                     std::to_string(2 * o_.av_count) +
                     ": there is no AV data connection (the client never connected its AV "
                     "socket) or it broke",
                 MsSince(t0));
            return;
        }
    }
    double ms = MsSince(t0);
    double bytes = 2.0 * o_.av_count * (kMmrAvHeaderSize + static_cast<double>(o_.av_bytes));
    char rate[64];
    std::snprintf(rate, sizeof rate, "%.1f MB/s", ms > 0 ? bytes / 1e3 / ms : 0.0);
    av_ok_ = true;
    Line(true, step,
         "sent " + std::to_string(o_.av_count) + " AUDIO_SAMPLE and " +
             std::to_string(o_.av_count) + " VIDEO_SAMPLE packets of " +
             std::to_string(o_.av_bytes) + " bytes, " + rate,
         ms);
}

void Check::Flush() {
    Command(BEGINFLUSH, {}, kMmrNoWait, "no wait");
    const std::string step = "end of flush";
    if (broken_) {
        Skip(step);
        return;
    }
    auto t0 = Clock::now();
    for (int32_t type : {AUDIO_END_FLUSH, VIDEO_END_FLUSH}) {
        MmrAvPacket packet;
        packet.header = MmrAvHeader::Control(type);
        if (server_->SendAVData(&packet, session_) != kMmrOk) {
            broken_ = true;
            Line(false, step, "SendAVData failed: there is no AV data connection", MsSince(t0));
            return;
        }
    }
    Line(true, step, "sent AUDIO_END_FLUSH and VIDEO_END_FLUSH", MsSince(t0));
}

void Check::EndOfStream() {
    const std::string step = "CLIENT_END_OF_STREAM";
    if (broken_) {
        Skip(step);
        return;
    }
    int before = 0;
    {
        std::lock_guard<std::mutex> lock(g_events.mu);
        before = g_events.from_client;
    }
    auto t0 = Clock::now();
    MmrAvPacket packet;
    packet.header = MmrAvHeader::Control(END_OF_STREAM);
    if (server_->SendAVData(&packet, session_) != kMmrOk) {
        broken_ = true;
        Line(false, step, "END_OF_STREAM not sent: there is no AV data connection", MsSince(t0));
        return;
    }
    std::unique_lock<std::mutex> lock(g_events.mu);
    bool came = g_events.cv.wait_for(lock, std::chrono::milliseconds(o_.eos_wait_ms),
                                     [&] { return g_events.from_client > before; });
    lock.unlock();
    if (came)
        Line(true, step, "message 16 came after END_OF_STREAM", MsSince(t0));
    else
        Line(false, step,
             "no message 16 within " + std::to_string(o_.eos_wait_ms) + " ms after END_OF_STREAM",
             MsSince(t0));
}

bool Check::Run() {
    {
        std::lock_guard<std::mutex> lock(g_events.mu);
        g_events.sender = std::this_thread::get_id();
    }
    const std::string dir = mmr::os::SessionChannelDirectory();
    const std::string endpoint = dir + "/" + kMmrChannelName;
    std::fprintf(out_, "link check on %s\n", endpoint.c_str());
    report_.endpoint = endpoint;

    // Registration: channel open and INITIALIZE_PROXY, in the one open of the run.
    MmrProxyReply reply;
    int32_t result = kMmrFailed;
    auto t0 = Clock::now();
    server_ = MmrCreateNetworkServerInterface(&session_, &result, &reply);
    double ms = MsSince(t0);
    std::string why;
    if (server_ == nullptr) {
        // The single-instance marker lives in the channel directory, so an unusable
        // directory refuses the server before any channel is tried.
        if (!mmr::os::PrepareSessionChannelDirectory(dir, &why))
            Line(false, "channel", "the channel did not open (" + why + ")", ms);
        else
            Line(false, "INITIALIZE_PROXY",
                 "no network server: another process of this session holds the client link", ms);
    } else if (result != kMmrOk && channels_->OpenFailed(&why)) {
        // The endpoint is missing, refuses the connection, or its directory was refused.
        const std::string prefix = "channel endpoint ";
        Line(false, "channel",
             why.rfind(prefix, 0) == 0 ? "no client listens on " + endpoint + " (" + why + ")"
                                       : "the channel did not open (" + why + ")",
             ms);
        // No session was registered and nothing reached a client: the server goes quietly.
        MmrResetProcessStateForTesting();
        server_ = nullptr;
    } else if (result != kMmrOk) {
        broken_ = true;
        Line(false, "INITIALIZE_PROXY",
             RanOut(ms, Scaled(kMmrCommandWait))
                 ? "no answer within " + std::to_string(Scaled(kMmrCommandWait)) + " ms" +
                       SilenceCause()
                 : "registration refused: the client's answer to INITIALIZE_PROXY was "
                   "not a success (or named another command)",
             ms);
    } else {
        Line(true, "INITIALIZE_PROXY",
             "session " + std::to_string(session_) + ", answer status 0, transport " +
                 std::to_string(reply.TransportNumber()),
             ms);
    }

    if (server_ != nullptr && !broken_) {
        server_->SetEventCallback(&OnEvent, session_);
        t0 = Clock::now();
        int32_t rc = server_->MmrConnectSocket(session_);
        double ms = MsSince(t0);
        // The server waits for the client's connection and reports success either way;
        // a wait that ran to its end means no connection came. The first SendAVData
        // confirms it.
        const uint32_t accept_wait = Scaled(kMmrAcceptWait);
        if (rc != kMmrOk)
            Line(false, "CONNECT_SOCKET",
                 "MmrConnectSocket failed: no listening socket, or the answer named another "
                 "command",
                 ms);
        else if (RanOut(ms, accept_wait))
            Line(false, "CONNECT_SOCKET",
                 "answered, but the client did not connect its AV socket within " +
                     std::to_string(accept_wait) + " ms",
                 ms);
        else
            Line(true, "CONNECT_SOCKET", "answered, AV connection accepted", ms);

        const std::string wait = std::to_string(Scaled(kMmrCommandWait)) + " ms wait";
        const std::string long_wait = std::to_string(Scaled(kMmrLongWait)) + " ms wait";
        const std::string format_wait =
            std::to_string(o_.format_wait_ms) + " ms wait, bounded by the check";
        Command(VIDEO_FORMAT, VideoFormatPayload(), o_.format_wait_ms, format_wait.c_str());
        Command(AUDIO_FORMAT, AudioFormatPayload(), kMmrCommandWait, wait.c_str());
        Command(COLOR_KEY, ColorKeyPayload(16, 0, 16), kMmrCommandWait, wait.c_str());
        Command(PAUSE, {}, kMmrCommandWait, wait.c_str());
        Command(RUN, RunPayload(0), kMmrCommandWait, wait.c_str());
        Command(VIDEO_WINDOW, VideoWindowPayload(100, 100, 320, 240), kMmrNoWait, "no wait");
        Command(SET_VOLUME, Int32Payload(-1000), kMmrCommandWait, wait.c_str());
        Command(SET_BALANCE, Int32Payload(0), kMmrCommandWait, wait.c_str());
        Command(SET_POSITIONS, SetPositionsPayload(0, 100000000), kMmrCommandWait, wait.c_str());
        Command(OPEN_URL, OpenUrlPayload(), kMmrLongWait, long_wait.c_str());
        SendAv();
        Flush();
        EndOfStream();
        Command(STOP, {}, kMmrNoWait, "no wait");
    }

    if (server_ != nullptr) {
        t0 = Clock::now();
        MmrDestroyNetworkServerInterface(session_);
        const double ms = MsSince(t0);
        bool alive = false;
        {
            std::lock_guard<std::mutex> lock(MmrInterfaceLock());
            alive = g_networkServer != nullptr;
        }
        if (!alive) {
            Line(true, "DESTROY_PROXY", "session destroyed, channel closed", ms);
        } else {
            // A session the server broke stays counted, so the server keeps its channel
            // and reader; the check is the only user of this process's server and ends it.
            Line(true, "DESTROY_PROXY",
                 "sent; the broken session keeps the server and its channel alive", ms);
            MmrResetProcessStateForTesting();
        }
    }

    report_.passed = report_.failed == 0;
    const size_t steps = report_.steps.size();
    if (report_.passed) {
        std::fprintf(out_, "verdict: PASS (%zu steps)\n", steps);
    } else {
        std::fprintf(out_, "verdict: FAIL (%d of %zu steps failed; first: %s)\n", report_.failed,
                     steps, report_.cause.c_str());
    }
    std::fflush(out_);
    return report_.passed;
}

}  // namespace

ParseOutcome ParseLinkCheckOptions(const std::vector<std::string>& args, LinkCheckOptions* o,
                                   std::string* error) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& flag = args[i];
        if (flag == "--help" || flag == "-h")
            return ParseOutcome::kHelp;
        if (i + 1 >= args.size()) {
            *error = flag == "--av-count" || flag == "--av-bytes" || flag == "--format-wait" ||
                             flag == "--eos-wait" || flag == "--wait-scale" || flag == "--json"
                         ? flag + " needs a value"
                         : "unknown option '" + flag + "' (see --help)";
            return ParseOutcome::kError;
        }
        const std::string& v = args[++i];
        int64_t n = 0;
        if (flag == "--av-count" && ParseNumber(v, 0, 1000000, &n)) {
            o->av_count = static_cast<int32_t>(n);
        } else if (flag == "--av-bytes" && ParseNumber(v, 0, 16 * 1024 * 1024, &n)) {
            o->av_bytes = static_cast<int32_t>(n);
        } else if (flag == "--format-wait" && ParseNumber(v, 1, 3600000, &n)) {
            o->format_wait_ms = static_cast<uint32_t>(n);
        } else if (flag == "--eos-wait" && ParseNumber(v, 1, 3600000, &n)) {
            o->eos_wait_ms = static_cast<uint32_t>(n);
        } else if (flag == "--wait-scale") {
            char* end = nullptr;
            double s = std::strtod(v.c_str(), &end);
            if (v.empty() || *end != '\0' || !(s > 0.0 && s <= 1.0)) {
                *error = "--wait-scale needs a factor in (0, 1], got '" + v + "'";
                return ParseOutcome::kError;
            }
            o->wait_scale = s;
        } else if (flag == "--json") {
            if (v.empty()) {
                *error = "--json needs a file name, or - for standard output";
                return ParseOutcome::kError;
            }
            o->json_path = v;
        } else if (flag == "--av-count" || flag == "--av-bytes" || flag == "--format-wait" ||
                   flag == "--eos-wait") {
            *error = flag + ": '" + v + "' is out of range";
            return ParseOutcome::kError;
        } else {
            *error = "unknown option '" + flag + "' (see --help)";
            return ParseOutcome::kError;
        }
    }
    return ParseOutcome::kRun;
}

std::string LinkCheckUsage() {
    return "usage: mmr-linkcheck [options]\n"
           "Checks whether the thin client listening on <channel dir>/MMRVDX speaks the client\n"
           "link: registers a session, connects the AV socket, sends every command once,\n"
           "AV packets of every type, waits for message 16 after END_OF_STREAM and destroys\n"
           "the session. One line per step, then a verdict; exit 0 pass, 1 fail, 2 bad\n"
           "options or a JSON file that cannot be written.\n"
           "The channel dir is $MMR_CHANNEL_DIR, else $XDG_RUNTIME_DIR/mmr, else\n"
           "/tmp/mmr-<uid>; the registry is $MMR_REGISTRY, else ~/.config/mmr/registry.reg.\n"
           "  --av-count N       AUDIO_SAMPLE and VIDEO_SAMPLE packets each (default 10)\n"
           "  --av-bytes B       payload bytes per packet (default 4096)\n"
           "  --format-wait MS   bound on VIDEO_FORMAT's otherwise infinite wait (default 8000)\n"
           "  --eos-wait MS      wait for message 16 after END_OF_STREAM (default 10000)\n"
           "  --wait-scale F     multiply every protocol wait (8 s, 50 s, the 30 s AV\n"
           "                     connection wait) by F in (0, 1], to find a silent client fast\n"
           "  --json FILE        also write the steps and verdict as JSON to FILE (emptied\n"
           "                     first, so a run that dies leaves no old verdict); - writes\n"
           "                     the JSON to standard output and the text to standard error\n"
           "  --help             this text\n";
}

bool RunLinkCheck(const LinkCheckOptions& options, std::FILE* out, LinkCheckReport* report) {
    auto channels = std::make_shared<ObservedChannels>();
    MmrServerOptions server;
    server.channels = channels;
    server.waitScale = options.wait_scale;
    MmrSetDefaultServerOptionsForTesting(&server);
    Check check(options, out, channels.get());
    const bool passed = check.Run();
    MmrSetDefaultServerOptionsForTesting(nullptr);
    if (report != nullptr)
        *report = check.report();
    return passed;
}

}  // namespace mmr::linkcheck
