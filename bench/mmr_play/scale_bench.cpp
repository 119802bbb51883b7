// mmr_scale_bench: many players on one machine, each a separate mmr-play process with its own
// channel directory, registry and reference client, their graphs started together. With
// real-time clients (mmr-play's default: the client presents at the media clock and reads
// the AV connection only as fast as it presents) and, as before, with clients that only read
// (--fast-client). Per count of players: server CPU per media second per play against one
// player (mmr-play's own CPU time from Run to the end, the client not counted), failed
// plays, command round trips, wall / media per play and the main thread's wake-ups (from
// /proc/PID/task/PID/schedstat, which also shows whether the play loop polls); the machine's
// cores and load. Then, on paper, the 720p sessions one 16-core server carries on each path.
// Usage: mmr_scale_bench [--quick] [--players 1,16,64] [--clip builtin|720p] [--player PATH]
// (default: both clips, the built mmr-play; --player runs another build of it, to compare;
// --keep leaves the players' output folders, one folder a step).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "bench/support/bench_files.h"
#include "bench/support/player_group.h"
#include "tools/mmr-play/builtin_clip.h"

namespace {

using Clock = std::chrono::steady_clock;

// The player to run: the built one, or --player PATH (another build, to compare).
std::string g_player = MMR_PLAY_PROGRAM;

using mmr::bench::JsonNumber;
using mmr::bench::ReadFile;

// The main thread's CPU time and the times it was scheduled (each wake-up counts), from
// /proc/PID/task/PID/schedstat; false once the process is gone.
struct Sched {
    double cpu_s = 0;
    double slices = 0;
};
bool ReadSched(pid_t pid, Sched* out) {
    const std::string p = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid);
    std::ifstream in(p + "/schedstat");
    unsigned long long run = 0, wait = 0, slices = 0;
    if (!(in >> run >> wait >> slices))
        return false;
    out->cpu_s = static_cast<double>(run) / 1e9;
    out->slices = static_cast<double>(slices);
    return true;
}

// The machine's busy and total time so far, from /proc/stat (clock ticks).
struct MachineTime {
    double busy = 0, total = 0;
};
MachineTime ReadMachineTime() {
    std::istringstream in(ReadFile("/proc/stat"));
    std::string cpu;
    double v[8] = {};
    in >> cpu >> v[0] >> v[1] >> v[2] >> v[3] >> v[4] >> v[5] >> v[6] >> v[7];
    MachineTime t;
    t.total = v[0] + v[1] + v[2] + v[3] + v[4] + v[5] + v[6] + v[7];
    t.busy = t.total - v[3] - v[4];  // all but idle and iowait
    return t;
}
// How many cores the whole machine kept busy between two readings.
double BusyCores(const MachineTime& a, const MachineTime& b) {
    return b.total > a.total
               ? (b.busy - a.busy) / (b.total - a.total) * std::thread::hardware_concurrency()
               : 0;
}
// The same over the next `ms`: the load other work puts on a shared machine.
double BusyCores(int ms) {
    const MachineTime a = ReadMachineTime();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return BusyCores(a, ReadMachineTime());
}

struct Run {
    bool ok = false;
    std::string why;  // the end of its output, when it failed
    double cpu = 0, wall = 0, media = 0, bytes = 0, late = 0, dropped = 0;
    double trips = 0, tripAvgMs = -1, tripMaxMs = -1;
    // The main thread over the middle of the play, per second: CPU and wake-ups (-1: not
    // measured).
    double mainCpuMsPerS = -1, mainWakesPerS = -1;
};

// Plays `n` mmr-play processes at once, one output folder each, their graphs started
// together; `media_s` is the clip's length, for the schedstat window. *busy gets the cores
// the machine kept busy from the start to the last player's end.
std::vector<Run> PlayAll(const std::string& dir, const std::string& clip, int n, double media_s,
                         const std::vector<std::string>& extra, double* busy) {
    mmr::bench::PlayerGroup group(g_player, dir, clip, n, extra);
    // Every player has built its graph (or given up) before any runs.
    group.Go(std::chrono::seconds(120));
    const MachineTime started = ReadMachineTime();
    // The main threads over the middle of the play (a real-time one lasts its media time).
    std::vector<Run> runs(static_cast<size_t>(n));
    const double window = media_s - 1.0;
    if (window >= 1.0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::vector<Sched> a(static_cast<size_t>(n)), b(static_cast<size_t>(n));
        std::vector<bool> have(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i)
            have[i] = !group.Ended(i) && ReadSched(group.Pid(i), &a[i]);
        std::this_thread::sleep_for(std::chrono::duration<double>(window));
        for (int i = 0; i < n; ++i)
            if (have[i] && ReadSched(group.Pid(i), &b[i])) {
                runs[i].mainCpuMsPerS = (b[i].cpu_s - a[i].cpu_s) * 1e3 / window;
                runs[i].mainWakesPerS = (b[i].slices - a[i].slices) / window;
            }
    }
    group.Wait();
    *busy = BusyCores(started, ReadMachineTime());
    for (int i = 0; i < n; ++i) {
        const std::string s = group.Summary(i);
        Run& r = runs[i];
        r.ok = group.Played(i);
        if (!r.ok) {
            const std::string log = ReadFile(group.OutDir(i) + ".log");
            r.why = log.substr(log.size() > 400 ? log.size() - 400 : 0);
        }
        r.cpu = JsonNumber(s, "cpu_s");
        r.wall = JsonNumber(s, "wall_s");
        r.media = JsonNumber(s, "duration_s");
        r.bytes = JsonNumber(s, "av_bytes");
        r.late = JsonNumber(s, "frames_late");
        r.dropped = JsonNumber(s, "frames_dropped");
        r.trips = JsonNumber(s, "link_round_trips");
        r.tripAvgMs = JsonNumber(s, "link_round_trip_avg_ms");
        r.tripMaxMs = JsonNumber(s, "link_round_trip_max_ms");
    }
    return runs;
}

double Percentile(std::vector<double> v, double p) {
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return !(x >= 0); }), v.end());
    if (v.empty())
        return std::nan("");
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * double(v.size())))];
}

std::string LoadAverage() {
    const std::string s = ReadFile("/proc/loadavg");
    return s.substr(0, s.find(' ', s.find(' ', s.find(' ') + 1) + 1));
}

struct Clip {
    const char* tag;  // names the steps' folders
    const char* name;
    std::string path;  // empty: mmr-play's built-in clip
    double seconds;
    bool scale;  // played by every count of players; else by one, for the paper estimate
};

// One count of players in one mode, `rounds` times; the median CPU per media second per
// play (0 when none played).
double Step(const std::string& dir, const Clip& clip, int n, int rounds, bool realtime,
            double single) {
    const double busy = BusyCores(300);
    // A real-time client decodes and presents every frame; it saves one as a picture, not
    // the contact sheet's eight, which would have the clients' PNG writing load the machine.
    std::vector<std::string> extra = {"--sheet-frames", "1"};
    if (!realtime)
        extra.push_back("--fast-client");
    std::vector<Run> runs;
    double during = 0;
    const std::string stepDir =
        dir + "/" + clip.tag + (realtime ? "-realtime-" : "-readonly-") + std::to_string(n);
    std::filesystem::create_directories(stepDir);
    for (int round = 0; round < rounds; ++round)
        for (Run& r : PlayAll(stepDir, clip.path, n, realtime ? clip.seconds : 0, extra, &during))
            runs.push_back(std::move(r));
    int ok = 0;
    std::vector<double> cpu, avg, longest, ratio, late, mainCpu, wakes;
    for (const Run& r : runs) {
        if (!r.ok) {
            std::fprintf(stderr, "  a play failed: ...%s\n", r.why.c_str());
            continue;
        }
        ++ok;
        cpu.push_back(r.media > 0 ? r.cpu / r.media : -1);
        avg.push_back(r.tripAvgMs);
        longest.push_back(r.tripMaxMs);
        ratio.push_back(r.media > 0 ? r.wall / r.media : -1);
        late.push_back(r.late + r.dropped);
        mainCpu.push_back(r.mainCpuMsPerS);
        wakes.push_back(r.mainWakesPerS);
    }
    const double perPlay = ok > 0 ? Percentile(cpu, 0.5) : 0;
    const int plays = n * rounds;
    std::printf("  %2d players%s: %d played, %d failed; server CPU per play p50 %.4f s per media s",
                n, rounds > 1 ? (" (" + std::to_string(rounds) + " rounds)").c_str() : "", ok,
                plays - ok, perPlay);
    if (single > 0 && n > 1)
        std::printf(" = %.3fx one player (target within 1.10x); p95 %.4f", perPlay / single,
                    Percentile(cpu, 0.95));
    std::printf("\n");
    std::printf(
        "      command round trip, per play: mean p50 %.2f ms, p95 %.2f ms; longest p50 %.2f "
        "ms, p95 %.2f ms, max %.2f ms\n",
        Percentile(avg, 0.5), Percentile(avg, 0.95), Percentile(longest, 0.5),
        Percentile(longest, 0.95), Percentile(longest, 1.0));
    std::printf("      wall / media per play: p50 %.3f, max %.3f", Percentile(ratio, 0.5),
                Percentile(ratio, 1.0));
    if (realtime)
        std::printf(
            "; late + dropped frames per play p50 %.0f, max %.0f; main thread p50 %.2f ms CPU "
            "and %.1f wake-ups per s",
            Percentile(late, 0.5), Percentile(late, 1.0), Percentile(mainCpu, 0.5),
            Percentile(wakes, 0.5));
    std::printf(
        "\n      machine: %.1f cores busy before, %.1f while they played (clients and "
        "players included), load average after %s\n",
        busy, during, LoadAverage().c_str());
    std::fflush(stdout);
    return perPlay;
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false, keep = false;
    std::vector<int> counts = {1, 16, 64};
    std::string only;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            quick = true;
        } else if (std::strcmp(argv[i], "--players") == 0 && i + 1 < argc) {
            counts.clear();
            std::stringstream in(argv[++i]);
            for (std::string n; std::getline(in, n, ',');)
                if (std::atoi(n.c_str()) > 0)
                    counts.push_back(std::atoi(n.c_str()));
        } else if (std::strcmp(argv[i], "--clip") == 0 && i + 1 < argc) {
            only = argv[++i];
        } else if (std::strcmp(argv[i], "--keep") == 0) {
            keep = true;
        } else if (std::strcmp(argv[i], "--player") == 0 && i + 1 < argc) {
            g_player = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: mmr_scale_bench [--quick] [--players 1,16,64] [--clip "
                         "builtin|720p] [--player PATH] [--keep]\n");
            return 2;
        }
    }
    if (counts.empty() || counts.front() != 1)
        counts.insert(counts.begin(), 1);  // the baseline every ratio needs
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/mmr-scale-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr)
        return 1;
    const std::string dir = tmpl;
    av_log_set_level(AV_LOG_ERROR);  // the clips' encoders say nothing unless it fails

    mmr::play::ClipRecipe mp4;
    mp4.width = 1280;
    mp4.height = 720;
    mp4.seconds = quick ? 3 : 6;
    mp4.video_bit_rate = 4000000;
    mp4.noise = 12;
    mmr::play::ClipRecipe h264 = mp4;
    h264.video_encoder = "libx264";
    h264.container = "matroska";
    auto make = [&](const mmr::play::ClipRecipe& r, const std::string& path) {
        std::string error;
        if (mmr::play::MakeClip(r, path, &error))
            return true;
        std::fprintf(stderr, "cannot make %s: %s\n", path.c_str(), error.c_str());
        return false;
    };
    std::vector<Clip> clips;
    if (only.empty() || only == "builtin")
        clips.push_back({"builtin", "built-in clip (forwarded mpeg4 + sound)", "", 5, true});
    if (only.empty() || only == "720p") {
        const std::string mp4Path = dir + "/mpeg4-720p.avi", h264Path = dir + "/h264-720p.mkv";
        if (!make(mp4, mp4Path) || !make(h264, h264Path))
            return 1;
        const double seconds = mp4.seconds;
        clips.push_back({"mpeg4", "1280x720 mpeg4, forwarded", mp4Path, seconds, true});
        // Many of these at once would take most of a shared machine (each server decodes
        // and compresses, each client decodes): one player, for the estimate.
        clips.push_back(
            {"h264", "1280x720 h264, decoded and sent as JPEG", h264Path, seconds, false});
    }

    std::printf("machine: %u cores, load average %s, %.1f cores busy at the start\n",
                std::thread::hardware_concurrency(), LoadAverage().c_str(), BusyCores(500));
    // On paper: what one real-time player costs on each 720p path, for one 16-core server.
    std::vector<std::pair<const char*, double>> paper;
    for (const Clip& clip : clips) {
        for (const bool realtime : {true, false}) {
            std::printf("== %s (%.0f s), %s\n", clip.name, clip.seconds,
                        realtime ? "real-time clients (present at the media clock)"
                                 : "read-only clients (--fast-client: the old figures)");
            double single = 0;
            for (int n : counts) {
                if (n > 1 && !clip.scale)
                    break;
                // One player is the baseline: the median of a few plays.
                const double perPlay = Step(dir, clip, n, n == 1 ? 3 : 1, realtime, single);
                if (n == 1)
                    single = perPlay;
            }
            if (realtime && !clip.path.empty())
                paper.emplace_back(clip.name, single);
        }
    }
    for (const auto& [name, cpu] : paper)
        if (cpu > 0)
            std::printf(
                "on paper, 720p %s: %.4f CPU s per media s per real-time session -> %.0f "
                "sessions on 16 cores\n",
                name, cpu, 16 / cpu);
    std::printf("load average at the end %s\n", LoadAverage().c_str());
    std::error_code ec;
    if (keep)
        std::printf("the players' folders are kept in %s\n", dir.c_str());
    else
        std::filesystem::remove_all(dir, ec);
    return 0;
}
