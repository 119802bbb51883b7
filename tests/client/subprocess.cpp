/*
 * Spawns a child with stdout and stderr redirected into two pipes, gathers both until they close,
 * and then reaps it. Output is read only inside Wait, through Drain, so out() and err() are empty
 * before that call. pid_ is positive only while a child is unreaped; Signal, Wait and the
 * destructor test it, so a process id the system has since reused is not signalled.
 */
#include "tests/client/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

extern char** environ;

namespace mmr::client::testing {

Subprocess::Subprocess(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::pair<std::string, std::string>>& env) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return;
    }
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
        bool replaced = false;
        // The "=" is part of the comparison, so a key A does not match a variable AB. Inherited
        // entries that match are dropped, which leaves one value for each name given.
        for (const auto& [k, v] : env)
            replaced = replaced || std::strncmp(*e, (k + "=").c_str(), k.size() + 1) == 0;
        if (!replaced)
            envs.push_back(*e);
    }
    for (const auto& [k, v] : env)
        envs.push_back(k + "=" + v);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // These pointers refer into envs, which must not grow from here on: a reallocation would leave
    // them dangling.
    std::vector<char*> envp;
    for (std::string& e : envs)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The pipes are close-on-exec, but the copies dup2 makes at 1 and 2 are not, so the child
    // keeps only those.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0)
        pid_ = -1;
    // The parent's write ends are closed next; while they were open, read would not report end of
    // file after the child exits.
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
}

Subprocess::~Subprocess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0)
        ::close(out_fd_);
    if (err_fd_ >= 0)
        ::close(err_fd_);
}

void Subprocess::Signal(int sig) {
    if (pid_ > 0)
        ::kill(pid_, sig);
}

void Subprocess::Drain(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out_fd_ >= 0 || err_fd_ >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0)
            return;
        // poll skips negative descriptors, so a stream that has already closed can stay in the
        // array.
        pollfd p[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        if (::poll(p, 2, static_cast<int>(left)) <= 0)
            return;
        // Serving both pipes in each pass keeps a child from blocking on one full pipe while the
        // other is awaited.
        for (int i = 0; i < 2; ++i) {
            int& fd = i == 0 ? out_fd_ : err_fd_;
            // A hang-up also sets revents, and the read that follows then returns 0 and closes the
            // stream.
            if (fd < 0 || p[i].revents == 0)
                continue;
            char buf[4096];
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(fd);
                fd = -1;
            } else {
                (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
            }
        }
    }
}

int Subprocess::Wait(int timeout_ms) {
    if (pid_ <= 0)
        return -1;
    Drain(timeout_ms);  // ends when the child closes its output, i.e. exits
    // Closed output comes slightly before the exit itself, so a further second is allowed:
    // Wait(5000) may take about 6 s.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_)
            break;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
            return -1;
        }
        ::usleep(10000);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace mmr::client::testing
