// A second local user for tests of a shared server: mmr-other, created with useradd when
// the test runs as root and it is missing. Its side of a test runs as a real process
// (runuser), with real files and sockets.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace mmr::test {

constexpr const char* kOtherUser = "mmr-other";

// The other user's uid, or "" with the reason to skip in *why.
inline bool OtherUser(uid_t* uid, std::string* why) {
    if (geteuid() != 0) {
        *why = "needs root to act as a second user (useradd, runuser)";
        return false;
    }
    if (getpwnam(kOtherUser) == nullptr &&
        std::system("useradd --system --no-create-home --shell /usr/sbin/nologin mmr-other "
                    ">/dev/null 2>&1") != 0 &&
        getpwnam(kOtherUser) == nullptr) {
        *why = "useradd mmr-other failed";
        return false;
    }
    const passwd* pw = getpwnam(kOtherUser);
    if (pw == nullptr) {
        *why = "no user mmr-other";
        return false;
    }
    *uid = pw->pw_uid;
    return true;
}

// A program run as the other user, its standard output read back; its standard input is a
// pipe that Finish closes (a way for the test to tell it to end).
class OtherUserProcess {
public:
    explicit OtherUserProcess(const std::vector<std::string>& argv) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        std::vector<std::string> all = {"/usr/sbin/runuser", "-u", kOtherUser, "--"};
        all.insert(all.end(), argv.begin(), argv.end());
        std::vector<char*> args;
        for (std::string& a : all)
            args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~OtherUserProcess() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (in_ >= 0)
            close(in_);
        if (out_ >= 0)
            close(out_);
    }
    OtherUserProcess(const OtherUserProcess&) = delete;
    OtherUserProcess& operator=(const OtherUserProcess&) = delete;

    bool Started() const { return pid_ > 0; }
    // Waits up to timeoutMs for a line of output.
    bool ReadLine(std::string* line, int timeoutMs) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                *line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd p{out_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return false;
            char chunk[256];
            const ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0)
                return false;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    // Closes its standard input and waits up to timeoutMs for its exit code (-1: killed).
    int Finish(int timeoutMs) {
        if (in_ >= 0) {
            close(in_);
            in_ = -1;
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        int status = 0;
        while (pid_ > 0) {
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                reaped_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (std::chrono::steady_clock::now() > until) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                reaped_ = true;
                return -1;
            }
            usleep(2000);
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
};

}  // namespace mmr::test
