// The private world one mmr-play run plays in: a directory of its own holding the channel
// directory (the terminal-services session the client serves) and the registry store, with
// the host run time's classes and the filter module registered into that store through the
// module's own DllRegisterServer, as an installer would.
#pragma once

#include <string>

namespace mmr::play {

class SessionDir {
public:
    SessionDir() = default;
    ~SessionDir();
    SessionDir(const SessionDir&) = delete;
    SessionDir& operator=(const SessionDir&) = delete;

    // Makes the directory, points $MMR_CHANNEL_DIR and $MMR_REGISTRY at it (the module's
    // copy of the platform code follows them), writes the AV port when not 0. Call before
    // anything reads the registry.
    bool Create(int av_port, std::string* error);
    // Registers the host run time's graph and media classes and then the module.
    bool RegisterModule(const std::string& module_path, std::string* error);
    void Keep() { keep_ = true; }

    const std::string& path() const { return path_; }
    std::string channel_dir() const { return path_ + "/chan"; }
    std::string registry() const { return path_ + "/registry.reg"; }

private:
    std::string path_;
    bool keep_ = false;
};

}  // namespace mmr::play
