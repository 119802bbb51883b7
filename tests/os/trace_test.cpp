/*
 * Checks what arrives at the trace's outputs, a file in a directory of the test's own or standard
 * error, by comparing exact text. The tests choose a target, write through MmrTrace or DebugOutput
 * and then read the result back. The target and the debug sink outlast a single call, so the order
 * of configuring, writing and resetting matters, and the fixture clears the target after each
 * test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/trace.h"
#include "platform/os/trace_config.h"
#include "tests/os/temp_dir.h"

namespace {

// A file that cannot be opened reads as an empty string, so a missing trace shows up as a failed
// comparison.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class TraceTest : public ::testing::Test {
protected:
    // This runs even after a failed ASSERT, and before dir_ is destroyed, so the next test
    // inherits neither the variable nor a target in a deleted directory.
    void TearDown() override {
        unsetenv("MMR_TRACE");
        mmr::os::ConfigureTrace(nullptr);
    }
    mmr::test::TempDir dir_;
};

TEST_F(TraceTest, EnvironmentRoutesToFileAndUnsetDiscards) {
    std::string file = dir_.File("trace.log");
    setenv("MMR_TRACE", file.c_str(), 1);
    ASSERT_TRUE(mmr::os::ConfigureTraceFromEnvironment());
    MmrTrace("Enter MmrConnectSocket session id = %d\n", 3);
    EXPECT_EQ(ReadAll(file), "Enter MmrConnectSocket session id = 3\n");

    unsetenv("MMR_TRACE");
    // Configuring again is what makes the unset variable count; the file must then keep its old
    // text and gain nothing.
    ASSERT_TRUE(mmr::os::ConfigureTraceFromEnvironment());
    MmrTrace("dropped\n");
    EXPECT_EQ(ReadAll(file), "Enter MmrConnectSocket session id = 3\n");
}

TEST_F(TraceTest, StderrTargetWritesToStandardError) {
    ASSERT_TRUE(mmr::os::ConfigureTrace("stderr"));
    testing::internal::CaptureStderr();
    MmrTrace("IPADDRESS = %s PORTNUM =%d", "10.0.0.1", 9427);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "IPADDRESS = 10.0.0.1 PORTNUM =9427");
}

TEST_F(TraceTest, UnopenableFileIsReportedAndDiscards) {
    EXPECT_FALSE(mmr::os::ConfigureTrace(dir_.File("missing/dir/trace.log").c_str()));
    MmrTrace("nothing to crash on\n");
}

TEST_F(TraceTest, LongTextsAndConcurrentWritersKeepWholeLines) {
    std::string file = dir_.File("trace.log");
    ASSERT_TRUE(mmr::os::ConfigureTrace(file.c_str()));
    const std::string long_text(2000, 'x');
    // Four writers with 50 lines each make 200 lines. Every line is the 2000 x's plus a one-digit
    // thread number and a colon, so a torn or mixed line has another length than 2002.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i)
                MmrTrace("%d:%s\n", t, long_text.c_str());
        });
    }
    for (auto& th : threads)
        th.join();
    std::istringstream lines(ReadAll(file));
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        ASSERT_EQ(line.size(), long_text.size() + 2) << "torn line " << count;
    }
    EXPECT_EQ(count, 200);
}

TEST_F(TraceTest, DebugOutputGoesToTheTraceOnALineOfItsOwnAndToTheSink) {
    const std::string file = dir_.File("trace.log");
    ASSERT_TRUE(mmr::os::ConfigureTrace(file.c_str()));
    std::vector<std::string> seen;
    mmr::os::SetDebugOutputSink([&](const std::string& s) { seen.push_back(s); });
    testing::internal::CaptureStderr();
    mmr::os::DebugOutput("***ANOTHER INSTANCE***");
    MmrTrace("Enter MmrConnectSocket session id = %d\n", 0);
    // Nothing is glued to the program's own output.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The sink holds a reference to the local vector, so it is taken out before the test ends. The
    // message after it must reach the trace file alone.
    mmr::os::SetDebugOutputSink({});
    mmr::os::DebugOutput(" not a valid url");
    EXPECT_EQ(seen, std::vector<std::string>{"***ANOTHER INSTANCE***"});
    EXPECT_EQ(ReadAll(file),
              "debugger output: ***ANOTHER INSTANCE***\n"
              "Enter MmrConnectSocket session id = 0\n"
              "debugger output:  not a valid url\n");
}

}  // namespace
