/*
 * Turns a terminating signal into an orderly exit. OnSignal writes the signal number into a pipe;
 * the detached thread that InstallInterruptHandling starts reads it and runs CleanUpAndExit, which
 * ends the client, removes or keeps the session directory, and exits with kExitInterrupted. The
 * two setters tell that thread what to clean up.
 */
#include "tools/mmr-play/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

namespace mmr::play {
namespace {

int g_wake[2] = {-1, -1};
std::atomic<pid_t> g_client{0};
std::mutex g_mu;
std::string g_session_dir;  // guarded by g_mu
bool g_keep = false;        // guarded by g_mu

// The handler only passes the signal on: the work is done on a thread of its own, where it
// may allocate, wait and remove files.
void OnSignal(int sig) {
    // The interrupted code may be about to read errno, which the write can change.
    const int saved = errno;
    const unsigned char s = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(g_wake[1], &s, 1);
    errno = saved;
}

void EndClient(pid_t pid) {
    if (pid <= 0)
        return;
    for (int sig : {SIGTERM, SIGKILL}) {
        ::kill(pid, sig);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            const pid_t r = ::waitpid(pid, &status, WNOHANG);
            // ECHILD means that the client was already reaped elsewhere, as ClientProcess::Exited
            // does, and counts as ended.
            if (r == pid || (r < 0 && errno == ECHILD))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

void CleanUpAndExit(int sig) {
    // The client is ended before its directory is removed, so that it does not go on using it
    // meanwhile.
    EndClient(g_client.exchange(0));
    std::string dir;
    bool keep = false;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        dir = g_session_dir;
        keep = g_keep;
    }
    std::string text = std::string("\nmmr-play: interrupted (") + ::strsignal(sig) + ")";
    if (!dir.empty() && keep) {
        text += "; kept " + dir;
    } else if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    text += "\n";
    // Standard error may be the broken pipe too: the exit code still tells.
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    ::_exit(kExitInterrupted);
}

}  // namespace

void InstallInterruptHandling() {
    // The pipe must exist before the handlers, which write to it. If it cannot be made, the
    // signals keep the actions they had.
    if (::pipe2(g_wake, O_CLOEXEC) != 0)
        return;
    std::thread([] {
        unsigned char s = 0;
        while (::read(g_wake[0], &s, 1) != 1) {
        }
        CleanUpAndExit(s);
    }).detach();
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        ::sigaction(sig, &sa, nullptr);
}

void SetInterruptClient(pid_t pid) {
    g_client.store(pid);
}

void SetInterruptSessionDir(const std::string& path, bool keep) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_session_dir = path;
    g_keep = keep;
}

}  // namespace mmr::play
