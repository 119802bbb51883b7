// mmr-linkcheck against mmr-client, each a process of its own, over the host channel and a
// real TCP AV connection, in a private channel directory and registry.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/client/client_fixture.h"
#include "tests/client/subprocess.h"
#include "tests/support/free_port.h"

namespace mmr::client::testing {
namespace {

const std::string kClient = MMR_CLIENT_PROGRAM;
const std::string kLinkCheck = MMR_LINKCHECK_PROGRAM;
// Whole runs: generous for a sanitizer build, still bounded.
constexpr int kRunMs = 60000;

// A TCP port that nothing uses now. The server binds the AV port from the registry and the
// next ones when busy; a private start port keeps it clear of ports that other runs left in
// TIME_WAIT, which a plain bind cannot take.

// A program on PATH, as a shell would find it; empty when there is none.
std::string FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

// The JSON report as a real JSON parser reads it, flattened to lines: verdict=, failed=,
// cause= (None on a pass), endpoint=, then STEP=RESULT for each step in order, with ms=null
// for a skipped step's time. One line "error=..." when the text is not that JSON.
std::vector<std::string> ReadJsonReport(const std::string& file) {
    static const char kScript[] = R"(
import json, sys
try:
    d = json.load(open(sys.argv[1], encoding="utf-8"))
    print("verdict=" + d["verdict"]); print("failed=%d" % d["failed"])
    print("cause=" + str(d["cause"])); print("endpoint=" + d["endpoint"])
    for s in d["steps"]:
        print("%s=%s" % (s["step"], s["result"]))
        if s["ms"] is None: print("ms=null")
except Exception as e:
    print("error=%r" % e)
)";
    const std::string python = FindProgram("python3");
    if (python.empty())
        return {"error=no python3 to read the JSON with"};
    Subprocess p(python, {"-c", kScript, file}, {});
    p.Wait(kRunMs);
    std::vector<std::string> lines;
    std::istringstream in(p.out());
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The steps of the text output in order, as STEP=RESULT: each line is the mark, the step
// name padded to 22 columns, then the detail.
std::vector<std::string> TextSteps(const std::string& text) {
    std::vector<std::string> steps;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        for (auto [mark, result] :
             {std::pair{"[ ok ] ", "ok"}, {"[FAIL] ", "fail"}, {"[skip] ", "skip"}}) {
            if (line.rfind(mark, 0) != 0)
                continue;
            std::string name = line.substr(std::strlen(mark), 22);
            name.erase(name.find_last_not_of(' ') + 1);
            steps.push_back(name + "=" + result);
        }
    }
    return steps;
}

class LinkCheckE2e : public ::testing::Test {
protected:
    void SetUp() override {
        av_port_ = mmr::test::FreePort();
        ASSERT_GT(av_port_, 0);
        char dword[16];
        std::snprintf(dword, sizeof dword, "%08x", static_cast<unsigned>(av_port_));
        std::ofstream(dir_.path() + "/registry.reg")
            << "Windows Registry Editor Version 5.00\r\n\r\n"
            << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\tavi\\multimedia support\\port]\r\n"
            << "\"portnumber\"=dword:" << dword << "\r\n";
    }

    std::string ClientLog() const {
        std::ifstream in(dir_.path() + "/client.jsonl");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // How many channels the client saw opened: a run of the check opens exactly one.
    int ChannelOpens() const {
        std::istringstream log(ClientLog());
        int n = 0;
        for (std::string line; std::getline(log, line);)
            n += line.find("\"event\":\"channel_open\"") != std::string::npos ? 1 : 0;
        return n;
    }

    std::vector<std::pair<std::string, std::string>> Env() const {
        return {{"MMR_CHANNEL_DIR", dir_.path() + "/chan"},
                {"MMR_REGISTRY", dir_.path() + "/registry.reg"}};
    }

    // Starts the client and waits (bounded) for its endpoint.
    std::unique_ptr<Subprocess> StartClient(std::vector<std::string> args) {
        args.insert(args.begin(), {"--once", "--log", dir_.path() + "/client.jsonl"});
        auto p = std::make_unique<Subprocess>(kClient, args, Env());
        EXPECT_TRUE(p->Started());
        const std::string endpoint = dir_.path() + "/chan/MMRVDX";
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        struct stat st;
        while (::stat(endpoint.c_str(), &st) != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(::stat(endpoint.c_str(), &st), 0) << "no endpoint " << endpoint;
        return p;
    }

    // Runs the link check to its end; returns its exit code. Standard output and error go
    // to `out` together, or apart when `err` is given.
    int RunLinkCheck(const std::vector<std::string>& args, std::string* out,
                     std::string* err = nullptr) {
        Subprocess p(kLinkCheck, args, Env());
        EXPECT_TRUE(p.Started());
        int rc = p.Wait(kRunMs);
        *out = err != nullptr ? p.out() : p.out() + p.err();
        if (err != nullptr)
            *err = p.err();
        return rc;
    }

    TempDir dir_;
    int32_t av_port_ = 0;
};

TEST_F(LinkCheckE2e, PassesAgainstTheReferenceClient) {
    auto client = StartClient({"--transport", "2", "--open-url", "320,240,15,600000000"});
    std::string out;
    EXPECT_EQ(RunLinkCheck({"--av-count", "6", "--av-bytes", "70000"}, &out), 0) << out;
    EXPECT_NE(out.find("verdict: PASS"), std::string::npos) << out;
    EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
    EXPECT_NE(out.find("transport 2"), std::string::npos) << out;
    EXPECT_NE(out.find("320x240, seeking caps 0xF, duration 600000000"), std::string::npos) << out;
    EXPECT_NE(out.find("message 16 came after END_OF_STREAM"), std::string::npos) << out;

    // The client saw every command of the catalog once and every packet type.
    ASSERT_EQ(client->Wait(kRunMs), 0) << client->err();
    EXPECT_EQ(ChannelOpens(), 1) << ClientLog();
    const std::string& summary = client->out();
    for (const char* part :
         {"RUN=1", "STOP=1", "PAUSE=1", "BEGINFLUSH=1", "VIDEO_FORMAT=1", "AUDIO_FORMAT=1",
          "VIDEO_WINDOW=1", "SET_VOLUME=1", "SET_BALANCE=1", "CONNECT_SOCKET=1", "COLOR_KEY=1",
          "OPEN_URL=1", "INITIALIZE_PROXY=1", "DESTROY_PROXY=1", "SET_POSITIONS=1",
          "AUDIO_SAMPLE=6 VIDEO_SAMPLE=6 AUDIO_END_FLUSH=1 VIDEO_END_FLUSH=1 END_OF_STREAM=1",
          "frames: 6", "end-of-stream messages: 1"})
        EXPECT_NE(summary.find(part), std::string::npos) << part << "\n" << summary;
    // The AV port came from the private registry.
    std::istringstream log(ClientLog());
    bool announced = false;
    for (std::string line; std::getline(log, line);)
        announced = announced ||
                    (line.find("\"rec\":\"command\"") != std::string::npos &&
                     line.find("\"name\":\"CONNECT_SOCKET\"") != std::string::npos &&
                     line.find("\"port\":" + std::to_string(av_port_) + "}") != std::string::npos);
    EXPECT_TRUE(announced) << "port " << av_port_ << " not announced:\n" << ClientLog();
    // Header and payload bytes of all 15 packets reached the client.
    EXPECT_NE(summary.find("av " + std::to_string(15 * 36 + 12 * 70000)), std::string::npos)
        << summary;
}

TEST_F(LinkCheckE2e, FailsWhenTheClientRefusesRegistration) {
    auto client = StartClient({"--refuse", "INITIALIZE_PROXY:5"});
    std::string out;
    EXPECT_EQ(RunLinkCheck({}, &out), 1) << out;
    EXPECT_NE(out.find("verdict: FAIL"), std::string::npos) << out;
    EXPECT_NE(out.find("[FAIL] INITIALIZE_PROXY"), std::string::npos) << out;
    EXPECT_NE(out.find("registration refused"), std::string::npos) << out;
    EXPECT_EQ(client->Wait(kRunMs), 0) << client->err();
    EXPECT_EQ(ChannelOpens(), 1) << ClientLog();
}

TEST_F(LinkCheckE2e, FailsWhenTheClientNeverConnectsItsAvSocket) {
    auto client = StartClient({"--no-av-connect"});
    std::string out;
    // A tenth of every protocol wait: 3 s for the AV connection instead of 30 s.
    EXPECT_EQ(RunLinkCheck({"--wait-scale", "0.1"}, &out), 1) << out;
    EXPECT_NE(out.find("[FAIL] CONNECT_SOCKET"), std::string::npos) << out;
    EXPECT_NE(out.find("did not connect its AV socket within 3000 ms"), std::string::npos) << out;
    EXPECT_NE(out.find("[FAIL] AV data"), std::string::npos) << out;
    EXPECT_NE(out.find("verdict: FAIL"), std::string::npos) << out;
    EXPECT_EQ(client->Wait(kRunMs), 0) << client->err();
}

TEST_F(LinkCheckE2e, StopsAtTheStepWhereTheClientDropsTheChannel) {
    auto client = StartClient({"--drop-on", "PAUSE"});
    std::string out;
    const std::string json = dir_.path() + "/report.json";
    EXPECT_EQ(RunLinkCheck({"--wait-scale", "0.1", "--json", json}, &out), 1) << out;
    // The JSON has the text's steps, the skipped ones without a time of their own.
    std::vector<std::string> report = ReadJsonReport(json);
    for (const char* line : {"verdict=fail", "failed=1", "COLOR_KEY=ok", "PAUSE=fail", "RUN=skip",
                             "AV data=skip", "ms=null"})
        EXPECT_NE(std::find(report.begin(), report.end(), line), report.end())
            << line << "\n"
            << ::testing::PrintToString(report);
    EXPECT_NE(out.find("[ ok ] COLOR_KEY"), std::string::npos) << out;
    EXPECT_NE(out.find("[FAIL] PAUSE"), std::string::npos) << out;
    EXPECT_NE(out.find("the client closed the channel"), std::string::npos) << out;
    EXPECT_NE(out.find("[skip] RUN"), std::string::npos) << out;
    EXPECT_NE(out.find("verdict: FAIL (1 of"), std::string::npos) << out;
    EXPECT_EQ(client->Wait(kRunMs), 0) << client->err();
    EXPECT_EQ(ChannelOpens(), 1) << ClientLog();
}

// The JSON report of a pass: a real parser reads it, it has every step of the text output
// in order, and the file of an earlier run is replaced.
TEST_F(LinkCheckE2e, JsonReportOfAPassHasEveryStepOfTheText) {
    auto client = StartClient({});
    const std::string json = dir_.path() + "/report.json";
    std::ofstream(json) << "{\"verdict\":\"fail\"} left by an earlier run";
    std::string out;
    EXPECT_EQ(RunLinkCheck({"--av-count", "3", "--json", json}, &out), 0) << out;
    EXPECT_NE(out.find("verdict: PASS"), std::string::npos) << out;

    std::vector<std::string> report = ReadJsonReport(json);
    ASSERT_GE(report.size(), 4u) << ::testing::PrintToString(report);
    EXPECT_EQ(report[0], "verdict=pass");
    EXPECT_EQ(report[1], "failed=0");
    EXPECT_EQ(report[2], "cause=None");
    EXPECT_EQ(report[3], "endpoint=" + dir_.path() + "/chan/MMRVDX");
    const std::vector<std::string> steps(report.begin() + 4, report.end());
    EXPECT_EQ(steps, TextSteps(out));
    EXPECT_EQ(steps.size(), 18u) << ::testing::PrintToString(steps);
    EXPECT_EQ(client->Wait(kRunMs), 0) << client->err();
}

// With --json - the JSON alone is on standard output, for a pipe, and the text on standard
// error; a refused registration is the cause.
TEST_F(LinkCheckE2e, JsonReportOnStandardOutputNamesTheCauseOfAFailure) {
    auto client = StartClient({"--refuse", "INITIALIZE_PROXY:5"});
    std::string out, err;
    EXPECT_EQ(RunLinkCheck({"--json", "-"}, &out, &err), 1) << out << err;
    EXPECT_NE(err.find("verdict: FAIL"), std::string::npos) << err;
    const std::string json = dir_.path() + "/stdout.json";
    std::ofstream(json) << out;
    std::vector<std::string> report = ReadJsonReport(json);
    ASSERT_GE(report.size(), 5u) << out << ::testing::PrintToString(report);
    EXPECT_EQ(report[0], "verdict=fail");
    EXPECT_EQ(report[1], "failed=1");
    EXPECT_EQ(report[2].rfind("cause=INITIALIZE_PROXY: registration refused", 0), 0u) << report[2];
    EXPECT_EQ(report[4], "INITIALIZE_PROXY=fail");
    EXPECT_EQ(std::vector<std::string>(report.begin() + 4, report.end()), TextSteps(err));
    EXPECT_EQ(client->Wait(kRunMs), 0) << client->err();
}

// The check's own open finds the endpoint missing or refusing, or its directory unsafe, and
// says so; nothing else is attempted.
TEST_F(LinkCheckE2e, ReportsAMissingOrRefusingEndpointFromItsOneOpen) {
    const std::string chan = dir_.path() + "/chan";
    struct Case {
        const char* what;
        std::function<void()> prepare;
        const char* cause;
    } cases[] = {
        {"no endpoint", [] {}, "no client listens on"},
        {"an endpoint nobody listens on any more",
         [&] {
             ASSERT_EQ(::mkdir(chan.c_str(), 0700), 0);
             UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
             sockaddr_un sa{};
             sa.sun_family = AF_UNIX;
             const std::string path = chan + "/MMRVDX";
             std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
             ASSERT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
         },
         "Connection refused"},
        {"a channel directory others may write",
         [&] {
             ASSERT_EQ(::mkdir(chan.c_str(), 0700), 0);
             ASSERT_EQ(::chmod(chan.c_str(), 0777), 0);
         },
         "the channel did not open (session channel directory"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(chan);
        c.prepare();
        std::string out;
        EXPECT_EQ(RunLinkCheck({}, &out), 1) << c.what << "\n" << out;
        EXPECT_NE(out.find("[FAIL] channel"), std::string::npos) << c.what << "\n" << out;
        EXPECT_NE(out.find(c.cause), std::string::npos) << c.what << "\n" << out;
        EXPECT_EQ(out.find("INITIALIZE_PROXY"), std::string::npos) << c.what << "\n" << out;
        EXPECT_EQ(out.find("DESTROY_PROXY"), std::string::npos) << c.what << "\n" << out;
        EXPECT_EQ(out.find("Response is not valid"), std::string::npos) << c.what << "\n" << out;
        EXPECT_NE(out.find("verdict: FAIL (1 of 1 steps"), std::string::npos) << c.what << "\n"
                                                                              << out;
    }
}

TEST_F(LinkCheckE2e, RefusesBadOptionsWithTwo) {
    struct Case {
        std::vector<std::string> args;
        const char* cause;
    } cases[] = {
        {{"--wait-scale", "0"}, "--wait-scale needs a factor in (0, 1]"},
        {{"--wait-scale", "2"}, "--wait-scale needs a factor in (0, 1]"},
        {{"--av-count", "-1"}, "--av-count: '-1' is out of range"},
        {{"--av-bytes", "999999999"}, "--av-bytes: '999999999' is out of range"},
        {{"--eos-wait"}, "--eos-wait needs a value"},
        {{"--bogus", "1"}, "unknown option '--bogus'"},
        {{"--json"}, "--json needs a value"},
        {{"--json", ""}, "--json needs a file name"},
        // Found before any channel is opened.
        {{"--json", dir_.path() + "/no/such/dir/report.json"}, "cannot write"},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(RunLinkCheck(c.args, &out), 2) << c.cause;
        EXPECT_NE(out.find(c.cause), std::string::npos) << out;
        EXPECT_EQ(out.find("link check on"), std::string::npos) << out;
    }
}

}  // namespace
}  // namespace mmr::client::testing
