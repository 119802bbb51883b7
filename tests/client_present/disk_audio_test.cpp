// The sound goes through SDL's audio device: with SDL's disk driver the device writes what
// it plays to a file at the real rate, and that file holds exactly the PCM the presentation
// was given, with silence only before and after it. Message 16 follows once it has played.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <iterator>

#include "client/present/presenter.h"

namespace mmr::client::present {
namespace {

using namespace std::chrono_literals;

TEST(DiskAudio, TheFileEqualsThePcmAndTheEndFollowsItsPlaying) {
    const std::string path = std::filesystem::temp_directory_path().string() + "/mmr-disk-audio-" +
                             std::to_string(::getpid()) + ".raw";
    ::setenv("SDL_AUDIODRIVER", "disk", 1);
    ::setenv("SDL_DISKAUDIOFILE", path.c_str(), 1);

    // 0.6 s of stereo in blocks of 1000 frames; no sample is 0, so silence is told apart.
    constexpr int kRate = 22050, kChannels = 2, kBlock = 1000, kBlocks = 13;
    std::vector<int16_t> pcm;
    std::vector<PcmBlock> blocks;
    for (int b = 0; b < kBlocks; ++b) {
        PcmBlock block;
        block.pts = static_cast<Ticks>(b) * kBlock * kTicksPerSecond / kRate;
        block.rate = kRate;
        block.channels = kChannels;
        for (int i = 0; i < kBlock * kChannels; ++i) {
            const int n = b * kBlock * kChannels + i;
            block.samples.push_back(static_cast<int16_t>(1 + (n * 37) % 20000));
        }
        pcm.insert(pcm.end(), block.samples.begin(), block.samples.end());
        blocks.push_back(std::move(block));
    }
    const double seconds = static_cast<double>(kBlock) * kBlocks / kRate;

    std::string notices;
    PresentOptions options;
    options.audio_device = true;
    options.jitter_capacity = 10 * kTicksPerSecond;
    options.notice = [&](const std::string& n) { notices += n + "\n"; };
    auto presenter = std::make_unique<Presenter>(1, options);
    for (PcmBlock& b : blocks)
        presenter->OnAudio(std::move(b));
    std::atomic<bool> ended{false};
    presenter->OnEnd([&] { ended = true; });
    const auto start = std::chrono::steady_clock::now();
    presenter->Run();
    ASSERT_TRUE(
        presenter->WaitFigures([&](const PresentationFigures&) { return ended.load(); }, 20s))
        << notices;
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(took, seconds * 0.9) << "played at the real rate, not faster";
    EXPECT_EQ(presenter->Figures().underruns, 0u);
    presenter.reset();  // closes the device

    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "no file from the disk driver at " << path;
    std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(path);
    std::vector<int16_t> file(raw.size() / 2);
    std::memcpy(file.data(), raw.data(), file.size() * 2);
    size_t first = 0;
    while (first < file.size() && file[first] == 0)
        ++first;
    ASSERT_GE(file.size() - first, pcm.size()) << "the file holds less than the PCM";
    for (size_t i = 0; i < pcm.size(); ++i)
        ASSERT_EQ(file[first + i], pcm[i]) << "sample " << i << " of " << pcm.size();
    for (size_t i = first + pcm.size(); i < file.size(); ++i)
        ASSERT_EQ(file[i], 0) << "after the PCM, sample " << i - first;
}

}  // namespace
}  // namespace mmr::client::present
