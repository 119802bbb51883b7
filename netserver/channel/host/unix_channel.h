// The host's command channel: a Unix-domain stream socket to the client, which listens on
// <session channel directory>/<channel name>. Raw records both ways, no framing.
#pragma once

#include <memory>
#include <string>

#include "netserver/channel/channel.h"

namespace mmr {

// Connects to <dir>/<name> after checking that the directory belongs to this user and no
// one else may write it (so no one else can have planted the endpoint).
std::unique_ptr<MmrChannel> MmrOpenUnixChannel(const std::string& dir, const char* name,
                                               std::string* error);

class MmrUnixChannelProvider : public MmrChannelProvider {
public:
    // The session is the channel directory of the environment.
    bool CurrentSession(std::string* session) override;
    std::unique_ptr<MmrChannel> Open(const std::string& session, const char* name,
                                     std::string* error) override;
};

}  // namespace mmr
