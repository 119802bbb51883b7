// An in-process client in a private channel directory, with its log lines and notices
// captured.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/client.h"
#include "tests/client/fake_server.h"

namespace mmr::client::testing {

// A fresh 0700 directory under /tmp, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

class ClientTest : public ::testing::Test {
protected:
    // The client's threads write into the captures below: stop it before they go.
    ~ClientTest() override { client_.reset(); }

    // Starts the client with `config` in the fixture's directory.
    void StartClient(ClientConfig config = {});
    std::unique_ptr<FakeChannel> Connect();
    // Log lines so far that contain every one of `parts`.
    std::vector<std::string> LogLinesWith(const std::vector<std::string>& parts);
    std::vector<std::string> Notices();

    TempDir dir_;
    std::unique_ptr<Client> client_;

private:
    std::mutex mu_;
    std::vector<std::string> log_;      // guarded by mu_
    std::vector<std::string> notices_;  // guarded by mu_
};

}  // namespace mmr::client::testing
