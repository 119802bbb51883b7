// Reading the client's log while it grows: each whole line once, a line being written only
// once it ends, a log that is not there yet or is written anew from its start.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.h"
#include "tools/mmr-play/client_log.h"

namespace mmr::play {
namespace {

class LogTailTest : public ::testing::Test {
protected:
    std::vector<std::string> Poll() {
        std::vector<std::string> got;
        tail_.Poll([&](const LogLine& l) { got.push_back(l.Str("rec")); });
        return got;
    }
    void Append(const std::string& text) { std::ofstream(path_, std::ios::app) << text; }
    void Rewrite(const std::string& text) { std::ofstream(path_, std::ios::trunc) << text; }

    mmr::test::TempDir dir_;
    const std::string path_ = dir_.path() + "/client.jsonl";
    LogTail tail_{path_};
    using Recs = std::vector<std::string>;
};

TEST_F(LogTailTest, EachWholeLineComesOnceAndALineBeingWrittenWaitsForItsEnd) {
    EXPECT_EQ(Poll(), Recs{}) << "no log yet";
    Append("{\"rec\":\"a\"}\n{\"rec\":\"b\"}\n{\"rec\":");
    EXPECT_EQ(Poll(), (Recs{"a", "b"}));
    EXPECT_EQ(Poll(), Recs{}) << "nothing new";
    Append("\"c\"}\nnot json\n{\"rec\":\"d\"}\n");
    EXPECT_EQ(Poll(), (Recs{"c", "d"})) << "the line's end joins its start; junk is skipped";
}

TEST_F(LogTailTest, ALogWrittenAnewIsReadFromItsStart) {
    Append("{\"rec\":\"old1\"}\n{\"rec\":\"old2\"}\n");
    EXPECT_EQ(Poll(), (Recs{"old1", "old2"}));
    // A writer that opens the file for writing again (fopen "w"): the old offset lies past
    // its end, and reading on from there would never see the new lines.
    Rewrite("{\"rec\":\"new\"}\n");
    EXPECT_EQ(Poll(), Recs{"new"});
}

TEST(LogTailSkipTest, RecordsToSkipAreNotHandedOnAndTheOthersAre) {
    mmr::test::TempDir dir;
    const std::string path = dir.path() + "/client.jsonl";
    std::ofstream(path)
        << "{\"t_ms\":1,\"rec\":\"av_payload\",\"bytes\":\"00\"}\n"
        << "{\"t_ms\":2,\"cause\":\"\\\"rec\\\":\\\"av_payload\\\"\",\"rec\":\"av\"}\n"
        << "{\"t_ms\":3,\"dir\":\"in\",\"rec\":\"av_payloads\"}\n"
        << "{\"t_ms\":4}\n";
    LogTail tail(path, {"av_payload"});
    std::vector<double> got;
    tail.Poll([&](const LogLine& l) { got.push_back(l.Num("t_ms")); });
    // A skipped name quoted inside a text, a longer name and a line without one stay.
    EXPECT_EQ(got, (std::vector<double>{2, 3, 4}));
}

TEST(ClientLogReaderTest, TheTallyFollowsTheLogAcrossPolls) {
    mmr::test::TempDir dir;
    const std::string path = dir.path() + "/client.jsonl";
    ClientLogReader log(path);
    std::ofstream out(path);
    out << "{\"t_ms\":1,\"rec\":\"event\",\"event\":\"channel_open\"}\n" << std::flush;
    log.Poll();
    EXPECT_EQ(log.tally().channels_closed, 0u);
    out << "{\"t_ms\":2,\"rec\":\"message\",\"id\":16}\n"
        << "{\"t_ms\":3,\"rec\":\"event\",\"event\":\"channel_closed\"}\n"
        << std::flush;
    log.Poll();
    EXPECT_EQ(log.tally().messages16, 1u);
    EXPECT_EQ(log.tally().channels_closed, 1u);
    EXPECT_EQ(log.tally().events, (std::vector<std::string>{"channel_open", "channel_closed"}));
}

TEST(ClientLogReaderTest, NewsIsAnEventOrAMessageOrMoreLogThanMayWaitUnparsed) {
    mmr::test::TempDir dir;
    const std::string path = dir.path() + "/client.jsonl";
    ClientLogReader log(path);
    std::ofstream out(path);
    const std::string av = "{\"t_ms\":1,\"rec\":\"av\",\"name\":\"VIDEO_SAMPLE\",\"length\":9}\n";
    out << av << av << std::flush;
    EXPECT_FALSE(log.NewsWaiting()) << "AV packets change nothing the play loop looks at";
    out << "{\"t_ms\":2,\"rec\":\"event\",\"event\":\"channel_closed\"}\n" << std::flush;
    EXPECT_TRUE(log.NewsWaiting());
    EXPECT_EQ(log.tally().channels_closed, 0u) << "told without parsing";
    log.Poll();
    EXPECT_EQ(log.tally().channels_closed, 1u);
    EXPECT_EQ(log.tally().video_samples, 2u) << "the lines looked at first are still taken";
    EXPECT_FALSE(log.NewsWaiting());
    out << "{\"t_ms\":3,\"rec\":\"message\",\"id\":16}\n" << std::flush;
    EXPECT_TRUE(log.NewsWaiting());
    log.Poll();
    // A long play's packets are parsed as they pile up, not all at its end.
    for (size_t n = 0; n <= ClientLogReader::kMaxUnparsed / av.size(); ++n)
        out << av;
    out << std::flush;
    EXPECT_TRUE(log.NewsWaiting());
}

}  // namespace
}  // namespace mmr::play
