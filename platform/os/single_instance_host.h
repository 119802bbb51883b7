// Host only: takes the single-instance marker of an explicitly named channel directory
// (the session directory itself comes from SessionChannelDirectory()).
#pragma once

#include <memory>
#include <string>

#include "platform/os/single_instance.h"

namespace mmr::os {

// As AcquireSingleInstanceMarker, with the lock file in `dir` (checked as the session
// directory is). *last_error: EWOULDBLOCK while another holder has it, EACCES for an unusable
// directory, else the errno of the failing call.
std::unique_ptr<SingleInstanceMarker> AcquireSingleInstanceMarkerIn(const std::string& dir,
                                                                    int* last_error);

}  // namespace mmr::os
