// Runs a program with extra environment variables, capturing stdout and stderr, with a
// bounded wait for its exit.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace mmr::client::testing {

class Subprocess {
public:
    Subprocess(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::pair<std::string, std::string>>& env);
    ~Subprocess();  // kills the child if it still runs
    bool Started() const { return pid_ > 0; }
    // Exit code, or -1 when the child did not exit within timeout_ms (it is then killed)
    // or died by a signal. Reads all output.
    int Wait(int timeout_ms);
    void Signal(int sig);
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    void Drain(int timeout_ms);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
};

}  // namespace mmr::client::testing
