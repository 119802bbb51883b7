// SDL as a library inside a program that has its own life: no signal handlers of SDL's,
// subsystems taken and given back by count, and never the process-wide SDL_Quit. SDL's
// video calls are made under one process-wide lock, so windows of several sessions can
// live on their own threads.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace mmr::client::present {

// SDL_INIT_VIDEO or SDL_INIT_AUDIO; false with SDL's cause.
bool SdlAcquire(uint32_t subsystem, std::string* error);
void SdlRelease(uint32_t subsystem);
std::mutex& SdlVideoLock();

}  // namespace mmr::client::present
