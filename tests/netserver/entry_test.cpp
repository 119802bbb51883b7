// The process-wide entry points: one server per process and one process per session.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

#include "netserver/network_server.h"
#include "tests/netserver/fake_client.h"
#include "tests/support/temp_dir.h"

// Checks the process-wide create and destroy calls: sessions of one process share a single server,
// which goes away with the last of them, and another process is turned away until then. The
// fixture puts an in-memory channel with a scripted client behind the default options, so no real
// thin client is needed. A separate probe program, started with this process's environment, plays
// the second process and answers through its exit code.
extern char** environ;

namespace mmr::test {
namespace {

class EntryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_tmp.path().empty());
        m_dir = m_tmp.path();
        // The probe inherits this through environ, so both processes are given the same directory.
        setenv("MMR_CHANNEL_DIR", m_dir.c_str(), 1);
        MmrResetProcessStateForTesting();
        ClearRecordedCalls();
        m_provider = std::make_shared<MmrMemoryChannelProvider>();
        MmrServerOptions options;
        options.channels = m_provider;
        MmrSetDefaultServerOptionsForTesting(&options);
        m_client = std::make_unique<ScriptedClient>(m_provider, AcceptAll);
    }
    void TearDown() override {
        // Process state goes first, while the scripted client and the directory still exist.
        MmrResetProcessStateForTesting();
        MmrSetDefaultServerOptionsForTesting(nullptr);
        m_client.reset();
        std::filesystem::remove_all(m_dir);
    }

    // Runs the probe as a second process of this session; its exit code.
    int RunProbe() {
        pid_t pid;
        char* argv[] = {const_cast<char*>(MMR_INSTANCE_PROBE), nullptr};
        if (posix_spawn(&pid, MMR_INSTANCE_PROBE, nullptr, nullptr, argv, environ) != 0)
            return -1;
        int status = 0;
        waitpid(pid, &status, 0);
        // A probe killed by a signal gives -1, as a failed spawn does, so neither can pass for the
        // 10 or 11 the tests expect.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    mmr::test::TempDir m_tmp{"mmr-netserver"};
    std::string m_dir;
    std::shared_ptr<MmrMemoryChannelProvider> m_provider;
    std::unique_ptr<ScriptedClient> m_client;
};

TEST_F(EntryTest, SecondProcessGetsNoInstanceWhileTheFirstHoldsTheLink) {
    int32_t sid = -1, result = 99;
    MmrProxyReply reply;
    MmrNetworkServer* server = MmrCreateNetworkServerInterface(&sid, &result, &reply);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(result, 0);
    // Exit code 10 means the probe got no instance, 11 that it got one.
    EXPECT_EQ(RunProbe(), 10);

    EXPECT_EQ(MmrDestroyNetworkServerInterface(sid), 0);
    EXPECT_EQ(g_networkServer, nullptr);
    // Released with the last session: now the other process may take it.
    EXPECT_EQ(RunProbe(), 11);
}

TEST_F(EntryTest, OneServerPerProcessAndIdsRestartAfterTheLastSession) {
    int32_t a = -1, b = -1, result = 99;
    MmrProxyReply reply;
    MmrNetworkServer* first = MmrCreateNetworkServerInterface(&a, &result, &reply);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(reply.TransportNumber(), 7);
    MmrNetworkServer* second = MmrCreateNetworkServerInterface(&b, &result, &reply);
    EXPECT_EQ(second, first);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
    // The second session joined the open channel instead of opening another.
    EXPECT_EQ(m_provider->OpenCount(), 1);

    MmrDestroyNetworkServerInterface(a);
    EXPECT_EQ(g_networkServer, first);
    MmrDestroyNetworkServerInterface(b);
    EXPECT_EQ(g_networkServer, nullptr);
    EXPECT_TRUE(m_client->WaitFor(DESTROY_PROXY, 2));
    EXPECT_TRUE(m_provider->LastPair()->ServerClosed());

    int32_t c = -1;
    ASSERT_NE(MmrCreateNetworkServerInterface(&c, &result, &reply), nullptr);
    // Numbering starts again at 0 rather than going on to 2, and the channel is a fresh one, the
    // second opened.
    EXPECT_EQ(c, 0);
    EXPECT_EQ(m_provider->OpenCount(), 2);
    MmrDestroyNetworkServerInterface(c);
}

TEST_F(EntryTest, CreateAndDestroyFromManyThreads) {
    // First creates and last destroys race on different threads; each registration works
    // and the server goes away with the last session.
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    std::mutex idsMutex;
    std::vector<int32_t> ids;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            int32_t sid = -1, result = 99;
            MmrProxyReply reply;
            if (MmrCreateNetworkServerInterface(&sid, &result, &reply) != nullptr && result == 0) {
                std::lock_guard<std::mutex> lock(idsMutex);
                ids.push_back(sid);
            }
            MmrDestroyNetworkServerInterface(sid);
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(g_networkServer, nullptr);
    EXPECT_EQ(g_proxyCount, 0);
    // Only the number of ids is checked, not that they differ: when the last session ends before
    // another thread registers, numbering restarts, so two threads can both get 0.
    EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads));
}

}  // namespace
}  // namespace mmr::test
