// mmr-play on a terminal server shared with other users: what another user plants in a
// shared folder (the built-in clip's cache, an output folder) changes none of this user's
// files and is refused with exit 2 naming the folder; a FIFO as input, and the --timeout
// limit, cannot hold a play without bound.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "tests/mmr_play/play_fixture.h"
#include "tests/support/free_port.h"
#include "tests/support/other_user.h"

namespace mmr::test {
namespace {

using Clock = std::chrono::steady_clock;
using mmr::client::testing::Subprocess;

class SharedHostTest : public PlayTest {
protected:
    // A folder every user may write, as /tmp is (sticky), inside the test's directory, and
    // a file of this user's that must stay as it is.
    void SetUp() override {
        ASSERT_FALSE(world_.path().empty());
        ASSERT_EQ(chmod(world_.path().c_str(), 0711), 0);
        ASSERT_EQ(mkdir(shared().c_str(), 01777), 0);
        ASSERT_EQ(chmod(shared().c_str(), 01777), 0);
        std::ofstream(victim()) << kVictimText;
    }
    std::string shared() const { return world_.File("shared"); }
    std::string victim() const { return dir_.File("victim.txt"); }
    // Runs a shell command as the other user; false (with the reason) when there is none.
    bool AsOtherUser(const std::string& command, std::string* why) {
        uid_t uid = 0;
        if (!OtherUser(&uid, why))
            return false;
        OtherUserProcess p({"/bin/sh", "-c", command});
        if (!p.Started() || p.Finish(60000) != 0) {
            *why = "the other user's command failed: " + command;
            ADD_FAILURE() << *why;
            return false;
        }
        return true;
    }
    PlayRun RunWith(const std::vector<std::string>& args,
                    const std::vector<std::pair<std::string, std::string>>& env, int timeoutMs) {
        Subprocess p(MMR_PLAY_PROGRAM, args, env);
        PlayRun r;
        r.exit_code = p.Wait(timeoutMs);
        r.out = p.out();
        r.err = p.err();
        return r;
    }

    static constexpr const char* kVictimText = "this user's own words\n";
    // The shared folder lives where the other user can reach it whatever $TMPDIR is.
    TempDir world_{"mmr-shared-host", "/tmp"};
};

TEST_F(SharedHostTest, PlantedBuiltinClipCacheIsRefusedAndTheVictimsFileStays) {
    // The cache falls back to $TMPDIR/mmr-play-<uid> without HOME and XDG_CACHE_HOME: the
    // other user made that folder first and filled it with links to the victim's file.
    const std::string cache = shared() + "/mmr-play-" + std::to_string(geteuid());
    std::string why;
    if (!AsOtherUser("mkdir -m 0777 " + cache + " && ln -s " + victim() + " " + cache +
                         "/builtin-clip-1.avi && for p in $(seq 1 4000); do ln -s " + victim() +
                         " " + cache + "/builtin-clip-1.avi.part$p; done",
                     &why))
        GTEST_SKIP() << why;
    const PlayRun r = RunWith({"--out", out_dir()},
                              {{"TMPDIR", shared()}, {"HOME", ""}, {"XDG_CACHE_HOME", ""}}, 60000);
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_NE(r.err.find(cache), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("belongs to uid"), std::string::npos) << r.err;
    EXPECT_EQ(ReadText(victim()), kVictimText);
}

struct OutputFolderCase {
    const char* name;
    bool otherUsers;    // the other user makes the folder (else this user, mode 0777)
    const char* cause;  // in the message
};

class OutputFolderTest : public SharedHostTest,
                         public ::testing::WithParamInterface<OutputFolderCase> {};

TEST_P(OutputFolderTest, RefusedAndTheVictimsFileStays) {
    const OutputFolderCase& c = GetParam();
    const std::string clip = Clip(ClipSpec{"avi", "mpeg4", "", "", 64, 48, 10, 1}, "clip.avi");
    const std::string out = shared() + "/out";
    std::string why;
    const std::string plant = "mkdir -m 0777 " + out + " && ln -s " + victim() + " " + out +
                              "/client.out && ln -s " + victim() + " " + out + "/summary.json";
    if (c.otherUsers) {
        if (!AsOtherUser(plant, &why))
            GTEST_SKIP() << why;
    } else {
        ASSERT_EQ(std::system(plant.c_str()), 0);
        ASSERT_EQ(chmod(out.c_str(), 0777), 0);
    }
    const PlayRun r = RunWith({"--out", out, clip}, Env(), 60000);
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("the output folder " + out), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.cause), std::string::npos) << r.err;
    EXPECT_EQ(ReadText(victim()), kVictimText);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, OutputFolderTest,
    ::testing::Values(OutputFolderCase{"another_users", true, "belongs to uid"},
                      OutputFolderCase{"writable_by_others", false, "written by other users"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SharedHostTest, FifoAsInputExitsTwoAtOnce) {
    const std::string fifo = dir_.File("clip.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const auto t0 = Clock::now();
    const PlayRun r = Run({fifo}, 10000);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("is a FIFO"), std::string::npos) << r.err;
    EXPECT_LT(ms, 1000) << "a FIFO held mmr-play";
}

// A client that never makes its AV connection: the limit covers the renderer's wait for it
// (30 s) as well as the playing.
TEST_F(SharedHostTest, TimeoutBoundsTheWholePlay) {
    const std::string clip = Clip(ClipSpec{"avi", "mpeg4", "", "", 64, 48, 10, 1}, "clip.avi");
    const auto t0 = Clock::now();
    const PlayRun r = Run({"--timeout", "3", "--client-arg", "--no-av-connect", clip}, 25000);
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t0).count();
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("within 3 s"), std::string::npos) << r.out << r.err;
    EXPECT_LT(s, 20) << "the play outlasted its limit by the AV wait";
}

// The host's announced address: the last IPv4 address of its name.
std::string HostAddress() {
    char name[256] = {};
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* list = nullptr;
    std::string text;
    if (gethostname(name, sizeof name - 1) != 0 || getaddrinfo(name, nullptr, &hints, &list) != 0)
        return text;
    char buf[INET_ADDRSTRLEN] = {};
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next)
        text = inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, buf,
                         sizeof buf);
    freeaddrinfo(list);
    return text;
}

// Whole plays through the module while another user floods the announced AV port with
// connections that would take the stream and connections that crowd the queue.
TEST_F(SharedHostTest, AnotherUsersFloodDuringPlaysGetsNothing) {
    uid_t other = 0;
    std::string why;
    if (!OtherUser(&other, &why))
        GTEST_SKIP() << why;
    const std::string clip =
        Clip(ClipSpec{"avi", "mpeg4", "pcm_s16le", "", 96, 64, 25, 1}, "clip.avi");
    const int port = FreePort();
    ASSERT_NE(port, 0);
    const std::string host = HostAddress();
    ASSERT_NE(host, "");
    OtherUserProcess flood({MMR_AV_FLOOD, host, std::to_string(port), "8"});
    ASSERT_TRUE(flood.Started());
    std::string line;
    ASSERT_TRUE(flood.ReadLine(&line, 10000));
    ASSERT_EQ(line, "ready");
    for (int play = 0; play < 10; ++play) {
        const PlayRun r =
            RunWith({"--out", out_dir(), "--av-port", std::to_string(port), "--fast-client", clip},
                    Env(), 60000);
        ASSERT_EQ(r.exit_code, 0) << "play " << play << "\n" << r.out << r.err;
        const std::string summary = ReadText(OutFile("summary.json"));
        EXPECT_EQ(JsonNumber(summary, "redirected"), 1) << summary;
    }
    ASSERT_EQ(flood.Finish(10000), 0);
    ASSERT_TRUE(flood.ReadLine(&line, 5000));
    unsigned long long connections = 0, bytes = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "connections %llu bytes %llu", &connections, &bytes), 2)
        << line;
    EXPECT_GT(connections, 0u) << "the flood never reached the AV port";
    EXPECT_EQ(bytes, 0u) << "another user received AV data";
}

}  // namespace
}  // namespace mmr::test
