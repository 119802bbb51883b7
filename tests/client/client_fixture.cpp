/*
 * Runs a real client inside the test process, in a temporary directory, and records what it logs
 * and notifies. StartClient points the client's two sinks at vectors guarded by one mutex, and the
 * query methods read them under the same lock. Connect dereferences the client for its endpoint,
 * so StartClient has to come first.
 */
#include "tests/client/client_fixture.h"

#include <cstdlib>
#include <filesystem>

namespace mmr::client::testing {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mmr-client-test-XXXXXX").string();
    const char* p = ::mkdtemp(tmpl.data());
    // A failed mkdtemp leaves the path empty, and the destructor then removes nothing.
    path_ = p != nullptr ? p : "";
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!path_.empty())
        std::filesystem::remove_all(path_, ec);
}

void ClientTest::StartClient(ClientConfig config) {
    if (config.channel_dir.empty())
        config.channel_dir = dir_.path() + "/chan";
    // The old client goes before the captures are cleared, and outside the lock: lines it logs
    // while being destroyed take mu_ in the sink.
    client_.reset();
    {
        std::lock_guard<std::mutex> lock(mu_);
        log_.clear();
        notices_.clear();
    }
    client_ = std::make_unique<Client>(config);
    client_->SetLogSink([this](const std::string& line) {
        std::lock_guard<std::mutex> lock(mu_);
        log_.push_back(line);
    });
    client_->SetNoticeSink([this](const std::string& line) {
        std::lock_guard<std::mutex> lock(mu_);
        notices_.push_back(line);
    });
    std::string error;
    ASSERT_TRUE(client_->Start(&error)) << error;
}

std::unique_ptr<FakeChannel> ClientTest::Connect() {
    auto ch = std::make_unique<FakeChannel>(client_->endpoint());
    EXPECT_TRUE(ch->Valid()) << "cannot connect to " << client_->endpoint();
    return ch;
}

std::vector<std::string> ClientTest::LogLinesWith(const std::vector<std::string>& parts) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const std::string& line : log_) {
        // An empty `parts` matches every line.
        bool all = true;
        for (const std::string& p : parts)
            all = all && line.find(p) != std::string::npos;
        if (all)
            out.push_back(line);
    }
    return out;
}

std::vector<std::string> ClientTest::Notices() {
    std::lock_guard<std::mutex> lock(mu_);
    return notices_;
}

}  // namespace mmr::client::testing
