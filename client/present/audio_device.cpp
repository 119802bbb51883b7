#include "client/present/audio_device.h"

#include <SDL.h>

#include "client/present/sdl_runtime.h"

namespace mmr::client::present {

AudioDevice::~AudioDevice() {
    Close();
}

bool AudioDevice::Open(int32_t rate, int32_t channels, Pull pull, std::string* error) {
    Close();
    if (rate <= 0 || channels <= 0 || channels > 8) {
        *error = "no sound output for " + std::to_string(channels) + " channels at " +
                 std::to_string(rate) + " Hz";
        return false;
    }
    if (!SdlAcquire(SDL_INIT_AUDIO, error))
        return false;
    subsystem_ = true;
    pull_ = std::move(pull);
    SDL_AudioSpec want{};
    want.freq = rate;
    want.format = AUDIO_S16SYS;
    want.channels = static_cast<Uint8>(channels);
    // About 23 ms at 44.1 kHz: small enough for lip sync, large enough not to starve.
    want.samples = 1024;
    want.callback = &AudioDevice::Callback;
    want.userdata = this;
    SDL_AudioSpec have{};
    // No changes allowed: SDL converts, so the callback always speaks the stream's format.
    device_ = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (device_ == 0) {
        *error = std::string("SDL_OpenAudioDevice: ") + SDL_GetError();
        SdlRelease(SDL_INIT_AUDIO);
        subsystem_ = false;
        return false;
    }
    rate_ = rate;
    channels_ = channels;
    // What is handed over now is heard after the buffer before it has played.
    latency_ = static_cast<Ticks>(have.samples) * kTicksPerSecond / rate;
    return true;
}

void AudioDevice::Play(bool on) {
    if (device_ != 0)
        SDL_PauseAudioDevice(device_, on ? 0 : 1);
}

void AudioDevice::Close() {
    if (device_ != 0) {
        SDL_CloseAudioDevice(device_);  // waits for a callback in progress
        device_ = 0;
    }
    if (subsystem_) {
        SdlRelease(SDL_INIT_AUDIO);
        subsystem_ = false;
    }
}

void AudioDevice::Callback(void* self, uint8_t* stream, int len) {
    auto* d = static_cast<AudioDevice*>(self);
    const size_t frames = static_cast<size_t>(len) / (sizeof(int16_t) * d->channels_);
    d->pull_(reinterpret_cast<int16_t*>(stream), frames, d->latency_);
}

}  // namespace mmr::client::present
