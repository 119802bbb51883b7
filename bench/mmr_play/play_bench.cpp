// mmr_play_bench: what redirection costs the server, each figure a ratio against a baseline
// measured in the same run.
//  1. Server CPU, redirected against decoded locally: a 1280 x 720 MPEG-4 clip played by
//     mmr-play with the client and with --no-client (CPU seconds per second of media).
//  2. The JPEG path: a 1280 x 720 H.264 clip, which the server decodes and sends as JPEG
//     frames, against local playback of the same clip plus what a remote display spends to
//     encode each rendered frame (YUY2 -> RGB -> JPEG), measured here per frame.
//  3. Scale: 1, 4 and 16 mmr-play processes at once, each with its own channel directory,
//     registry and client (which only reads), on a clip of large samples.
// Usage: mmr_play_bench [--quick] [cpu] [jpeg] [scale] (default: all three)
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include "renderer/jpeg/jpeg_encoder.h"
#include "tools/mmr-play/builtin_clip.h"
#include "tools/mmr-play/local_frames.h"
#include "tests/support/free_port.h"

// Each measurement runs real mmr-play processes or in-process encoders and reduces them to a
// ratio. PlayAll is the core: it spawns the players, holds them at a shared start file until their
// graphs are built, releases them together, then reaps them and parses each summary.json into a
// Run. CpuPerMediaSecond takes medians over PlayAll for the first two parts, while the scale part
// in main works on the Run records directly. All clips, logs and signal files live in one
// temporary directory that main creates first and removes at the end.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Returns the child's pid, or -1 if it could not be started; the caller has to reap it. args is
// taken by value because the program name is inserted at the front and posix_spawn needs writable
// strings.
pid_t Spawn(std::vector<std::string> args, const std::string& log) {
    args.insert(args.begin(), MMR_PLAY_PROGRAM);
    // These pointers refer into the strings of args, so args must not change from here until
    // posix_spawn returns.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    // The argument array has to end in a null pointer.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The actions run in the child in the order added: stdout is opened on the log first, then
    // stderr is duplicated from it. Swapped, stderr would go to the bench's own stdout instead of
    // the log.
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    // posix_spawn returns an error number rather than setting errno, and pid has no defined value
    // after a failure, hence the explicit -1.
    if (posix_spawn(&pid, MMR_PLAY_PROGRAM, &fa, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// A plain text search, not a JSON parser: it takes the first `"key":` with no space before the
// colon and lets strtod read what follows. A missing key gives NaN, which makes later tests such
// as media > 0 false.
double JsonNumber(const std::string& json, const std::string& key) {
    const std::string k = "\"" + key + "\":";
    const size_t at = json.find(k);
    return at == std::string::npos ? std::nan("")
                                   : std::strtod(json.c_str() + at + k.size(), nullptr);
}

// A file that cannot be opened reads as an empty string, so a player that left no summary gets NaN
// figures and fails the outcome test in PlayAll.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// One player's summary. Times are in seconds; start and end are read from the monotonic clock
// fields, so they can be compared between processes of the same round.
struct Run {
    bool ok = false;
    double cpu = 0, wall = 0, start = 0, end = 0, bytes = 0, media = 0;
};

// Runs mmr-play processes at once, one output folder each, their graphs started together;
// their summaries.
std::vector<Run> PlayAll(const std::string& dir, const std::string& clip, int n,
                         const std::vector<std::string>& extra) {
    // Indexes match throughout: pids[i], status[i], reaped[i] and the folder run<i> all belong to
    // player i.
    std::vector<pid_t> pids;
    const std::string go = dir + "/go";
    // The folders are reused from round to round. A start file left by the previous round would
    // release the new players at once, and a stale ready file would end the wait below too early.
    std::filesystem::remove(go);
    for (int i = 0; i < n; ++i) {
        const std::string out = dir + "/run" + std::to_string(i);
        std::filesystem::remove(out + "/ready");
        std::vector<std::string> args = {
            "--quiet",    "--out", out, "--av-port", std::to_string(mmr::test::FreePort()),
            "--run-when", go};
        // The clip has to be appended after the extra options, as the last argument.
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(clip);
        std::filesystem::create_directories(out);
        pids.push_back(Spawn(args, out + ".log"));
    }
    // Every player has built its graph (or given up) before any runs.
    const auto until = Clock::now() + std::chrono::seconds(60);
    // The exit status is kept per player because a child can be reaped only once, either in the
    // wait loop or in the collecting loop.
    std::vector<int> status(static_cast<size_t>(n), 0);
    std::vector<bool> reaped(static_cast<size_t>(n), false);
    for (int i = 0; i < n; ++i) {
        const std::string ready = dir + "/run" + std::to_string(i) + "/ready";
        // Waiting ends when the player reports ready, when it has exited, or at the deadline. The
        // 60 seconds are shared by all players, not granted to each.
        while (!std::filesystem::exists(ready) && Clock::now() < until && !reaped[i]) {
            // WNOHANG returns 0 while the child is still running, so a player that dies before it
            // is ready is noticed here and does not use up the whole deadline.
            reaped[i] = ::waitpid(pids[i], &status[i], WNOHANG) == pids[i];
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // Written even when a player exited early or the deadline passed, so that those already
    // waiting for the file can go on and be collected below.
    std::ofstream(go) << "go\n";
    std::vector<Run> runs;
    for (int i = 0; i < n; ++i) {
        // Blocks until the player ends. Players are collected in index order, which does not
        // affect the figures since each one reports its own times.
        if (pids[i] > 0 && !reaped[i])
            ::waitpid(pids[i], &status[i], 0);
        const std::string out = dir + "/run" + std::to_string(i);
        const std::string s = ReadFile(out + "/summary.json");
        Run r;
        // A clean exit alone is not enough: the summary must also say that the clip was played.
        r.ok = pids[i] > 0 && WIFEXITED(status[i]) && WEXITSTATUS(status[i]) == 0 &&
               s.find("\"outcome\":\"played\"") != std::string::npos;
        // A failed run still goes into the result, so the vector has n entries and callers must
        // check ok before using the figures.
        if (!r.ok)
            std::fprintf(stderr, "mmr-play failed:\n%s\n", ReadFile(out + ".log").c_str());
        r.cpu = JsonNumber(s, "cpu_s");
        r.wall = JsonNumber(s, "wall_s");
        r.start = JsonNumber(s, "start_mono_s");
        r.end = JsonNumber(s, "end_mono_s");
        r.bytes = JsonNumber(s, "av_bytes");
        r.media = JsonNumber(s, "duration_s");
        runs.push_back(r);
    }
    return runs;
}

// For an even count this takes the upper of the two middle values: {1, 2} gives v[1] = 2. An empty
// list gives 0, which callers treat as no result.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// CPU seconds per media second of `rounds` plays, the median.
double CpuPerMediaSecond(const std::string& dir, const std::string& clip,
                         const std::vector<std::string>& extra, int rounds) {
    // Failed plays are left out, so the median may rest on fewer than `rounds` values; if none
    // succeeded the result is 0 and the ratios in main print as 0.
    std::vector<double> v;
    for (int i = 0; i < rounds; ++i) {
        std::vector<Run> r = PlayAll(dir, clip, 1, extra);
        if (r[0].ok && r[0].media > 0)
            v.push_back(r[0].cpu / r[0].media);
    }
    return Median(v);
}

// The clip's first frames as the decoder hands them to the renderer: packed YUY2.
std::vector<std::vector<uint8_t>> Yuy2Frames(const std::string& clip, int count, int* w, int* h) {
    // Frame numbers 0 to count - 1. A clip with fewer frames may yield fewer pictures, so callers
    // use the size of the result, not count.
    std::set<int64_t> wanted;
    for (int i = 0; i < count; ++i)
        wanted.insert(i);
    std::map<int64_t, mmr::play::LocalFrame> frames;
    std::string error;
    std::vector<std::vector<uint8_t>> out;
    // Returns an empty vector on failure, leaving *w and *h untouched.
    if (!mmr::play::DecodeLocalFrames(clip, wanted, &frames, &error) || frames.empty()) {
        std::fprintf(stderr, "cannot decode %s: %s\n", clip.c_str(), error.c_str());
        return out;
    }
    *w = frames.begin()->second.picture.width;
    *h = frames.begin()->second.picture.height;
    // DecodeLocalFrames delivers RGB, so the frames are converted back to YUY2 here, outside any
    // timed section. Source and destination sizes are equal, so nothing is scaled.
    SwsContext* sws = sws_getContext(*w, *h, AV_PIX_FMT_RGB24, *w, *h, AV_PIX_FMT_YUYV422,
                                     SWS_POINT, nullptr, nullptr, nullptr);
    // The map is ordered by frame number, so the output is in clip order. One context serves all
    // frames, which therefore must share the first frame's size.
    for (auto& [n, f] : frames) {
        std::vector<uint8_t> yuy2(static_cast<size_t>(*w) * *h * 2);
        const uint8_t* src[1] = {f.picture.rgb.data()};
        // Rows are tightly packed: at 1280 pixels, 3840 bytes of RGB in and 2560 bytes of YUY2
        // out.
        const int srcStride[1] = {*w * 3};
        uint8_t* dst[1] = {yuy2.data()};
        const int dstStride[1] = {*w * 2};
        sws_scale(sws, src, srcStride, 0, *h, dst, dstStride);
        out.push_back(std::move(yuy2));
    }
    sws_freeContext(sws);
    return out;
}

// What a remote display spends on a rendered frame: YUY2 to RGB, then a JPEG of the RGB.
double RgbJpegSecondsPerFrame(const std::vector<std::vector<uint8_t>>& input, int w, int h,
                              int frames) {
    // input must not be empty, because frames are picked modulo its size; main returns before
    // calling this if decoding gave nothing. The RGB buffer is allocated once, outside the timed
    // loop.
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    const auto t0 = Clock::now();
    for (int f = 0; f < frames; ++f) {
        const std::vector<uint8_t>& yuy2 = input[static_cast<size_t>(f) % input.size()];
        // Four bytes Y0 U Y1 V describe two pixels that share their chroma, so the loop steps by
        // two and needs an even pixel count.
        for (size_t p = 0; p < static_cast<size_t>(w) * h; p += 2) {
            const uint8_t* s = &yuy2[p * 2];
            const int u = s[1] - 128, v = s[3] - 128;
            for (int k = 0; k < 2; ++k) {
                // Fixed point with 8 fraction bits; adding 128 before the shift rounds to nearest.
                // Grey with Y = 235 and u = v = 0 gives (219 * 298 + 128) >> 8 = 255, and Y = 16
                // gives 0. Saturated colours leave the range, hence the clamps.
                const int y = (s[k * 2] - 16) * 298;
                uint8_t* d = &rgb[(p + k) * 3];
                d[0] = static_cast<uint8_t>(std::clamp((y + 409 * v + 128) >> 8, 0, 255));
                d[1] = static_cast<uint8_t>(std::clamp((y - 100 * u - 208 * v + 128) >> 8, 0, 255));
                d[2] = static_cast<uint8_t>(std::clamp((y + 516 * u + 128) >> 8, 0, 255));
            }
        }
        // With a null pointer libjpeg allocates the output itself and may enlarge it. It keeps the
        // addresses of out and size, so both must live until jpeg_finish_compress, after which the
        // buffer is the caller's to free.
        unsigned char* out = nullptr;
        unsigned long size = 0;
        jpeg_mem_dest(&c, &out, &size);
        c.image_width = static_cast<JDIMENSION>(w);
        c.image_height = static_cast<JDIMENSION>(h);
        c.input_components = 3;
        c.in_color_space = JCS_RGB;
        // The defaults depend on in_color_space, so that has to be set first; they also reset the
        // quantisation tables, so the quality has to follow.
        jpeg_set_defaults(&c);
        jpeg_set_quality(&c, 75, TRUE);
        jpeg_start_compress(&c, TRUE);
        // next_scanline is advanced by jpeg_write_scanlines, which is what ends the loop.
        while (c.next_scanline < c.image_height) {
            JSAMPROW row = &rgb[static_cast<size_t>(c.next_scanline) * w * 3];
            jpeg_write_scanlines(&c, &row, 1);
        }
        jpeg_finish_compress(&c);
        std::free(out);
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    jpeg_destroy_compress(&c);
    return s / frames;
}

// The counterpart of RgbJpegSecondsPerFrame: same frames in the same rotation, but through Encode
// with equal input and output sizes. Creating the encoder is not timed.
double EncodeSecondsPerFrame(const std::vector<std::vector<uint8_t>>& input, int w, int h,
                             int frames) {
    std::unique_ptr<MmrJpegEncoder> enc(MmrCreateJpegEncoder());
    const auto t0 = Clock::now();
    for (int f = 0; f < frames; ++f) {
        const std::vector<uint8_t>& yuy2 = input[static_cast<size_t>(f) % input.size()];
        BYTE* image = nullptr;
        LONG size = 0;
        enc->Encode(yuy2.data(), static_cast<LONG>(yuy2.size()), MMR_JPEG_INPUT_YUY2, w, h, w, h,
                    &image, &size);
    }
    return std::chrono::duration<double>(Clock::now() - t0).count() / frames;
}

// An existing file at the path counts as made and is not checked against the recipe, so different
// recipes need different file names.
bool Make(const mmr::play::ClipRecipe& r, const std::string& path) {
    std::string error;
    if (std::filesystem::exists(path) || mmr::play::MakeClip(r, path, &error))
        return true;
    std::fprintf(stderr, "cannot make %s: %s\n", path.c_str(), error.c_str());
    return false;
}

}  // namespace

// Options may come in any order, and whatever is not --quick is taken as the name of a part. All
// three clips are made before the first part runs, whichever parts were asked for.
int main(int argc, char** argv) {
    bool quick = false;
    std::vector<std::string> parts;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0)
            quick = true;
        else
            parts.push_back(argv[i]);
    }
    auto want = [&](const char* part) {
        return parts.empty() || std::find(parts.begin(), parts.end(), part) != parts.end();
    };
    // Both values are odd, so Median and the scale part pick a true middle round.
    const int rounds = quick ? 1 : 3;
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/mmr-play-bench-XXXXXX";
    // mkdtemp replaces the X characters in tmpl itself, so the directory name may be copied only
    // after this call.
    if (::mkdtemp(tmpl.data()) == nullptr)
        return 1;
    const std::string dir = tmpl;
    ::setenv("TMPDIR", dir.c_str(), 1);

    mmr::play::ClipRecipe mp4;
    mp4.width = 1280;
    mp4.height = 720;
    mp4.seconds = quick ? 4 : 8;
    mp4.video_bit_rate = 4000000;
    mp4.noise = 12;
    // The H.264 clip differs from the first only in encoder and container; size, length, bit rate
    // and noise are inherited by the copy.
    mmr::play::ClipRecipe h264 = mp4;
    h264.video_encoder = "libx264";
    h264.container = "matroska";
    mmr::play::ClipRecipe big = mp4;  // large samples for the scale runs
    big.width = 640;
    big.height = 360;
    big.seconds = quick ? 20 : 40;
    big.video_bit_rate = 40000000;
    big.noise = 40;
    const std::string mp4Clip = dir + "/mpeg4-720p.avi", h264Clip = dir + "/h264-720p.mkv",
                      bigClip = dir + "/mpeg4-big.avi";
    if (!Make(mp4, mp4Clip) || !Make(h264, h264Clip) || !Make(big, bigClip))
        return 1;

    if (want("cpu")) {
        std::printf("== 1. server CPU, 1280x720 mpeg4 (%d s): redirected against decoded locally\n",
                    mp4.seconds);
        // Redirected and local plays use the same clip and the same number of rounds, so the
        // clip's own cost is common to both medians.
        const double redirected = CpuPerMediaSecond(dir, mp4Clip, {"--fast-client"}, rounds);
        const double local = CpuPerMediaSecond(dir, mp4Clip, {"--no-client"}, rounds);
        std::printf(
            "  redirected %.4f CPU s per media s, decoded locally %.4f: ratio %.3f (%.1f%%; "
            "target at most 5%%)\n",
            redirected, local, local > 0 ? redirected / local : 0,
            local > 0 ? 100 * redirected / local : 0);
    }
    if (want("jpeg")) {
        std::printf("== 2. the JPEG path, 1280x720 h264 (%d s), per frame\n", h264.seconds);
        const double frames = h264.seconds * h264.fps;
        // Converts CPU per media second to CPU per frame. With 8 seconds and 200 frames, 0.05 CPU
        // s per media s becomes 0.05 * 8 / 200 = 2 ms.
        const double jpegPath =
            CpuPerMediaSecond(dir, h264Clip, {"--fast-client"}, rounds) * h264.seconds / frames;
        const double localPlay =
            CpuPerMediaSecond(dir, h264Clip, {"--no-client"}, rounds) * h264.seconds / frames;
        int w = 0, h = 0;
        // At most 25 distinct frames are kept in memory; the full run of 100 encodes goes through
        // them repeatedly.
        const std::vector<std::vector<uint8_t>> yuy2 = Yuy2Frames(h264Clip, 25, &w, &h);
        if (yuy2.empty())
            return 1;
        const double rgbJpeg = RgbJpegSecondsPerFrame(yuy2, w, h, quick ? 25 : 100);
        const double encode = EncodeSecondsPerFrame(yuy2, w, h, quick ? 25 : 100);
        std::printf(
            "  redirected (decode, YUY2 -> JPEG, send) %.2f ms; local playback %.2f ms + "
            "YUY2 -> RGB -> JPEG %.2f ms = %.2f ms: %.2fx cheaper (target at least 2x)\n",
            jpegPath * 1e3, localPlay * 1e3, rgbJpeg * 1e3, (localPlay + rgbJpeg) * 1e3,
            jpegPath > 0 ? (localPlay + rgbJpeg) / jpegPath : 0);
        std::printf(
            "  encoders alone, on the clip's frames: Encode from YUY2 %.2f ms, YUY2 -> RGB -> JPEG "
            "%.2f ms: %.2fx\n",
            encode * 1e3, rgbJpeg * 1e3, encode > 0 ? rgbJpeg / encode : 0);
    }
    if (want("scale")) {
        std::printf("== 3. scale: player processes at once, 640x360 mpeg4 at %.0f Mbit/s (%d s)\n",
                    big.video_bit_rate / 1e6, big.seconds);
        double single = 0;
        // The single-process case has to come first, as its rate is the baseline for the other
        // two.
        for (int n : {1, 4, 16}) {
            // The round of the median throughput: a shared machine varies from round to round.
            std::vector<std::pair<double, std::vector<Run>>> tried;
            for (int round = 0; round < rounds; ++round) {
                std::vector<Run> runs = PlayAll(dir, bigClip, n, {"--fast-client"});
                // Start values for a minimum and a maximum. If no run succeeded they stay as they
                // are, l > f is false and the round counts as 0 throughput.
                double b = 0, f = 1e300, l = 0;
                for (const Run& r : runs)
                    if (r.ok) {
                        b += r.bytes;
                        f = std::min(f, r.start);
                        l = std::max(l, r.end);
                    }
                tried.emplace_back(l > f ? b / (l - f) : 0, std::move(runs));
            }
            // Compares the throughput only, since Run has no ordering of its own.
            std::sort(tried.begin(), tried.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
            // All figures printed below come from this one round, so rate, CPU and player count
            // belong together.
            const std::vector<Run>& runs = tried[tried.size() / 2].second;
            double bytes = 0, cpu = 0, first = 1e300, last = 0, media = 0;
            int ok = 0;
            for (const Run& r : runs) {
                if (!r.ok)
                    continue;
                ++ok;
                bytes += r.bytes;
                cpu += r.cpu;
                media += r.media;
                first = std::min(first, r.start);
                last = std::max(last, r.end);
            }
            // Total bytes over the span from the earliest start to the latest end, not a sum of
            // the separate rates. Four streams of 200 MB between 10.0 s and 12.0 s give 800 / 2 =
            // 400 MB/s.
            const double rate = ok > 0 && last > first ? bytes / 1e6 / (last - first) : 0;
            if (std::getenv("MMR_BENCH_VERBOSE") != nullptr)
                for (const Run& r : runs)
                    std::printf("    run: %.3f..%.3f wall %.3f s, %.1f MB, cpu %.3f s\n", r.start,
                                r.end, r.wall, r.bytes / 1e6, r.cpu);
            if (n == 1)
                single = rate;
            // Summed CPU over summed media time weights each stream by its length: 1.6 CPU s over
            // four streams of 40 s is 0.01 per stream.
            std::printf(
                "  %2d processes: %d played, %.0f MB/s in all, server CPU %.4f s per media s "
                "per stream",
                n, ok, rate, media > 0 ? cpu / media : 0);
            // Linear means n times the single rate: 400 MB/s from 4 processes against 120 MB/s
            // from one is 400 / 480 = 0.83x. Without a baseline the figure is omitted.
            if (n > 1 && single > 0)
                std::printf(", %.2fx of linear", rate / (n * single));
            std::printf("%s\n", n == 4 ? " (target at least 0.8x)" : "");
        }
    }
    // The error_code overload keeps a failed removal from throwing after the results are printed.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
