// mmr-client as a separate process of mmr-play: started on the private channel directory,
// watched while the clip plays (a client that went away ends the play), and ended.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace mmr::play {

class ClientProcess {
public:
    ClientProcess() = default;
    ~ClientProcess();  // kills a client still running
    ClientProcess(const ClientProcess&) = delete;
    ClientProcess& operator=(const ClientProcess&) = delete;

    // Starts `program` with `args`, its output to `output_file`, and waits (bounded) until
    // `listening` says it listens (a client that cannot start says why in its output);
    // false with the cause.
    bool Start(const std::string& program, const std::vector<std::string>& args,
               const std::string& output_file, const std::function<bool()>& listening,
               std::string* error);
    pid_t pid() const { return pid_; }
    // True once the process has ended (reaped here).
    bool Exited();
    // How it ended, in words ("exited with status 0", "was killed by signal 9 (Killed)").
    std::string HowItEnded() const;
    int exit_code() const;  // -1 when killed or still running
    // Waits up to `ms` for it to end by itself, then ends it (SIGTERM, then SIGKILL).
    void Finish(int ms);

private:
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = 0;
};

// True when the client program offers `flag` in its --help text.
bool ClientOffers(const std::string& program, const std::string& flag);

}  // namespace mmr::play
