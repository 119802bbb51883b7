// mmr_latency_bench: how long the redirected media waits on its way to a real-time client,
// each figure beside what a user would compare it with, measured in the same run.
//  1. Receive -> client: from the renderer's Receive of a sample (its send call, stamped in
//     this process) to the client taking the packet off the AV socket, and to the frame
//     being shown; the built-in clip and a 1280 x 720 H.264 clip made with ffmpeg. Baseline:
//     the same packets over a plain loopback TCP connection with the same socket buffers,
//     read when the client read them.
//  2. Seek and stop: mmr-play --script with seeks and a stop, several runs; the client's seek
//     latency (BEGINFLUSH to the first new frame shown) and stop latency, and what the
//     graph's calls cost the player. Baseline: the same script played locally (--no-client).
// Usage: mmr_latency_bench [--quick]; MMR_LATENCY_KEEP=1 keeps the plays' files.
//   (--quick: a 6 s 720p clip and 2 scripted runs each way instead of 30 s and 10)
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench/support/bench_files.h"
#include "bench/latency/raw_baseline.h"
#include "bench/latency/stamped_play.h"
#include "netserver/records.h"
#include "tools/mmr-play/builtin_clip.h"

namespace {

using namespace mmr;
using namespace mmr::bench;

struct ClientAv {
    double t_ms = 0;
    int32_t type = 0;
    int64_t start = 0;
    int32_t length = 0;
};

struct ClientView {
    std::vector<std::pair<double, int32_t>> commands;  // t_ms, id
    std::vector<ClientAv> av;
    std::vector<std::pair<double, int64_t>> shown;  // t_ms, pts
};

ClientView ReadClientLog(const std::string& path) {
    ClientView v;
    for (const std::string& line : ReadLines(path)) {
        const std::string rec = JsonString(line, "rec");
        const double t = JsonNumber(line, "t_ms");
        if (rec == "command") {
            v.commands.emplace_back(t, static_cast<int32_t>(JsonNumber(line, "id")));
        } else if (rec == "av") {
            v.av.push_back({t, static_cast<int32_t>(JsonNumber(line, "type")),
                            static_cast<int64_t>(JsonNumber(line, "start")),
                            static_cast<int32_t>(JsonNumber(line, "length"))});
        } else if (rec == "present" && JsonString(line, "outcome") == "shown") {
            v.shown.emplace_back(t, static_cast<int64_t>(JsonNumber(line, "pts")));
        }
    }
    return v;
}

// The client's start on the monotonic clock. A command reaches the client after the server
// wrote it, so each one bounds the start from below; the tightest bound is off by the
// quickest trip over the channel (tens of microseconds).
bool ClientStart(const std::vector<CommandSend>& sent, const ClientView& client, double* start) {
    std::map<int32_t, std::vector<double>> by_id;
    for (const CommandSend& c : sent)
        by_id[c.id].push_back(c.mono_ms);
    std::map<int32_t, size_t> seen;
    bool any = false;
    for (const auto& [t, id] : client.commands) {
        const size_t k = seen[id]++;
        const auto it = by_id.find(id);
        if (it == by_id.end() || k >= it->second.size())
            continue;
        const double bound = it->second[k] - t;
        *start = any ? std::max(*start, bound) : bound;
        any = true;
    }
    return any;
}

std::string MakeClip(const std::string& dir, int seconds) {
    const std::string path = dir + "/clip-720p.mp4";
    return MakeH264Clip(path, seconds) ? path : std::string();
}

void PrintRow(const char* clip, const char* what, const Spread& s, const std::string& tail = {}) {
    std::printf("%-8s %-40s %6zu %9.1f %9.1f %9.1f  %s\n", clip, what, s.n, s.median, s.p95, s.max,
                tail.c_str());
}

void PrintHeader(const char* title) {
    std::printf("\n%s\n%-8s %-40s %6s %9s %9s %9s\n", title, "clip", "figure (ms)", "n", "median",
                "p95", "max");
}

// Item 1 for one clip.
bool ReceiveToClient(const std::string& dir, const char* name, const std::string& clip) {
    const std::string out = dir + "/" + name;
    std::filesystem::create_directories(out);
    const std::string stamps = out + "/stamps.txt";
    const int rc = Spawn(
        {"/proc/self/exe", "--stamped-play", stamps, "--quiet", "--out", out, clip}, out + ".log");
    std::vector<AvSend> sent;
    std::vector<CommandSend> commands;
    if (rc != 0 || !ReadStamps(stamps, &sent, &commands)) {
        std::fprintf(stderr, "the play of %s failed (exit %d):\n%s\n", name, rc,
                     ReadFile(out + ".log").c_str());
        return false;
    }
    const ClientView client = ReadClientLog(out + "/client.jsonl");
    double start = 0;
    if (!ClientStart(commands, client, &start)) {
        std::fprintf(stderr, "%s: no command of the server's found in the client's log\n", name);
        return false;
    }
    // One AV connection: the client reads the packets in the order they were written.
    const size_t n = std::min(sent.size(), client.av.size());
    size_t mismatched = 0;
    std::vector<RawPacket> raw;
    std::vector<int32_t> types;
    std::map<int32_t, std::vector<double>> to_client, from_send;  // by packet type
    std::map<int64_t, double> video_sent;  // a video sample's start -> its Receive
    double bytes = 0;
    for (size_t i = 0; i < n; ++i) {
        const AvSend& s = sent[i];
        const ClientAv& c = client.av[i];
        if (s.type != c.type || s.start != c.start || s.length != c.length) {
            ++mismatched;
            continue;
        }
        const size_t size = kMmrAvHeaderSize + static_cast<size_t>(s.length);
        raw.push_back({size, c.t_ms - client.av[0].t_ms});
        types.push_back(s.type);
        bytes += static_cast<double>(size);
        to_client[s.type].push_back(start + c.t_ms - s.receive_ms);
        from_send[s.type].push_back(start + c.t_ms - s.mono_ms);
        if (s.type == VIDEO_SAMPLE)
            video_sent.emplace(s.start, s.receive_ms);
    }
    std::vector<double> to_shown;
    for (const auto& [t, pts] : client.shown)
        if (const auto it = video_sent.find(pts); it != video_sent.end())
            to_shown.push_back(start + t - it->second);

    std::string error;
    const RawBaseline base = RawSocketLatencies(raw, &error);
    if (base.latency.empty()) {
        std::fprintf(stderr, "%s: raw TCP baseline: %s\n", name, error.c_str());
        return false;
    }
    std::map<int32_t, std::vector<double>> raw_by_type;
    for (size_t i = 0; i < base.latency.size(); ++i)
        raw_by_type[types[i]].push_back(base.latency[i]);

    char tail[160];
    const char* label = name;
    double quickest = 1e300;
    for (const auto& [type, kind] :
         {std::pair{VIDEO_SAMPLE, "video"}, std::pair{AUDIO_SAMPLE, "audio"}}) {
        if (to_client[type].empty())
            continue;
        const Spread a = SpreadOf(to_client[type]), b = SpreadOf(raw_by_type[type]);
        for (double v : from_send[type])
            quickest = std::min(quickest, v);
        std::snprintf(tail, sizeof tail, "median %.2fx, p95 %.2fx the plain socket's",
                      a.median / b.median, a.p95 / b.p95);
        PrintRow(label, (std::string(kind) + ": Receive -> client reads it").c_str(), a, tail);
        PrintRow("", (std::string(kind) + ": its send call -> client reads it").c_str(),
                 SpreadOf(from_send[type]));
        PrintRow("", (std::string(kind) + ": plain TCP, same buffers").c_str(), b);
        label = "";
    }
    std::snprintf(tail, sizeof tail, "%zu of %zu frames shown matched", to_shown.size(),
                  client.shown.size());
    PrintRow("", "video: Receive -> frame shown", SpreadOf(to_shown), tail);
    const double media_s = raw.empty() ? 0 : raw.back().read_ms / 1e3;
    std::printf(
        "%-8s %.2f MB read over %.1f s (%.2f MB/s); server send buffer %d B, client "
        "receive buffer %d B; quickest sample %.3f ms%s\n",
        "", bytes / 1e6, media_s, media_s > 0 ? bytes / 1e6 / media_s : 0.0, base.send_buffer,
        base.receive_buffer, quickest,
        mismatched > 0 ? (", " + std::to_string(mismatched) + " packets unmatched").c_str() : "");
    return true;
}

struct ScriptFigures {
    std::vector<double> seek_call, stop_call;  // ms, the graph's calls in the player
    std::vector<double> client_seek, client_stop;
    bool ok = true;
};

void ScriptRun(const std::string& dir, const std::string& name, const std::string& clip,
               const std::string& script, bool local, ScriptFigures* f) {
    const std::string out = dir + "/" + name;
    std::filesystem::create_directories(out);
    std::vector<std::string> args = {MMR_PLAY_PROGRAM, "--quiet", "--out", out, "--script", script};
    if (local)
        args.push_back("--no-client");
    args.push_back(clip);
    const int rc = Spawn(args, out + ".log");
    const std::string summary = ReadFile(out + "/summary.json");
    if (rc != 0 || summary.find("\"outcome\":\"played\"") == std::string::npos) {
        std::fprintf(stderr, "mmr-play %s failed (exit %d):\n%s\n", name.c_str(), rc,
                     ReadFile(out + ".log").c_str());
        f->ok = false;
        return;
    }
    const size_t at = summary.find("\"script\":[");
    for (size_t p = summary.find('{', at); at != std::string::npos && p != std::string::npos;
         p = summary.find('{', p + 1)) {
        const size_t end = summary.find('}', p);
        const std::string step = summary.substr(p, end - p + 1);
        const std::string action = JsonString(step, "action");
        if (action == "seek")
            f->seek_call.push_back(JsonNumber(step, "call_ms"));
        else if (action == "stop")
            f->stop_call.push_back(JsonNumber(step, "call_ms"));
        else if (action.empty())
            break;
    }
    if (local)
        return;
    for (const std::string& line : ReadLines(out + "/client.jsonl")) {
        if (JsonString(line, "rec") != "presentation")
            continue;
        for (double v : JsonNumbers(line, "seek_latency_ms"))
            f->client_seek.push_back(v);
        for (double v : JsonNumbers(line, "stop_latency_ms"))
            f->client_stop.push_back(v);
    }
}

bool SeekAndStop(const std::string& dir, const std::string& clip, int runs) {
    // The built-in clip is 5 s: three seeks, back and forth, then a stop before its end.
    const std::string script = "seek@1s:3s,seek@2s:0.5s,seek@3s:2.5s,stop@4s";
    ScriptFigures rt, local;
    for (int i = 0; i < runs; ++i) {
        ScriptRun(dir, "script-realtime-" + std::to_string(i), clip, script, false, &rt);
        ScriptRun(dir, "script-local-" + std::to_string(i), clip, script, true, &local);
    }
    PrintHeader(("Seek and stop: --script '" + script + "', " + std::to_string(runs) +
                 " runs each way, built-in clip")
                    .c_str());
    PrintRow("client", "seek: BEGINFLUSH -> new frame shown", SpreadOf(rt.client_seek));
    PrintRow("", "stop: each STOP handled", SpreadOf(rt.client_stop));
    const Spread seek = SpreadOf(rt.seek_call), seek_local = SpreadOf(local.seek_call);
    const Spread stop = SpreadOf(rt.stop_call), stop_local = SpreadOf(local.stop_call);
    char tail[96];
    std::snprintf(tail, sizeof tail, "median %.2fx local", seek.median / seek_local.median);
    PrintRow("server", "seek call, redirected", seek, tail);
    PrintRow("", "baseline: seek call, local playback", seek_local);
    std::snprintf(tail, sizeof tail, "median %.2fx local", stop.median / stop_local.median);
    PrintRow("", "Stop call, redirected", stop, tail);
    PrintRow("", "baseline: Stop call, local playback", stop_local);
    return rt.ok && local.ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--stamped-play")
        return StampedPlayMain(std::vector<std::string>(argv + 3, argv + argc), argv[2]);
    const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    const std::string dir = std::filesystem::temp_directory_path().string() +
                            "/mmr-latency-bench-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    std::string builtin, error;
    if (!mmr::play::BuiltinClip(&builtin, &error)) {
        std::fprintf(stderr, "no built-in clip: %s\n", error.c_str());
        return 1;
    }
    const std::string hd = MakeClip(dir, quick ? 6 : 30);
    if (hd.empty())
        return 1;
    bool ok = true;
    // The figures are times on a shared machine: say how busy it was.
    std::printf("load average at the start: %s", ReadFile("/proc/loadavg").c_str());
    PrintHeader("Receive -> client, real-time client (jitter buffer 500 ms)");
    ok = ReceiveToClient(dir, "builtin", builtin) && ok;
    ok = ReceiveToClient(dir, "720p", hd) && ok;
    ok = SeekAndStop(dir, builtin, quick ? 2 : 10) && ok;
    std::printf("\nload average at the end: %s", ReadFile("/proc/loadavg").c_str());
    if (std::getenv("MMR_LATENCY_KEEP") == nullptr)
        std::filesystem::remove_all(dir);
    else
        std::printf("\nfiles kept in %s\n", dir.c_str());
    return ok ? 0 : 1;
}
