// What mmr-play does when it is interrupted (SIGINT, SIGTERM, SIGHUP) or its output pipe
// breaks (SIGPIPE): the client it started is ended, the private session folder removed
// (unless --keep, then its path is printed), "interrupted" printed, and the exit is 130.
#pragma once

#include <sys/types.h>

#include <string>

namespace mmr::play {

constexpr int kExitInterrupted = 130;

// Installs the handlers and starts the thread that cleans up. Call once, first thing.
void InstallInterruptHandling();

// What there is to clean up at the moment. A pid of 0 or less: no client.
void SetInterruptClient(pid_t pid);
void SetInterruptSessionDir(const std::string& path, bool keep);

}  // namespace mmr::play
