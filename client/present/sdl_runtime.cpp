#include "client/present/sdl_runtime.h"

#include <SDL.h>

namespace mmr::client::present {
namespace {

std::mutex g_initLock;

}  // namespace

std::mutex& SdlVideoLock() {
    static std::mutex lock;
    return lock;
}

bool SdlAcquire(uint32_t subsystem, std::string* error) {
    std::lock_guard<std::mutex> lock(g_initLock);
    // The program handles its own signals; SDL must not turn SIGINT into a quit event.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(subsystem) != 0) {
        *error = SDL_GetError();
        return false;
    }
    return true;
}

void SdlRelease(uint32_t subsystem) {
    std::lock_guard<std::mutex> lock(g_initLock);
    SDL_QuitSubSystem(subsystem);
}

}  // namespace mmr::client::present
