// mmr-play run as a process, as a user runs it, on clips the tests make: its exit code,
// output and the files of its output folder, with the client's log read line by line.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/client/subprocess.h"
#include "tests/media/clip_maker.h"
#include "tests/os/temp_dir.h"
#include "tools/mmr-play/png_io.h"

namespace mmr::test {

struct PlayRun {
    int exit_code = -1;
    std::string out, err;
};

class PlayTest : public ::testing::Test {
protected:
    // Makes a clip in the test's directory; its path.
    std::string Clip(const ClipSpec& spec, const std::string& name);
    // Runs mmr-play with `args`, its output folder and a free AV port added.
    PlayRun Run(std::vector<std::string> args, int timeout_ms = 90000);
    // Starts mmr-play without waiting.
    std::unique_ptr<mmr::client::testing::Subprocess> Start(std::vector<std::string> args);
    std::vector<std::pair<std::string, std::string>> Env() const;

    std::string OutFile(const std::string& name) const { return out_dir() + "/" + name; }
    std::string out_dir() const { return dir_.File("out"); }
    std::string ReadText(const std::string& path) const;
    // Lines of the client's log that contain every one of `parts`.
    size_t CountLogLines(const std::vector<std::string>& parts) const;
    // A number field of summary.json (or of any one-line JSON text).
    static double JsonNumber(const std::string& json, const std::string& key);

    TempDir dir_;
};

// One pair of the contact sheet as contact-sheet.txt gives it.
struct SheetPair {
    int64_t frame = 0;
    mmr::play::Picture client, local;
};
std::vector<SheetPair> ReadSheet(const std::string& dir);

// Mean distance of an RGB picture's luma (studio range) to the clip maker's pattern of
// frame `n`.
double PatternDistance(const mmr::play::Picture& p, int64_t n);
// Correlation of an RGB picture's brightness with the clip maker's pattern of frame `n`
// (1 for the same picture whatever its contrast and level).
double PatternCorrelation(const mmr::play::Picture& p, int64_t n);

}  // namespace mmr::test
