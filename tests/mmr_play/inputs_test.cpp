// What mmr-play refuses before it plays: bad arguments and inputs it cannot read, each with
// exit 2 and a message that names the cause.
#include <fstream>

#include "tests/mmr_play/play_fixture.h"

namespace mmr::test {
namespace {

// Runs mmr-play once per table row, with input files made afresh in the test's own directory, and
// checks the exit code and stderr. A row's arguments are completed with that directory at run
// time, since the table is built before any directory exists.
struct BadInput {
    const char* name;
    std::vector<std::string> args;  // "@" stands for the test's directory
    // Looked for as a substring of stderr, so a fragment of the message is enough.
    const char* cause;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in BadInput's namespace.
void PrintTo(const BadInput& b, std::ostream* os) {
    *os << b.name;
}

class BadInputTest : public PlayTest, public ::testing::WithParamInterface<BadInput> {};

TEST_P(BadInputTest, ExitsTwoNamingTheCause) {
    // Each temporary stream closes at the end of its statement, so the text is on disk before
    // mmr-play starts.
    std::ofstream(dir_.File("junk.avi")) << "this is not a clip, only words in a file\n";
    std::ofstream(dir_.File("empty.wmv"));
    // A copy, because GetParam() is const; "@/junk.avi" becomes the directory plus "/junk.avi",
    // and a bare "@" the directory itself.
    std::vector<std::string> args = GetParam().args;
    for (std::string& a : args)
        if (a.find('@') != std::string::npos)
            a.replace(a.find('@'), 1, dir_.path());
    const PlayRun r = Run(args, 30000);
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_NE(r.err.find(GetParam().cause), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("mmr-client pid"), std::string::npos) << "no client for a refused input";
}

// Names become test name suffixes: unique, with only letters, digits and underscores. The
// url_not_served row needs port 1 on loopback to have no listener.
INSTANTIATE_TEST_SUITE_P(
    Inputs, BadInputTest,
    ::testing::Values(BadInput{"missing_file", {"@/nothing-here.wmv"}, "no such file"},
                      BadInput{"not_media", {"@/junk.avi"}, "cannot be read as media"},
                      BadInput{"empty_file", {"@/empty.wmv"}, "the file is empty"},
                      BadInput{"directory", {"@"}, "is a directory"},
                      BadInput{"url_no_host", {"http:///clip.mpg"}, "no host"},
                      BadInput{"url_scheme", {"gopher://127.0.0.1/clip.mpg"}, "scheme 'gopher'"},
                      BadInput{"url_port", {"http://127.0.0.1:99999/clip.mpg"}, "bad port"},
                      BadInput{
                          "url_not_served", {"http://127.0.0.1:1/clip.wmv"}, "Connection refused"},
                      BadInput{"unknown_option", {"--faster"}, "unknown option --faster"},
                      BadInput{"two_inputs", {"a.wmv", "b.wmv"}, "one FILE or URL only"},
                      BadInput{"bad_number", {"--sheet-frames", "many"}, "not a number"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mmr::test
