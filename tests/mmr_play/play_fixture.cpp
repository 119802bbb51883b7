/*
 * Runs mmr-play as a child process inside a temporary directory and reads back what it leaves
 * there. Start puts the output folder and a port ahead of the caller's arguments, and Run adds the
 * wait and collects the output. The text and log readers open their file anew on each call, so a
 * test can also poll them while the play goes on. The picture measures compute the clip maker's
 * pattern for a frame instead of decoding the clip, so the formula here must stay in step with the
 * clip maker's.
 */
#include "tests/mmr_play/play_fixture.h"
#include "tests/support/free_port.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace mmr::test {
namespace {

// The clip maker's luma at (x, y) of frame n (see clip_maker.h).
double PatternLuma(int x, int y, int64_t n) {
    // A triangle wave of period 384 along x + y that moves 3 steps per frame, with luma from 32 to
    // 223. A sum of 200 gives 383 - 200 = 183, so luma 215.
    const int v = static_cast<int>((x + y + 3 * n) % 384);
    return 32 + (v < 192 ? v : 383 - v);
}

}  // namespace

std::string PlayTest::Clip(const ClipSpec& spec, const std::string& name) {
    const std::string path = dir_.File(name);
    std::string error;
    if (!MakeClip(spec, path, &error)) {
        // ADD_FAILURE does not end the test, so the caller has to check for the empty path.
        ADD_FAILURE() << "cannot make " << name << ": " << error;
        return {};
    }
    return path;
}

std::vector<std::pair<std::string, std::string>> PlayTest::Env() const {
    // The built-in clip is made in a cache of the test's own.
    return {{"XDG_CACHE_HOME", dir_.File("cache")},
            {"TMPDIR", dir_.path()},
            {"MMR_TRACE", dir_.File("trace.txt")}};
}

std::unique_ptr<mmr::client::testing::Subprocess> PlayTest::Start(std::vector<std::string> args) {
    args.insert(args.begin(), {"--out", out_dir(), "--av-port", std::to_string(FreePort())});
    return std::make_unique<mmr::client::testing::Subprocess>(MMR_PLAY_PROGRAM, args, Env());
}

PlayRun PlayTest::Run(std::vector<std::string> args, int timeout_ms) {
    auto p = Start(std::move(args));
    PlayRun r;
    r.exit_code = p->Wait(timeout_ms);
    r.out = p->out();
    r.err = p->err();
    return r;
}

std::string PlayTest::ReadText(const std::string& path) const {
    // A file that cannot be opened gives empty text, not a failure.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

size_t PlayTest::CountLogLines(const std::vector<std::string>& parts) const {
    std::istringstream in(ReadText(OutFile("client.jsonl")));
    size_t n = 0;
    for (std::string line; std::getline(in, line);) {
        bool all = true;
        for (const std::string& p : parts)
            all = all && line.find(p) != std::string::npos;
        n += all ? 1 : 0;
    }
    return n;
}

double PlayTest::JsonNumber(const std::string& json, const std::string& key) {
    const std::string k = "\"" + key + "\":";
    // The quotes and colon keep a key from matching inside a longer one. A missing key gives NaN,
    // which equals nothing, so a comparison with it fails.
    const size_t at = json.rfind(k);  // the client's summary line is the last of its log
    if (at == std::string::npos)
        return std::nan("");
    return std::strtod(json.c_str() + at + k.size(), nullptr);
}

std::vector<SheetPair> ReadSheet(const std::string& dir) {
    std::vector<SheetPair> out;
    mmr::play::Picture sheet;
    std::string error;
    if (!mmr::play::ReadPicture(dir + "/contact-sheet.png", &sheet, &error)) {
        ADD_FAILURE() << error;
        return out;
    }
    std::ifstream index(dir + "/contact-sheet.txt");
    for (std::string line; std::getline(index, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream f(line);
        SheetPair p;
        int cx = 0, lx = 0, y = 0, w = 0, h = 0;
        // Both pictures of a pair share the row and the size and differ only in their left edge.
        f >> p.frame >> cx >> lx >> y >> w >> h;
        p.client = sheet.Crop(cx, y, w, h);
        p.local = sheet.Crop(lx, y, w, h);
        out.push_back(std::move(p));
    }
    return out;
}

double PatternDistance(const mmr::play::Picture& p, int64_t n) {
    double sum = 0;
    for (int y = 0; y < p.height; ++y) {
        for (int x = 0; x < p.width; ++x) {
            const uint8_t* px = p.At(x, y);
            // Studio range puts white at 0.859 * 255 + 16, about 235.
            const double luma = 0.257 * px[0] + 0.504 * px[1] + 0.098 * px[2] + 16;
            sum += std::abs(luma - PatternLuma(x, y, n));
        }
    }
    return sum / (static_cast<double>(p.width) * p.height);
}

double PatternCorrelation(const mmr::play::Picture& p, int64_t n) {
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    const double count = static_cast<double>(p.width) * p.height;
    for (int y = 0; y < p.height; ++y) {
        for (int x = 0; x < p.width; ++x) {
            const uint8_t* px = p.At(x, y);
            const double a = 0.299 * px[0] + 0.587 * px[1] + 0.114 * px[2];
            const double b = PatternLuma(x, y, n);
            sa += a;
            sb += b;
            saa += a * a;
            sbb += b * b;
            sab += a * b;
        }
    }
    const double cov = sab / count - sa / count * sb / count;
    const double va = saa / count - sa / count * sa / count;
    const double vb = sbb / count - sb / count * sb / count;
    // A flat picture has no variance and gets 0 instead of a division by zero.
    return va > 0 && vb > 0 ? cov / std::sqrt(va * vb) : 0;
}

}  // namespace mmr::test
