// The sound output: an SDL audio device at the stream's rate and layout, 16-bit, pulling
// its sound through a callback on SDL's audio thread. With SDL_AUDIODRIVER=disk SDL writes
// it to a file (SDL_DISKAUDIOFILE) at the real rate instead.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "client/present/ticks.h"

namespace mmr::client::present {

class AudioDevice {
public:
    // Fills `frames` frames of `channels` interleaved samples; `latency` is how long what
    // is handed over now takes to be heard.
    using Pull = std::function<void(int16_t* out, size_t frames, Ticks latency)>;

    AudioDevice() = default;
    ~AudioDevice();  // closes the device; no callback runs after it
    AudioDevice(const AudioDevice&) = delete;
    AudioDevice& operator=(const AudioDevice&) = delete;

    // Opens the device paused; false with SDL's cause.
    bool Open(int32_t rate, int32_t channels, Pull pull, std::string* error);
    void Play(bool on);
    void Close();
    bool IsOpen() const { return device_ != 0; }
    int32_t rate() const { return rate_; }
    int32_t channels() const { return channels_; }

private:
    static void Callback(void* self, uint8_t* stream, int len);

    uint32_t device_ = 0;
    bool subsystem_ = false;
    int32_t rate_ = 0, channels_ = 0;
    Ticks latency_ = 0;
    Pull pull_;
};

}  // namespace mmr::client::present
