/*
 * Runs a child program with its output sent to a file, polls it, and ends it. Start forks through
 * Spawn, then alternates between the caller's listening test and Exited until one of them answers
 * or ten seconds pass. Exited does the non-blocking reap and records the wait status that
 * HowItEnded and exit_code read, so those two know of an end only after Exited has seen it.
 * SetInterruptClient is given the pid after a successful spawn and 0 once the child is reaped.
 */
#include "tools/mmr-play/client_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "tools/mmr-play/interrupt.h"

extern char** environ;

namespace mmr::play {
namespace {

using Clock = std::chrono::steady_clock;

// fork and exec rather than posix_spawn: the child asks the kernel to end it when mmr-play
// goes, however mmr-play goes (a SIGKILL included), so that no client outlives its player.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args,
            const std::string& output_file, int* err) {
    // Built before the fork because its allocations are not allowed in the child. The pointers
    // borrow from program and args, which stay alive until the call returns.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        *err = errno;
        return -1;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        *err = errno;
        ::close(report[0]);
        ::close(report[1]);
        return -1;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(127);  // the player went before the request took hold
        // The player's own handling of these signals is not the client's.
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGPIPE, SIG_DFL);
        const int in = ::open("/dev/null", O_RDONLY);
        const int out =
            ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
        // A failure here travels the same way as a failed exec, so an output file that cannot be
        // opened also makes Spawn return -1 with its errno.
        if (in < 0 || out < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
            ::dup2(out, STDERR_FILENO) < 0) {
            const int e = errno;
            [[maybe_unused]] ssize_t n = ::write(report[1], &e, sizeof e);
            ::_exit(127);
        }
        ::execve(program.c_str(), argv.data(), environ);
        const int e = errno;
        [[maybe_unused]] ssize_t n = ::write(report[1], &e, sizeof e);
        ::_exit(127);
    }
    ::close(report[1]);
    // The exec closes the pipe; a failure before it writes errno.
    int e = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &e, sizeof e);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    // A full int is the child's errno, for example ENOENT for a program that does not exist. The
    // child is reaped here because the caller gets no pid to wait for. After a successful exec the
    // read meets end of file and n is 0.
    if (n == static_cast<ssize_t>(sizeof e)) {
        ::waitpid(pid, nullptr, 0);
        *err = e;
        return -1;
    }
    *err = 0;
    return pid;
}

}  // namespace

ClientProcess::~ClientProcess() {
    // Exited is asked first so that a child already reaped is not signalled: its pid may belong to
    // another process by then.
    if (pid_ > 0 && !Exited()) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
        SetInterruptClient(0);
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
    SetInterruptClient(pid_);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!listening()) {
        if (Exited()) {
            *error = "the client " + HowItEnded() +
                     " before it listened (its output: " + output_file + ")";
            return false;
        }
        // The child is still running when this returns false; ending it is left to Finish or the
        // destructor.
        if (Clock::now() > deadline) {
            *error = "the client did not listen within 10 s (its output: " + output_file + ")";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool ClientProcess::Exited() {
    // A pid of -1 must not reach waitpid, which would take it to mean any child. A client that
    // never started thus counts as ended, and Finish returns for it without sending a signal.
    if (pid_ <= 0 || exited_)
        return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        status_ = status;
        SetInterruptClient(0);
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
    // Each signal gets up to three seconds to work, so Finish(500) takes about 6.5 s at the
    // longest. Exited comes before each kill, so a reaped pid is not signalled.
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
        // The file is read only after the program has ended, so its text is complete. The exit
        // status is not looked at: a program that prints the flag and exits non-zero still offers
        // it.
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
