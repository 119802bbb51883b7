// mmr-client as a program: exit code 2 with a message naming the cause, 0 with a summary
// when --once ends it, the JSON log file.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "tests/client/client_fixture.h"
#include "tests/client/subprocess.h"

namespace mmr::client::testing {
namespace {

const std::string kProgram = MMR_CLIENT_PROGRAM;

// Waits (bounded) until the program's endpoint exists.
bool WaitForEndpoint(const std::string& path) {
    // Measured on the steady clock, so a change of the system time neither shortens nor stretches
    // the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    struct stat st;
    // Waiting for the file is enough before connecting, since the endpoint appears only once the
    // client listens.
    while (::stat(path.c_str(), &st) != 0) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST(ClientProgram, ExitsWithTwoAndTheCause) {
    TempDir dir;
    std::string file = dir.path() + "/file";
    // A plain file, later passed as the channel directory to provoke "is not a directory". The
    // temporary stream closes at the end of the statement, so the file is there before a program
    // starts.
    std::ofstream(file) << "x";
    struct Case {
        std::vector<std::string> args;
        std::string channel_dir;
        const char* cause;
    } cases[] = {
        {{"--frobnicate"}, dir.path(), "unknown option '--frobnicate'"},
        {{"--delay", "RUN"}, dir.path(), "--delay"},
        {{}, file, "is not a directory"},
        {{"--log", dir.path() + "/missing/log.jsonl"}, dir.path(), "cannot open log file"},
    };
    for (const Case& c : cases) {
        Subprocess p(kProgram, c.args, {{"MMR_CHANNEL_DIR", c.channel_dir}});
        ASSERT_TRUE(p.Started());
        EXPECT_EQ(p.Wait(kWaitMs), 2) << c.cause;
        EXPECT_NE(p.err().find(c.cause), std::string::npos) << p.err();
    }
}

// A server that finds the endpoint may connect at once: the file appears only once the
// client listens, so a player started right after the client is never refused.
TEST(ClientProgram, TheEndpointAppearsOnlyOnceTheClientListens) {
    TempDir dir;
    const std::string endpoint = dir.path() + "/MMRVDX";
    // Repeated because a gap between the file appearing and the client listening would show only
    // in some runs.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        ::unlink(endpoint.c_str());
        Subprocess p(kProgram, {"--once"}, {{"MMR_CHANNEL_DIR", dir.path()}});
        ASSERT_TRUE(p.Started());
        struct stat st;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        // Spins without sleeping on purpose: a pause like the one in WaitForEndpoint() would give
        // the client time to start listening and hide a file that appeared too early.
        while (::stat(endpoint.c_str(), &st) != 0 && std::chrono::steady_clock::now() < deadline) {
        }
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", endpoint.c_str());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        // Tried once, with no retry, as a refusal here is exactly what the test looks for.
        EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0)
            << std::strerror(errno);
        ::close(fd);
        // The client must be gone before the next round removes the endpoint and starts another in
        // the same directory. Its exit code does not matter here.
        p.Signal(SIGTERM);
        p.Wait(kWaitMs);
    }
}

TEST(ClientProgram, HelpExitsWithZero) {
    Subprocess p(kProgram, {"--help"}, {});
    EXPECT_EQ(p.Wait(kWaitMs), 0);
    EXPECT_NE(p.out().find("--refuse-subtype"), std::string::npos);
}

TEST(ClientProgram, VersionExitsWithZero) {
    Subprocess p(kProgram, {"--version"}, {});
    EXPECT_EQ(p.Wait(kWaitMs), 0);
    // rfind() with position 0 can match only at the start, so this checks the prefix and leaves
    // the version itself open.
    EXPECT_EQ(p.out().rfind("mmr-client ", 0), 0u) << p.out();
}

TEST(ClientProgram, SaveFramesMakesItsDirectory) {
    TempDir dir;
    // None of the three levels exists yet, so the program has to make the parents too.
    const std::string frames = dir.path() + "/frames/of/today";
    Subprocess p(kProgram, {"--save-frames=" + frames}, {{"MMR_CHANNEL_DIR", dir.path()}});
    ASSERT_TRUE(WaitForEndpoint(dir.path() + "/MMRVDX"));
    struct stat st;
    // Checked once without waiting: the directory must already be there when the endpoint appears.
    ASSERT_EQ(::stat(frames.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(kWaitMs), 0);
}

TEST(ClientProgram, ServerSpeakingNonsenseEndsItWithTwo) {
    TempDir dir;
    Subprocess p(kProgram, {}, {{"MMR_CHANNEL_DIR", dir.path()}});
    ASSERT_TRUE(WaitForEndpoint(dir.path() + "/MMRVDX"));
    FakeChannel ch(dir.path() + "/MMRVDX");
    ASSERT_TRUE(ch.Valid());
    std::vector<uint8_t> bad(16, 0);
    // The command id is a little-endian number at the start of the record, so this byte with zeros
    // after it reads as 30, which the message must repeat.
    bad[0] = 30;
    ASSERT_TRUE(ch.SendRaw(bad));
    // The program was started without --once, so it is the bad record that ends it.
    EXPECT_EQ(p.Wait(kWaitMs), 2);
    EXPECT_NE(p.err().find("speaks nonsense"), std::string::npos) << p.err();
    EXPECT_NE(p.err().find("command id 30"), std::string::npos) << p.err();
}

TEST(ClientProgram, OnceLogsAndSummarises) {
    TempDir dir;
    std::string log = dir.path() + "/log.jsonl";
    Subprocess p(kProgram, {"--once", "--transport", "4", "--log", log},
                 {{"MMR_CHANNEL_DIR", dir.path()}});
    ASSERT_TRUE(WaitForEndpoint(dir.path() + "/MMRVDX"));
    {
        // The inner scope closes this channel at its end. With --once the client exits after its
        // first channel, so the Wait() below depends on that close.
        FakeChannel ch(dir.path() + "/MMRVDX");
        ASSERT_TRUE(ch.Valid());
        auto init = ch.Exchange(INITIALIZE_PROXY, 0, std::vector<uint8_t>(16, 0));
        ASSERT_TRUE(init);
        EXPECT_EQ(init->header.status, 0);
        ASSERT_TRUE(ch.Exchange(RUN, 0, std::vector<uint8_t>(8, 0)));
        ASSERT_TRUE(ch.Exchange(DESTROY_PROXY, 0));
    }
    EXPECT_EQ(p.Wait(kWaitMs), 0) << p.err();
    // The summary does not list commands in the order they came: RUN stands first although
    // INITIALIZE_PROXY was sent before it.
    EXPECT_NE(p.out().find("commands: RUN=1 INITIALIZE_PROXY=1 DESTROY_PROXY=1"), std::string::npos)
        << p.out();
    EXPECT_NE(p.out().find("frames: 0"), std::string::npos);

    // Read only after the program has exited, when the log is complete and the summary is its last
    // line.
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_FALSE(lines.empty());
    // A check of shape only: one object per line, without parsing the JSON.
    for (const std::string& line : lines)
        EXPECT_TRUE(line.front() == '{' && line.back() == '}') << line;
    EXPECT_NE(lines.back().find("\"rec\":\"summary\""), std::string::npos);
    EXPECT_NE(lines.back().find("\"INITIALIZE_PROXY\":1"), std::string::npos);
    // The endpoint is removed on exit.
    struct stat st;
    EXPECT_NE(::stat((dir.path() + "/MMRVDX").c_str(), &st), 0);
}

}  // namespace
}  // namespace mmr::client::testing
