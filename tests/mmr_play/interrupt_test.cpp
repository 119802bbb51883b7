// mmr-play interrupted mid-play: the client it started ends with it and the private session
// folder goes (or stays, with --keep, and is named), whatever ends mmr-play.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/mmr_play/play_fixture.h"

namespace mmr::test {
namespace {

constexpr int kBoundMs = 60000;

class InterruptTest : public PlayTest {
protected:
    // Waits (bounded) for `ready`; false when the time ran out.
    static bool WaitFor(const std::function<bool()>& ready, int ms = kBoundMs) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!ready()) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    std::vector<std::string> SessionFolders() const {
        std::vector<std::string> found;
        for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
            if (e.path().filename().string().rfind("mmr-play-", 0) == 0)
                found.push_back(e.path().string());
        }
        return found;
    }
    static bool Gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

    // Starts a play whose client holds RUN's answer back, and waits until RUN has reached
    // the client: the play is under way. The client's pid.
    pid_t StartPlaying(std::unique_ptr<mmr::client::testing::Subprocess>* play,
                       std::vector<std::string> extra = {}) {
        std::error_code ec;
        std::filesystem::remove_all(out_dir(), ec);  // an earlier play's log is not this one's
        std::vector<std::string> args = {"--client-arg", "--delay", "--client-arg", "RUN:30000"};
        args.insert(args.end(), extra.begin(), extra.end());
        *play = Start(args);
        EXPECT_TRUE((*play)->Started());
        const bool running = WaitFor([&] {
            return CountLogLines({"\"dir\":\"in\"", "\"name\":\"RUN\""}) > 0;
        });
        EXPECT_TRUE(running) << "RUN never reached the client";
        const std::string pid = ReadText(OutFile("client.pid"));
        EXPECT_FALSE(pid.empty());
        EXPECT_EQ(SessionFolders().size(), 1u);
        return static_cast<pid_t>(std::atoi(pid.c_str()));
    }
};

TEST_F(InterruptTest, ASignalMidPlayEndsTheClientAndRemovesTheFolder) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        std::unique_ptr<mmr::client::testing::Subprocess> play;
        const pid_t client = StartPlaying(&play);
        ASSERT_GT(client, 0);
        play->Signal(sig);
        EXPECT_EQ(play->Wait(kBoundMs), 130) << play->err();
        EXPECT_NE(play->err().find("mmr-play: interrupted"), std::string::npos) << play->err();
        EXPECT_TRUE(WaitFor([&] { return Gone(client); }, 10000)) << "client " << client;
        EXPECT_TRUE(SessionFolders().empty());
    }
}

TEST_F(InterruptTest, KeepLeavesTheFolderAndNamesIt) {
    std::unique_ptr<mmr::client::testing::Subprocess> play;
    const pid_t client = StartPlaying(&play, {"--keep"});
    ASSERT_GT(client, 0);
    const std::vector<std::string> folders = SessionFolders();
    ASSERT_EQ(folders.size(), 1u);
    play->Signal(SIGINT);
    EXPECT_EQ(play->Wait(kBoundMs), 130) << play->err();
    EXPECT_NE(play->err().find("keeping the session folder " + folders[0]), std::string::npos)
        << play->err();
    EXPECT_NE(play->err().find("kept " + folders[0]), std::string::npos) << play->err();
    EXPECT_TRUE(std::filesystem::exists(folders[0]));
    EXPECT_TRUE(WaitFor([&] { return Gone(client); }, 10000)) << "client " << client;
}

// Killed outright, mmr-play cannot clean up; the kernel still ends the client with it.
TEST_F(InterruptTest, AClientDoesNotOutliveAKilledPlayer) {
    std::unique_ptr<mmr::client::testing::Subprocess> play;
    const pid_t client = StartPlaying(&play);
    ASSERT_GT(client, 0);
    play->Signal(SIGKILL);
    play->Wait(kBoundMs);
    EXPECT_TRUE(WaitFor([&] { return Gone(client); }, 10000)) << "client " << client;
}

}  // namespace
}  // namespace mmr::test
