// mmr_realtime_bench: a redirected play against a client that presents in real time, each
// figure measured in this run.
//  1. Wall time / media time of the play (Run to EC_COMPLETE), built-in clip and a 60 s
//     1280 x 720 H.264 clip made with ffmpeg: the target is 1.00 to 1.03.
//  2. The A/V offset at presentation, p95 (target <= 20 ms), and the late frames at 720p.
//  3. Server CPU per play, real-time client / a client that only reads (--fast-client),
//     same clip, same run: the target is within +-10 %.
// Usage: mmr_realtime_bench [--quick] (--quick: a 10 s 720p clip instead of 60 s)
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/bench_files.h"
#include "tools/mmr-play/builtin_clip.h"

namespace {

using mmr::bench::JsonNumber;
using mmr::bench::ReadFile;
using mmr::bench::Spawn;

struct Play {
    bool ok = false;
    double wall = 0, media = 0, cpu = 0, p95 = 0, late = 0, presented = 0, dropped = 0;
};

Play RunPlay(const std::string& dir, const std::string& name, const std::string& clip,
             const std::vector<std::string>& extra) {
    const std::string out = dir + "/" + name;
    std::filesystem::create_directories(out);
    std::vector<std::string> args = {MMR_PLAY_PROGRAM, "--quiet", "--out", out};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(clip);
    const int rc = Spawn(args, out + ".log");
    const std::string s = ReadFile(out + "/summary.json");
    Play p;
    p.ok = rc == 0 && s.find("\"outcome\":\"played\"") != std::string::npos;
    if (!p.ok)
        std::fprintf(stderr, "mmr-play %s failed (exit %d):\n%s\n", name.c_str(), rc,
                     ReadFile(out + ".log").c_str());
    p.wall = JsonNumber(s, "wall_s");
    p.media = JsonNumber(s, "duration_s");
    p.cpu = JsonNumber(s, "cpu_s");
    p.p95 = JsonNumber(s, "av_offset_p95_ms");
    p.late = JsonNumber(s, "frames_late");
    p.dropped = JsonNumber(s, "frames_dropped");
    p.presented = JsonNumber(s, "frames_presented");
    return p;
}

const char* Verdict(bool ok) {
    return ok ? "ok" : "MISSED";
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    const std::string dir = std::filesystem::temp_directory_path().string() +
                            "/mmr-realtime-bench-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    std::string builtin, error;
    if (!mmr::play::BuiltinClip(&builtin, &error)) {
        std::fprintf(stderr, "no built-in clip: %s\n", error.c_str());
        return 1;
    }
    const int seconds = quick ? 10 : 60;
    const std::string hd = dir + "/clip-720p.mp4";
    if (!mmr::bench::MakeH264Clip(hd, seconds))
        return 1;

    struct Clip {
        const char* name;
        std::string path;
    };
    bool all = true;
    std::printf("%-10s %10s %10s %8s %9s %6s %8s %12s\n", "clip", "wall/media", "(target)",
                "A/V p95", "(<=20ms)", "late", "shown", "CPU rt/fast");
    for (const Clip& c : {Clip{"builtin", builtin}, Clip{"720p", hd}}) {
        const Play rt = RunPlay(dir, std::string(c.name) + "-realtime", c.path, {});
        const Play fast =
            RunPlay(dir, std::string(c.name) + "-fast-client", c.path, {"--fast-client"});
        if (!rt.ok || !fast.ok) {
            all = false;
            continue;
        }
        const double ratio = rt.wall / rt.media;
        const double cpu = fast.cpu > 0 ? rt.cpu / fast.cpu : std::nan("");
        const bool wall_ok = ratio >= 1.0 && ratio <= 1.03;
        const bool p95_ok = rt.p95 <= 20;
        const bool cpu_ok = cpu >= 0.9 && cpu <= 1.1;
        all = all && wall_ok && p95_ok && cpu_ok;
        std::printf("%-10s %10.3f %10s %6.1fms %9s %6.0f %8.0f %6.3f %s\n", c.name, ratio,
                    Verdict(wall_ok), rt.p95, Verdict(p95_ok), rt.late, rt.presented, cpu,
                    Verdict(cpu_ok));
        std::printf(
            "%-10s   wall %.2f s for %.2f s of media; server CPU %.3f s real time, "
            "%.3f s fast client (%.1f s wall); dropped %.0f\n",
            "", rt.wall, rt.media, rt.cpu, fast.cpu, fast.wall, rt.dropped);
        // What a second of real-time play adds, whatever the clip: the renderer's window
        // rounds (every 100 ms) and the player's waits, which a 0.1 s fast play hardly has.
        std::printf("%-10s   real time adds %.2f ms of server CPU per second of play\n", "",
                    rt.media > 0 ? 1000 * (rt.cpu - fast.cpu) / rt.media : std::nan(""));
    }
    std::filesystem::remove_all(dir);
    return all ? 0 : 1;
}
