#include "tools/mmr-play/client_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace mmr::play {
namespace {

using Clock = std::chrono::steady_clock;

pid_t Spawn(const std::string& program, const std::vector<std::string>& args,
            const std::string& output_file, int* err) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    *err = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return *err == 0 ? pid : -1;
}

}  // namespace

ClientProcess::~ClientProcess() {
    if (pid_ > 0 && !Exited()) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
    }
}

bool ClientProcess::Start(const std::string& program, const std::vector<std::string>& args,
                          const std::string& output_file, const std::function<bool()>& listening,
                          std::string* error) {
    int err = 0;
    pid_ = Spawn(program, args, output_file, &err);
    if (pid_ < 0) {
        *error = "cannot start the client " + program + ": " + std::strerror(err);
        return false;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!listening()) {
        if (Exited()) {
            *error = "the client " + HowItEnded() +
                     " before it listened (its output: " + output_file + ")";
            return false;
        }
        if (Clock::now() > deadline) {
            *error = "the client did not listen within 10 s (its output: " + output_file + ")";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool ClientProcess::Exited() {
    if (pid_ <= 0 || exited_)
        return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        status_ = status;
    }
    return exited_;
}

std::string ClientProcess::HowItEnded() const {
    if (!exited_)
        return "is still running";
    if (WIFEXITED(status_))
        return "exited with status " + std::to_string(WEXITSTATUS(status_));
    if (WIFSIGNALED(status_))
        return "was killed by signal " + std::to_string(WTERMSIG(status_)) + " (" +
               strsignal(WTERMSIG(status_)) + ")";
    return "ended";
}

int ClientProcess::exit_code() const {
    return exited_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

void ClientProcess::Finish(int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (!Exited() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (int sig : {SIGTERM, SIGKILL}) {
        if (Exited())
            return;
        ::kill(pid_, sig);
        const auto grace = Clock::now() + std::chrono::seconds(3);
        while (!Exited() && Clock::now() < grace)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool ClientOffers(const std::string& program, const std::string& flag) {
    char tmpl[] = "/tmp/mmr-play-help-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd < 0)
        return false;
    ::close(fd);
    int err = 0;
    const pid_t pid = Spawn(program, {"--help"}, tmpl, &err);
    bool offered = false;
    if (pid > 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        std::ifstream in(tmpl);
        std::stringstream text;
        text << in.rdbuf();
        offered = text.str().find(flag) != std::string::npos;
    }
    ::unlink(tmpl);
    return offered;
}

}  // namespace mmr::play
