// OPEN_URL as a thin client answers it: the client opens the URL itself with libavformat and
// reports the first video stream's size, whether it can seek, and the duration.
#pragma once

#include <chrono>
#include <string>

#include "client/config.h"

namespace mmr::client {

// AM_SEEKING_* bits of the reply.
constexpr uint32_t kSeekCanSeekAbsolute = 0x1, kSeekCanSeekForwards = 0x2,
                   kSeekCanSeekBackwards = 0x4, kSeekCanGetCurrentPos = 0x8,
                   kSeekCanGetStopPos = 0x10, kSeekCanGetDuration = 0x20;

// Opens and reads the stream information of an http or https `url`, given
// up after `timeout` or once `stop_fd` is readable. false with the cause in *error.
bool OpenUrlReplyFor(const std::string& url, std::chrono::milliseconds timeout, int stop_fd,
                     OpenUrlReply* out, std::string* error);

}  // namespace mmr::client
