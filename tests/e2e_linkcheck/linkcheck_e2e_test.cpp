// mmr-linkcheck against mmr-client, each a process of its own, over the host channel and a
// real TCP AV connection, in a private channel directory and registry.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <csignal>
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

#include "netserver/records.h"
#include "tests/client/client_fixture.h"
#include "tests/e2e_linkcheck/naive_relay.h"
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
    print("schema_version=%d" % d["schema_version"])
    print("cause=" + str(d["cause"])); print("endpoint=" + d["endpoint"])
    for s in d["steps"]:
        print("%s=%s" % (s["step"], s["result"]))
        if s["ms"] is None: print("ms=null")
        if "av_port" in s: print("av=%s:%d" % (s["av_address"], s["av_port"]))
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
    std::unique_ptr<Subprocess> StartClient(std::vector<std::string> args,
                                            std::string endpoint = "") {
        args.insert(args.begin(), {"--once", "--log", dir_.path() + "/client.jsonl"});
        auto p = std::make_unique<Subprocess>(kClient, args, Env());
        EXPECT_TRUE(p->Started());
        if (endpoint.empty())
            endpoint = dir_.path() + "/chan/MMRVDX";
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
    // The AV address and port a capture must name.
    EXPECT_NE(out.find(":" + std::to_string(av_port_) + ", answered, AV connection accepted"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[ ok ] answers in order"), std::string::npos) << out;

    // The client saw every command of the catalog and every packet type: once in the first
    // play, then again in the scenarios.
    ASSERT_EQ(client->Wait(kRunMs), 0) << client->err();
    EXPECT_EQ(ChannelOpens(), 1) << ClientLog();
    const std::string& summary = client->out();
    for (const char* part :
         {"RUN=3", "STOP=2", "PAUSE=3", "BEGINFLUSH=3", "VIDEO_FORMAT=1", "AUDIO_FORMAT=1",
          "VIDEO_WINDOW=4", "SET_VOLUME=3", "SET_BALANCE=3", "CONNECT_SOCKET=1", "COLOR_KEY=2",
          "OPEN_URL=1", "INITIALIZE_PROXY=1", "DESTROY_PROXY=1", "SET_POSITIONS=2",
          "AUDIO_SAMPLE=7 VIDEO_SAMPLE=7 AUDIO_END_FLUSH=3 VIDEO_END_FLUSH=3 END_OF_STREAM=1",
          "frames: 7", "end-of-stream messages: 1"})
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
    // Header and payload bytes of all 21 packets reached the client: 12 samples, the
    // seek's two of 256 bytes, 7 without payload.
    EXPECT_NE(summary.find("av " + std::to_string(21 * 36 + 12 * 70000 + 2 * 256)),
              std::string::npos)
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
    // The lost PAUSE fails its step and the order of answers.
    for (const char* line :
         {"verdict=fail", "failed=2", "COLOR_KEY=ok", "PAUSE=fail", "RUN=skip", "AV data=skip",
          "ms=null", "window moves=skip", "answers in order=fail"})
        EXPECT_NE(std::find(report.begin(), report.end(), line), report.end())
            << line << "\n"
            << ::testing::PrintToString(report);
    EXPECT_NE(out.find("[ ok ] COLOR_KEY"), std::string::npos) << out;
    EXPECT_NE(out.find("[FAIL] PAUSE"), std::string::npos) << out;
    EXPECT_NE(out.find("the client closed the channel"), std::string::npos) << out;
    EXPECT_NE(out.find("[skip] RUN"), std::string::npos) << out;
    EXPECT_NE(out.find("record #6 PAUSE (session 0, 16 bytes, went alone, one write) was never "
                       "answered"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("verdict: FAIL (2 of"), std::string::npos) << out;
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
    ASSERT_GE(report.size(), 5u) << ::testing::PrintToString(report);
    EXPECT_EQ(report[0], "verdict=pass");
    EXPECT_EQ(report[1], "failed=0");
    EXPECT_EQ(report[2], "schema_version=2");
    EXPECT_EQ(report[3], "cause=None");
    EXPECT_EQ(report[4], "endpoint=" + dir_.path() + "/chan/MMRVDX");
    std::vector<std::string> steps(report.begin() + 5, report.end());
    // The CONNECT_SOCKET step carries the AV address and port.
    auto av = std::find_if(steps.begin(), steps.end(),
                           [](const std::string& l) { return l.rfind("av=", 0) == 0; });
    ASSERT_NE(av, steps.end()) << ::testing::PrintToString(steps);
    EXPECT_NE(av->find(":" + std::to_string(av_port_)), std::string::npos) << *av;
    EXPECT_EQ(*(av - 1), "CONNECT_SOCKET=ok");
    steps.erase(av);
    EXPECT_EQ(steps, TextSteps(out));
    EXPECT_EQ(steps.size(), 25u) << ::testing::PrintToString(steps);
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
    ASSERT_GE(report.size(), 6u) << out << ::testing::PrintToString(report);
    EXPECT_EQ(report[0], "verdict=fail");
    EXPECT_EQ(report[1], "failed=1");
    EXPECT_EQ(report[3].rfind("cause=INITIALIZE_PROXY: registration refused", 0), 0u) << report[3];
    EXPECT_EQ(report[5], "INITIALIZE_PROXY=fail");
    EXPECT_EQ(std::vector<std::string>(report.begin() + 5, report.end()), TextSteps(err));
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
        {{"--json="}, "--json needs a file name"},
        {{"--chunking", "halves"}, "--chunking needs none, split, join or random"},
        {{"--chunking=random", "--seed=-1"}, "--seed: '-1' is out of range"},
        {{"--video-subtype", "{not-a-guid}"}, "--video-subtype needs a GUID"},
        {{"--channel-tcp", "localhost"}, "--channel-tcp needs HOST:PORT"},
        {{"--channel-tcp=127.0.0.1:99999"}, "--channel-tcp needs HOST:PORT"},
        {{"--bogus=1"}, "unknown option '--bogus'"},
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

TEST_F(LinkCheckE2e, VersionHelpAndQuietFollowTheUsualConventions) {
    std::string out;
    EXPECT_EQ(RunLinkCheck({"--version"}, &out), 0);
    EXPECT_EQ(out.rfind("mmr-linkcheck ", 0), 0u) << out;
    EXPECT_NE(out.find("schema 2"), std::string::npos) << out;
    EXPECT_EQ(RunLinkCheck({"--help"}, &out), 0);
    EXPECT_NE(out.find("--chunking MODE"), std::string::npos) << out;
    // -q: the verdict alone on a pass.
    auto client = StartClient({});
    EXPECT_EQ(RunLinkCheck({"-q", "--av-count=2"}, &out), 0) << out;
    EXPECT_EQ(out.rfind("verdict: PASS", 0), 0u) << out;
    EXPECT_EQ(client->Wait(kRunMs), 0) << client->err();
}

// The fault the chunking exists for: a channel end that keeps one record per read. Every
// seeded run of random chunking joins at least two records in one write, so the relay loses
// one in every run, and the check names that record.
TEST_F(LinkCheckE2e, RandomChunkingFailsAClientThatTakesOneRecordPerRead) {
    const std::string relay_dir = dir_.path() + "/relay";
    ASSERT_EQ(::mkdir(relay_dir.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir_.path() + "/chan").c_str(), 0700), 0);
    for (int seed = 1; seed <= 10; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::filesystem::remove(dir_.path() + "/client.jsonl");
        auto client = StartClient({"--channel-dir", relay_dir}, relay_dir + "/MMRVDX");
        {
            NaiveRelay relay(dir_.path() + "/chan", relay_dir);
            ASSERT_TRUE(relay.Listening());
            std::string out;
            EXPECT_EQ(RunLinkCheck({"--chunking", "random", "--seed", std::to_string(seed),
                                    "--wait-scale", "0.05"},
                                   &out),
                      1)
                << out;
            const auto [index, id] = relay.FirstDropped();
            ASSERT_GT(index, 0) << "the relay dropped nothing\n" << out;
            const std::string named =
                "record #" + std::to_string(index) + " " + MmrCommandName(id) + " (session 0";
            EXPECT_NE(out.find("[FAIL] answers in order       " + named), std::string::npos)
                << named << "\n"
                << out;
            EXPECT_NE(out.find("was never answered"), std::string::npos) << out;
        }
        client->Signal(SIGTERM);
        client->Wait(kRunMs);
        std::filesystem::remove(relay_dir + "/MMRVDX");
    }
}

// A client that puts records together by their lengths passes every cut and join.
TEST_F(LinkCheckE2e, EveryChunkingPassesTheReferenceClient) {
    std::vector<std::vector<std::string>> runs = {{"--chunking", "split"}, {"--chunking=join"}};
    for (int seed = 1; seed <= 10; ++seed)
        runs.push_back({"--chunking", "random", "--seed", std::to_string(seed)});
    for (const auto& args : runs) {
        SCOPED_TRACE(::testing::PrintToString(args));
        std::filesystem::remove(dir_.path() + "/client.jsonl");
        auto client = StartClient({});
        std::string out;
        EXPECT_EQ(RunLinkCheck(args, &out), 0) << out;
        EXPECT_NE(out.find("records answered in order"), std::string::npos) << out;
        EXPECT_NE(out.find("verdict: PASS (25 steps)"), std::string::npos) << out;
        EXPECT_EQ(client->Wait(kRunMs), 0) << client->err();
    }
}

// A client that does not take a format refuses it, which it may: the step says so and the
// verdict stays a pass; offered a format it takes, the step is ok.
TEST_F(LinkCheckE2e, AFormatTheClientRefusesIsARefusalNotAFailure) {
    struct Case {
        std::vector<std::string> args;
        const char* line;
        const char* verdict;
    } cases[] = {
        {{}, "[ no ] VIDEO_FORMAT           offered WMV3,", "verdict: PASS (25 steps, 1 refused"},
        {{"--video-subtype", "MP4S"},
         "[ ok ] VIDEO_FORMAT           offered MP4S,",
         "verdict: PASS (25 steps)"},
    };
    for (const Case& c : cases) {
        auto client = StartClient({"--refuse-subtype", "WMV3"});
        std::string out;
        const std::string json = dir_.path() + "/report.json";
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--json", json});
        EXPECT_EQ(RunLinkCheck(args, &out), 0) << out;
        EXPECT_NE(out.find(c.line), std::string::npos) << c.line << "\n" << out;
        EXPECT_NE(out.find(c.verdict), std::string::npos) << out;
        const std::vector<std::string> report = ReadJsonReport(json);
        const bool refused =
            std::find(report.begin(), report.end(), "VIDEO_FORMAT=refused") != report.end();
        EXPECT_EQ(refused, c.args.empty()) << ::testing::PrintToString(report);
        EXPECT_EQ(client->Wait(kRunMs), 0) << client->err();
    }
}

// The channel end of a client that listens on TCP (a plug-in behind a bridge) is checked
// like a local one; its AV connection comes from the channel's peer.
TEST_F(LinkCheckE2e, ChecksAChannelEndThatListensOnTcp) {
    const int port = mmr::test::FreePort();
    ASSERT_GT(port, 0);
    const std::string where = "127.0.0.1:" + std::to_string(port);
    auto client = StartClient({"--channel-tcp", where});
    std::string out;
    EXPECT_EQ(RunLinkCheck({"--channel-tcp=" + where, "--chunking", "random"}, &out), 0) << out;
    EXPECT_NE(out.find("link check on tcp:" + where), std::string::npos) << out;
    EXPECT_NE(out.find("verdict: PASS"), std::string::npos) << out;
    client->Signal(SIGTERM);
    client->Wait(kRunMs);
}

}  // namespace
}  // namespace mmr::client::testing
