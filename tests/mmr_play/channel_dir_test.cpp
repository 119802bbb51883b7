// mmr-play --channel-dir against an mmr-client the test starts on a channel directory of its
// own, behaving and misbehaving; and the verdict's rules on records no client sends.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "netserver/records.h"
#include "tests/mmr_play/play_fixture.h"
#include "tools/mmr-play/channel_tap.h"

namespace mmr::test {
namespace {

using mmr::client::testing::Subprocess;
using mmr::play::JudgeTap;
using mmr::play::TapEvent;

// Runs mmr-play against a client that the test itself starts and keeps. StartClient must come
// before Run, because it makes the directory that --channel-dir names and returns only once the
// client has logged that it listens or 10 s have passed.
class ChannelDirPlayTest : public PlayTest {
protected:
    // Starts mmr-client listening on the test's channel directory; its channel directory.
    std::string StartClient(std::vector<std::string> policy) {
        const std::string chan = dir_.File("client-chan");
        ::mkdir(chan.c_str(), 0700);
        std::vector<std::string> args = {"--channel-dir", chan, "--log", ClientLog()};
        args.insert(args.end(), policy.begin(), policy.end());
        // The test's own policy options follow the fixed ones. A started process does not listen
        // yet, so the loop below polls its log every 10 ms. A log that does not exist yet reads as
        // empty text and simply counts as not listening.
        client_ = std::make_unique<Subprocess>(MMR_PLAY_CLIENT_PROGRAM, args, Env());
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (ReadText(ClientLog()).find("\"listening\"") == std::string::npos &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return chan;
    }
    std::string ClientLog() const { return dir_.File("client.jsonl"); }
    // Lines of the client's log with `part` and without `but`.
    size_t ClientLines(const std::string& part, const std::string& but) const {
        // The log is read afresh on each call, so the count is of what the client had written by
        // then. A line counts once however often it holds `part`.
        std::istringstream in(ReadText(ClientLog()));
        size_t n = 0;
        for (std::string line; std::getline(in, line);)
            n += line.find(part) != std::string::npos && line.find(but) == std::string::npos;
        return n;
    }
    static size_t Count(const std::string& text, const std::string& part) {
        size_t n = 0;
        // The search resumes one character after each hit, so overlapping hits count too: "aa" is
        // found twice in "aaa".
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    }

    // Held by the fixture so that one client outlasts several Runs in a test. As a member of the
    // derived class it is destroyed before dir_, which holds its channel and log.
    std::unique_ptr<Subprocess> client_;
};

TEST_F(ChannelDirPlayTest, ABehavingClientGetsAPassAndEveryCommandItAnsweredIsShown) {
    const std::string chan = StartClient({});
    const PlayRun r = Run({"--quiet", "--timeout", "30", "--channel-dir", chan});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("verdict: PASS"), std::string::npos) << r.out;
    // What the server saw is what the client logged: one answered line per result it wrote,
    // and its one message 16. The server may close the channel before the last answers
    // come in (DESTROY_PROXY's, and on a slow machine those to the STOP and BEGINFLUSH commands
    // a graph's Stop and release send without waiting just before it); every answer it waited for
    // is shown (below).
    size_t answered = 0;
    std::istringstream out(r.out);
    for (std::string line; std::getline(out, line);)
        answered += line.find("-> status 0") != std::string::npos &&
                    line.find("DESTROY_PROXY") == std::string::npos;
    const size_t written = ClientLines("\"rec\":\"result\"", "\"name\":\"DESTROY_PROXY\"");
    EXPECT_LE(answered, written) << r.out;
    EXPECT_GE(answered + 4, written) << r.out;  // STOP, BEGINFLUSH, STOP, STOP
    EXPECT_GT(Count(r.out, "-> status 0"), 5u) << r.out;
    EXPECT_EQ(Count(r.out, "message 16 (end of stream)"), 1u) << r.out;
    EXPECT_EQ(r.out.find("never answered"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("av: "), std::string::npos);
    EXPECT_EQ(r.out.find("av: 0 packets"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("AV connection made"), std::string::npos) << r.out;
    // The client still serves the next player: a channel relayed and closed leaves it whole.
    const PlayRun again = Run({"--quiet", "--timeout", "30", "--channel-dir", chan});
    EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
}

// One way for the client to go wrong. The name becomes part of the test's name, so it must be
// unique and hold only letters, digits and underscores.
struct Misbehaviour {
    const char* name;
    std::vector<std::string> policy;
    const char* cause;  // in the verdict line
};

class ChannelDirMisbehaviourTest : public ChannelDirPlayTest,
                                   public ::testing::WithParamInterface<Misbehaviour> {};

TEST_P(ChannelDirMisbehaviourTest, TheVerdictIsFailWithTheCauseNamedAndNoWaitRunsLong) {
    const std::string chan = StartClient(GetParam().policy);
    const auto start = std::chrono::steady_clock::now();
    // mmr-play gets 2 s per wait, while the process as a whole gets 60 s. A run that is merely too
    // slow can therefore end and be measured against the 20 s limit below.
    const PlayRun r = Run({"--quiet", "--timeout", "2", "--channel-dir", chan}, 60000);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    const size_t verdict = r.out.find("verdict: FAIL (");
    ASSERT_NE(verdict, std::string::npos) << r.out;
    // The search starts at the verdict, so the same words earlier in the output do not count as
    // naming the cause.
    EXPECT_NE(r.out.find(GetParam().cause, verdict), std::string::npos) << r.out;
    EXPECT_LT(took, 20.0);
}

// The "within 2 s" in the last cause comes from the --timeout 2 that the test passes, so the two
// must change together.
INSTANTIATE_TEST_SUITE_P(
    Policies, ChannelDirMisbehaviourTest,
    ::testing::Values(
        Misbehaviour{"RefusesRegistration",
                     {"--refuse", "INITIALIZE_PROXY"},
                     "INITIALIZE_PROXY refused with status 1"},
        Misbehaviour{
            "DropsTheChannelAsPlayStarts", {"--drop-on", "RUN"}, "the client closed the channel"},
        // The server's wait for this answer has no end of its own: the relay ends it.
        Misbehaviour{"NeverSaysTheStreamWasPlayed", {"--no-end-of-stream"}, "no message 16"},
        Misbehaviour{"NeverAnswersTheVideoFormat",
                     {"--never-answer", "VIDEO_FORMAT"},
                     "VIDEO_FORMAT not answered within 2 s"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChannelDirPlayTest, NoClientListeningIsNamed) {
    // The directory exists but nobody serves it, so the failure is about the missing client and
    // not about a missing path.
    const std::string chan = dir_.File("empty-chan");
    ::mkdir(chan.c_str(), 0700);
    const PlayRun r = Run({"--quiet", "--timeout", "10", "--channel-dir", chan});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("verdict: FAIL (no client listens on " + chan + "/MMRVDX"),
              std::string::npos)
        << r.out;
}

// The rules on records the reference client never sends.
TEST(TapVerdictTest, AnswersThatDoNotMatchTheirCommandAreFaults) {
    // Builds an event without a time; t_s is filled in afterwards from the table of times.
    // Connection 1 is the default, so only the case about another channel names one.
    auto ev = [](TapEvent::Kind k, int32_t id, int32_t session, int connection = 1) {
        TapEvent e;
        e.kind = k;
        e.id = id;
        e.session = session;
        e.connection = connection;
        return e;
    };
    using K = TapEvent::Kind;
    MmrSessionFigures figures{};
    figures.avPackets = 10;
    // The cases below change this list by position: 2 is the RUN command, 3 its answer, 4 message
    // 16 and 6 the close. An event added or moved here shifts them all.
    std::vector<TapEvent> good = {ev(K::kCommand, INITIALIZE_PROXY, 0),
                                  ev(K::kAnswer, INITIALIZE_PROXY, 0),
                                  ev(K::kCommand, RUN, 3),
                                  ev(K::kAnswer, RUN, 3),
                                  ev(K::kMessage16, 16, 3),
                                  ev(K::kCommand, DESTROY_PROXY, 3),
                                  ev(K::kServerClosed, 0, 0)};
    // The server waits seconds for an answer; it may close the channel at once after a
    // last command it did not wait for.
    const double times[] = {0, 0, 1, 1, 5, 10, 10.01};
    // DESTROY_PROXY goes out at 10 s and the close follows 0.01 s later, so its missing answer is
    // forgiven. RUN goes out at 1 s, so without its answer it stands open for 9 s until the close.
    for (size_t i = 0; i < good.size(); ++i)
        good[i].t_s = times[i];
    // The unchanged list has to pass first. Each case below differs from it by one event, so a
    // failure there can be put down to that event.
    ASSERT_TRUE(JudgeTap(good, &figures, true).passed) << JudgeTap(good, &figures, true).cause;

    struct Case {
        const char* name;
        std::vector<TapEvent> events;
        const char* cause;
    };
    std::vector<Case> cases;
    // Puts `e` in place of the event at `at` in a copy of the good list. It takes over the old
    // event's time, so the times still rise and only the content is wrong.
    auto with = [&](const char* name, size_t at, TapEvent e, const char* cause) {
        Case c{name, good, cause};
        e.t_s = c.events[at].t_s;
        c.events[at] = e;
        cases.push_back(c);
    };
    with("answer carries another session", 3, ev(K::kAnswer, RUN, 4), "carried session 4");
    with("answer to a command not sent", 3, ev(K::kAnswer, PAUSE, 3), "PAUSE (session 3) to no");
    with("answer on another channel", 3, ev(K::kAnswer, RUN, 3, 2), "to no command sent");
    // This replaces the RUN command itself, so RUN's answer at position 3 is left without a
    // command as well. The expected cause is the earlier of the two faults.
    with("message 16 before RUN", 2, ev(K::kMessage16, 16, 3), "message 16 came before RUN");
    with("client closes first", 6, ev(K::kClientClosed, 0, 0), "the client closed the channel");
    Case silent{"no message 16", good, "no message 16"};
    // Position 4 is message 16; the close by the server still ends the list.
    silent.events.erase(silent.events.begin() + 4);
    cases.push_back(silent);
    Case unanswered{"command never answered", good, "RUN (session 3) was never answered"};
    unanswered.events.erase(unanswered.events.begin() + 3);
    cases.push_back(unanswered);
    for (const Case& c : cases) {
        const mmr::play::TapVerdict v = JudgeTap(c.events, &figures, true);
        EXPECT_FALSE(v.passed) << c.name;
        EXPECT_NE(v.cause.find(c.cause), std::string::npos) << c.name << ": " << v.cause;
    }
    // The third argument decides whether AV packets are required: with zero packets the same good
    // events fail when it is true and pass when it is false.
    MmrSessionFigures none{};
    EXPECT_NE(JudgeTap(good, &none, true).cause.find("no AV packet"), std::string::npos);
    EXPECT_TRUE(JudgeTap(good, &none, false).passed);  // a URL the client plays itself
}

}  // namespace
}  // namespace mmr::test
