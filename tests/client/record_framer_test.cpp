// The record framer: whatever the chunking (one byte at a time, random cuts, records joined
// in one chunk), it gives the records and the refusals that whole records give.
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "client/record_framer.h"
#include "netserver/records.h"

namespace mmr::client {
namespace {

// Feeds the same byte stream to a RecordFramer whole and then cut in many ways, and expects equal
// Outcomes. Record and Join build the streams; Feed pushes one through a fresh framer, collects
// what the handler receives and ends with Finish unless a Push returned false. Further tests cover
// a handler that stops and a payload too large for memory, which runs in a child process that
// reports by its exit code.
struct Outcome {
    std::vector<std::string> records;  // "id/session/payload bytes"
    // Taken from Push's fatal flag, so a handler that merely stops leaves it false.
    bool refused = false;
    std::string error;
    // Compares the error text too, so a cut that changed only the wording of a message would fail.
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    for (const std::string& r : o.records)
        os << r << " ";
    return os << (o.refused ? "refused: " : "") << o.error;
}

// Feeds `stream` cut at `cuts` (offsets, ascending); the handler stops at `stop_after`.
Outcome Feed(const std::vector<uint8_t>& stream, const std::vector<size_t>& cuts,
             size_t stop_after = SIZE_MAX) {
    Outcome out;
    RecordFramer framer;
    auto on_record = [&](const MmrCommandHeader& h, std::span<const uint8_t> p) {
        out.records.push_back(std::to_string(h.commandId) + "/" + std::to_string(h.sessionId) +
                              "/" + std::string(p.begin(), p.end()));
        return out.records.size() < stop_after;
    };
    size_t at = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(stream.size());
    for (size_t end : ends) {
        bool fatal = false;
        // Push returns false for a stopping handler as well as for a refusal; only `fatal` tells
        // them apart. Finish is skipped in both cases.
        if (!framer.Push(std::span(stream).subspan(at, end - at), on_record, &out.error, &fatal)) {
            out.refused = fatal;
            return out;
        }
        at = end;
    }
    // Reached only when every chunk was accepted. An incomplete last record shows up as error
    // text, while `refused` stays false.
    framer.Finish(&out.error);
    return out;
}

std::vector<uint8_t> Record(int32_t id, int32_t session, const std::string& payload,
                            int32_t reserved = 0) {
    std::vector<uint8_t> r;
    // Four 32-bit words, low byte first, make the 16-byte header: id, reserved, session, payload
    // length. The length therefore sits at offset 12, and 58 is written as 3A 00 00 00.
    for (int32_t f : {id, reserved, session, static_cast<int32_t>(payload.size())}) {
        for (int b = 0; b < 4; ++b)
            r.push_back(static_cast<uint8_t>(static_cast<uint32_t>(f) >> (8 * b)));
    }
    r.insert(r.end(), payload.begin(), payload.end());
    return r;
}

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(ClientRecordFramer, AnyChunkingGivesWhatWholeRecordsGive) {
    const std::string url(58, 'u');
    std::vector<uint8_t> cutPayload = Join({Record(STOP, 1, ""), Record(OPEN_URL, 2, url)});
    // Leaves 53 of the 58 URL bytes, the two numbers the error text below must name.
    cutPayload.resize(cutPayload.size() - 5);
    std::vector<uint8_t> absurd = Join({Record(STOP, 1, ""), Record(OPEN_URL, 1, "")});
    // The STOP record takes bytes 0 to 15, so the second header starts at 16 and its length word
    // at 28.
    for (size_t i = 28; i < 32; ++i)
        absurd[i] = 0xFF;  // OPEN_URL's payload length: -1
    const struct {
        const char* name;
        std::vector<uint8_t> stream;
    } cases[] = {
        {"records", Join({Record(RUN, 3, std::string(8, '\1')), Record(STOP, 3, ""),
                          Record(OPEN_URL, 4, url), Record(COLOR_KEY, 0, std::string(12, 'k'))})},
        {"cut in a header", Join({Record(STOP, 1, ""), std::vector<uint8_t>(9, 0)})},
        {"cut in a payload", cutPayload},
        {"refused header",
         Join({Record(PAUSE, 1, ""), Record(RUN, 2, std::string(8, 0), 7), Record(STOP, 2, "")})},
        {"absurd length", absurd},
    };
    std::mt19937 rng(25);
    for (const auto& c : cases) {
        const std::vector<uint8_t>& stream = c.stream;
        const Outcome whole = Feed(stream, {});
        std::vector<size_t> bytewise;
        for (size_t i = 1; i < stream.size(); ++i)
            bytewise.push_back(i);
        EXPECT_EQ(Feed(stream, bytewise), whole) << c.name << ", one byte at a time";
        for (int run = 0; run < 20; ++run) {
            std::vector<size_t> cuts;
            for (size_t at = 0;;) {
                // Steps of 1 to 40 bytes give chunks that can end inside a 16-byte header as well
                // as chunks that can hold a whole record and part of the next; no chunk is empty.
                at += 1 + rng() % 40;
                if (at >= stream.size())
                    break;
                cuts.push_back(at);
            }
            EXPECT_EQ(Feed(stream, cuts), whole) << c.name << ", random cuts, run " << run;
        }
    }
    // What the whole records give, named.
    const Outcome all = Feed(cases[0].stream, {});
    ASSERT_EQ(all.records.size(), 4u);
    EXPECT_EQ(all.records[2], "13/4/" + url);
    EXPECT_EQ(all.error, "");

    EXPECT_EQ(Feed(cases[1].stream, {}).error,
              "connection ended after 9 of 16 command header bytes");
    EXPECT_EQ(Feed(cutPayload, {}).error,
              "OPEN_URL announced 58 payload bytes, 53 came before the connection ended");
    const Outcome refused = Feed(cases[3].stream, {});
    EXPECT_TRUE(refused.refused);
    // PAUSE was handed over before the bad header came; the STOP behind it never is.
    EXPECT_EQ(refused.records.size(), 1u);
    EXPECT_NE(refused.error.find("reserved word 7"), std::string::npos) << refused.error;
    EXPECT_TRUE(Feed(absurd, {}).refused);
}

TEST(ClientRecordFramer, AHandlerThatStopsEndsTheFramingForGood) {
    const std::vector<uint8_t> two = Join({Record(STOP, 1, ""), Record(STOP, 2, "")});
    // The cuts fall inside the first header and 4 bytes into the second record. The second chunk
    // completes the first record, the handler returns false, and Feed leaves without pushing the
    // rest.
    const Outcome o = Feed(two, {3, 20}, 1);
    EXPECT_EQ(o.records.size(), 1u);
    EXPECT_FALSE(o.refused);
    RecordFramer framer;
    std::string error;
    bool fatal = false;
    auto stop = [](const MmrCommandHeader&, std::span<const uint8_t>) { return false; };
    EXPECT_FALSE(framer.Push(two, stop, &error, &fatal));
    EXPECT_FALSE(framer.Push(two, stop, &error, &fatal));  // stays stopped
    EXPECT_TRUE(framer.Finish(&error));
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A payload the process has no memory for is refused with a cause, not a crash: in a fresh
// copy of this program whose address space leaves no room for 16 MiB.
TEST(ClientRecordFramer, APayloadWithoutMemoryIsRefusedWithACause) {
    if (kSanitized)
        GTEST_SKIP() << "the sanitizers' shadow memory does not run under an address-space limit";
    // The same test body runs in parent and child; this variable, set only after the fork, selects
    // the child's part.
    if (std::getenv("MMR_FRAMER_NO_MEMORY") != nullptr) {
        // The child: large blocks from fresh mappings, and room for little more.
        ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
        long pages = 0;
        if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%ld", &pages) != 1)
                pages = 0;
            std::fclose(f);
        }
        // RLIMIT_AS covers the whole address space, so the room is the present size plus 4 MiB:
        // enough for small allocations, too little for a 16 MiB block.
        const rlim_t room = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (4u << 20);
        const rlimit limit{room, room};
        if (pages == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0)
            ::_exit(3);
        RecordFramer framer;
        std::vector<uint8_t> big = Record(OPEN_URL, 1, "");
        const int32_t length = 16 * 1024 * 1024;
        // Only the header announces 16 MiB; no payload byte follows, so the refusal has to come
        // from the announced length alone.
        std::memcpy(&big[12], &length, 4);
        std::string error;
        bool fatal = false;
        const bool ok = framer.Push(
            big, [](const MmrCommandHeader&, std::span<const uint8_t>) { return true; }, &error,
            &fatal);
        ::_exit(ok ? 1 : fatal && error.find("no memory") != std::string::npos ? 0 : 2);
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("MMR_FRAMER_NO_MEMORY", "1", 1);
        ::execl("/proc/self/exe", "mmr_client_tests",
                "--gtest_filter=ClientRecordFramer.APayloadWithoutMemoryIsRefusedWithACause",
                static_cast<char*>(nullptr));
        ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A crash in the child ends it by signal, and WEXITSTATUS means something only after a normal
    // exit.
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the payload was taken on; 2: refused without the "
                                         "cause; 3: no limit could be set; 4: no exec";
}

}  // namespace
}  // namespace mmr::client
