/*
 * Runs the client as a child process beside filter graphs in the test process and learns what the
 * client did from its log of one JSON object per line. SetUp writes a registry file with a free
 * port and makes the channel directory; both processes are pointed at the same two paths.
 * StartClient returns once the client logs that it listens, and the log queries then read the file
 * afresh on every call. TearDown lets the held session go, ends the client and, after a failure,
 * adds its output to the test report.
 */
#include "tests/renderer_e2e/e2e_fixture.h"

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "client/payload_checksum.h"
#include "platform/baseclasses/streams.h"
#include "platform/com/activation.h"
#include "platform/os/host/file_registry.h"
#include "renderer/renderer_guids.h"
#include "tests/support/free_port.h"
#include "tests/support/module_under_test.h"

namespace mmr::test {
namespace {

const std::string kClient = MMR_CLIENT_PROGRAM;

// The value of a JSON string or number starting at `at` (after the colon); advances `at`.
bool ReadValue(const std::string& line, size_t* at, std::string* text, int64_t* num, bool* isNum) {
    size_t i = *at;
    if (i >= line.size())
        return false;
    if (line[i] == '"') {
        std::string out;
        // A backslash is dropped and the character after it is kept as it is, so an escaped quote
        // does not end the string, and \n becomes the letter n rather than a newline.
        for (++i; i < line.size() && line[i] != '"'; ++i) {
            if (line[i] == '\\' && i + 1 < line.size())
                ++i;
            out.push_back(line[i]);
        }
        *text = out;
        *isNum = false;
        *at = i + 1;
        return true;
    }
    if (line[i] == '{' || line[i] == '[') {  // nested: skip to its end
        int depth = 0;
        // Both kinds of bracket share one depth count: [{"a":1}] goes 1, 2, 1, 0 and ends there.
        // The key is still recorded, with an empty text.
        for (; i < line.size(); ++i) {
            if (line[i] == '{' || line[i] == '[')
                ++depth;
            else if ((line[i] == '}' || line[i] == ']') && --depth == 0)
                break;
        }
        *isNum = false;
        text->clear();
        *at = i + 1;
        return true;
    }
    // A bare value runs to the next comma or closing brace. It counts as a number if it starts
    // with a digit or a minus sign, and strtoll keeps the whole part only, so 1.5 becomes 1. Words
    // such as true are stored as text.
    size_t end = i;
    while (end < line.size() && line[end] != ',' && line[end] != '}')
        ++end;
    const std::string raw = line.substr(i, end - i);
    *isNum = !raw.empty() && (std::isdigit(static_cast<unsigned char>(raw[0])) || raw[0] == '-');
    *num = *isNum ? std::strtoll(raw.c_str(), nullptr, 10) : 0;
    *text = raw;
    *at = end;
    return true;
}

}  // namespace

// Numbers are stored apart from texts, so asking for a numeric key here gives an empty string, the
// same as a missing key.
std::string LogRecord::Str(const std::string& key) const {
    auto it = text.find(key);
    return it == text.end() ? "" : it->second;
}

// A missing key reads as 0, so a caller that must tell it from a logged 0 has to look in num
// itself.
int64_t LogRecord::Int(const std::string& key) const {
    auto it = num.find(key);
    return it == num.end() ? 0 : it->second;
}

// An empty name matches records of that kind whatever their name.
bool LogRecord::Is(const std::string& rec, const std::string& name) const {
    return Str("rec") == rec && (name.empty() || Str("name") == name);
}

// Reads flat objects written without spaces after the colon. In {"rec":"av","n":5} the first key
// lies between the quotes at 1 and 5, its value starts at 7, and the search for the next key goes
// on at 12, past the comma. If a line stops making sense, the pairs read up to there are kept as a
// record.
std::vector<LogRecord> ParseLog(const std::string& all) {
    std::vector<LogRecord> out;
    std::istringstream in(all);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line.back() != '}')
            continue;  // a line still being written
        LogRecord r;
        size_t at = 1;
        while (at < line.size()) {
            size_t q = line.find('"', at);
            if (q == std::string::npos)
                break;
            size_t e = line.find('"', q + 1);
            if (e == std::string::npos || e + 1 >= line.size() || line[e + 1] != ':')
                break;
            const std::string key = line.substr(q + 1, e - q - 1);
            at = e + 2;
            std::string text;
            int64_t num = 0;
            bool isNum = false;
            if (!ReadValue(line, &at, &text, &num, &isNum))
                break;
            if (isNum)
                r.num[key] = num;
            else
                r.text[key] = text;
            ++at;  // the comma
        }
        out.push_back(std::move(r));
    }
    return out;
}

uint64_t PayloadChecksum(const uint8_t* data, size_t size) {
    mmr::client::PayloadChecksum c;
    c.Add(data, size);
    return c.Value();
}

void RendererE2e::SetUp() {
    av_port_ = FreePort();
    ASSERT_GT(av_port_, 0);
    // Open to the owner only, because a channel directory that others can write to is refused.
    ASSERT_EQ(::mkdir((dir_.path() + "/chan").c_str(), 0700), 0);
    const std::string registry = dir_.File("registry.reg");
    char dword[16];
    // A dword in a registry file is written as eight hexadecimal digits: port 9427 becomes
    // 000024d3.
    std::snprintf(dword, sizeof dword, "%08x", static_cast<unsigned>(av_port_));
    std::ofstream(registry) << "Windows Registry Editor Version 5.00\r\n\r\n"
                            << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\tavi\\multimedia support\\port]\r\n"
                            << "\"portnumber\"=dword:" << dword << "\r\n";
    setenv("MMR_REGISTRY", registry.c_str(), 1);
    setenv("MMR_CHANNEL_DIR", (dir_.path() + "/chan").c_str(), 1);
    registry_ = mmr::os::MakeFileRegistry(registry);
    // The fixture owns the registry and installs only a plain pointer to it, so TearDown must put
    // the previous one back before registry_ is destroyed.
    previous_registry_ = mmr::os::SetRegistry(registry_.get());
    RegisterModuleForTesting();
}

void RendererE2e::TearDown() {
    // Let go before the wait below, which gives a client started with --once up to 30 seconds to
    // end by itself.
    ReleaseHeldSession();
    if (client_ && once_)
        client_->Wait(30000);
    if (client_ && HasFailure()) {
        // The client is stopped before its log is read, so that the lines reported are its last
        // ones.
        client_->Signal(SIGTERM);
        client_->Wait(5000);
        // MMR_KEEP_CLIENT_LOG names a file that receives the whole log, since the original goes
        // away with the temporary directory.
        if (const char* keep = getenv("MMR_KEEP_CLIENT_LOG"))
            std::filesystem::copy_file(dir_.File("client.jsonl"), keep,
                                       std::filesystem::copy_options::overwrite_existing);
        std::ifstream in(dir_.File("client.jsonl"));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        std::string tail;
        // Starts 15 lines before the end: 40 lines start at index 25. Testing the size first keeps
        // the unsigned subtraction from wrapping when there are fewer.
        for (size_t i = lines.size() > 15 ? lines.size() - 15 : 0; i < lines.size(); ++i)
            tail += lines[i] + "\n";
        ADD_FAILURE() << "client stderr:\n" << client_->err() << "\nlast log lines:\n" << tail;
    }
    client_.reset();
    mmr::os::SetRegistry(previous_registry_);
}

void RendererE2e::StartClient(std::vector<std::string> args, bool once) {
    // A client killed earlier leaves its endpoint behind; the new one must not be mistaken
    // for it.
    ::unlink((dir_.path() + "/chan/MMRVDX").c_str());
    ::unlink(dir_.File("client.jsonl").c_str());  // the earlier client's log says nothing now
    // Inserted in front of the test's own arguments; --once, if asked for, then goes before these.
    args.insert(args.begin(), {"--log", dir_.File("client.jsonl")});
    if (once)
        args.insert(args.begin(), "--once");
    once_ = once;
    client_ = std::make_unique<mmr::client::testing::Subprocess>(
        kClient, args,
        std::vector<std::pair<std::string, std::string>>{
            {"MMR_CHANNEL_DIR", dir_.path() + "/chan"},
            {"MMR_REGISTRY", dir_.File("registry.reg")}});
    ASSERT_TRUE(client_->Started());
    // Its "listening" record says it takes connections (and names a start that failed).
    ASSERT_TRUE(WaitForLog(
        [](const std::vector<LogRecord>& log) {
            for (const LogRecord& r : log)
                if (r.Is("event") && r.Str("event") == "listening")
                    return true;
            return false;
        },
        20000))
        << "the client does not listen: " << client_->err();
}

int RendererE2e::WaitClient(int ms) {
    int rc = client_->Wait(ms);
    return rc;
}

// A non-zero exit is both recorded as a test failure and returned, so the caller can stop early.
bool RendererE2e::FinishClient() {
    const int rc = client_->Wait(30000);
    if (rc != 0)
        ADD_FAILURE() << "client exit " << rc << ": " << client_->err();
    return rc == 0;
}

std::vector<LogRecord> RendererE2e::Log() const {
    // If the client has not created the file yet, the text is empty and so is the list of records.
    std::ifstream in(dir_.File("client.jsonl"));
    std::stringstream ss;
    ss << in.rdbuf();
    return ParseLog(ss.str());
}

std::vector<LogRecord> RendererE2e::Commands(const std::string& name) const {
    std::vector<LogRecord> out;
    for (LogRecord& r : Log()) {
        if (r.Is("command", name))
            out.push_back(std::move(r));
    }
    return out;
}

std::vector<LogRecord> RendererE2e::Packets(const std::string& name) const {
    std::vector<LogRecord> out;
    for (LogRecord& r : Log()) {
        if (r.Is("av", name))
            out.push_back(std::move(r));
    }
    return out;
}

bool RendererE2e::WaitForLog(const std::function<bool(const std::vector<LogRecord>&)>& pred,
                             int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The condition is tested before the clock, so it is checked at least once even with a wait of
    // zero.
    for (;;) {
        if (pred(Log()))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

ComPtr<IGraphBuilder> RendererE2e::MakeGraph() {
    ComPtr<IGraphBuilder> graph;
    EXPECT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                               graph.OutVoid()),
              S_OK);
    return graph;
}

ComPtr<IBaseFilter> RendererE2e::AddSource(IGraphBuilder* graph,
                                           const mmr::host::TestSourceConfig& config,
                                           const char16_t* name) {
    ComPtr<IBaseFilter> source;
    // EXPECT is used because ASSERT cannot leave a function that returns a value. A failed
    // creation therefore comes back as a null pointer.
    EXPECT_EQ(mmr::host::CreateTestSource(config, source.Out()), S_OK);
    if (source) {
        EXPECT_EQ(graph->AddFilter(source.Get(), name), S_OK);
    }
    return source;
}

// Puts a renderer into a graph of its own and keeps both in members, so they outlive any graph the
// test builds and drops, until ReleaseHeldSession or TearDown.
void RendererE2e::HoldSession() {
    held_graph_ = MakeGraph();
    ASSERT_EQ(CoCreateInstance(CLSID_TaviMMRFilter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               held_filter_.OutVoid()),
              S_OK);
    ASSERT_EQ(held_graph_->AddFilter(held_filter_.Get(), u"held"), S_OK);
}

void RendererE2e::ReleaseHeldSession() {
    held_filter_.Reset();
    held_graph_.Reset();
}

// Returns -1 when the filters cannot be listed, which keeps that apart from an empty graph.
int RendererE2e::FilterCount(IGraphBuilder* graph) {
    ComPtr<IEnumFilters> filters;
    if (FAILED(graph->EnumFilters(filters.Out())))
        return -1;
    int n = 0;
    IBaseFilter* f = nullptr;
    ULONG got = 0;
    while (filters->Next(1, &f, &got) == S_OK && got == 1) {
        ++n;
        f->Release();
    }
    return n;
}

// Finds the renderer by its class id, so the name it was added under does not matter. The result
// is null if the graph has none or cannot be listed.
ComPtr<IBaseFilter> RendererE2e::Renderer(IGraphBuilder* graph) {
    ComPtr<IEnumFilters> filters;
    if (FAILED(graph->EnumFilters(filters.Out())))
        return {};
    IBaseFilter* f = nullptr;
    ULONG got = 0;
    while (filters->Next(1, &f, &got) == S_OK && got == 1) {
        CLSID clsid{};
        if (SUCCEEDED(f->GetClassID(&clsid)) && IsEqualCLSID(clsid, CLSID_TaviMMRFilter))
            return ComPtr<IBaseFilter>(f);
        f->Release();
    }
    return {};
}

// Events with other codes are taken from the queue and dropped, so a later call cannot find them:
// wait for events in the order they are expected. Unlike WaitForLog, a wait of zero returns false
// without looking.
bool RendererE2e::WaitForEvent(IGraphBuilder* graph, LONG code, int ms) {
    ComPtr<IMediaEvent> events;
    if (FAILED(graph->QueryInterface(IID_IMediaEvent, events.OutVoid())))
        return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        LONG got = 0;
        LONG_PTR p1 = 0, p2 = 0;
        if (events->GetEvent(&got, &p1, &p2, 20) == S_OK) {
            // Needed for every event received, wanted or not, because its parameters may hold
            // resources.
            events->FreeEventParams(got, p1, p2);
            if (got == code)
                return true;
        }
    }
    return false;
}

}  // namespace mmr::test
