// A shared library that embeds the client core the way an RDP add-in does, with one entry
// point of its own. The symbol test lists what it exports; the entry point runs the core
// once: an INITIALIZE_PROXY in, its answer out through the transport.
#include <condition_variable>
#include <mutex>
#include <vector>

#include "client/api/mmr_client.h"

namespace {

class Capture : public mmr::client::ChannelTransport {
public:
    bool Write(const uint8_t* data, size_t size) override {
        std::lock_guard<std::mutex> lock(mu);
        written.emplace_back(data, data + size);
        cv.notify_all();
        return true;
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::vector<uint8_t>> written;
};

}  // namespace

// 0 when the core answered INITIALIZE_PROXY for session 7 with status 0.
extern "C" MMR_CLIENT_API int MmrEmbedProbeEntry() {
    auto transport = std::make_unique<Capture>();
    Capture* out = transport.get();
    std::string error;
    auto core = mmr::client::Core::Create({}, std::move(transport), {}, &error);
    if (!core)
        return 1;
    uint8_t init[32] = {14, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 16, 0, 0, 0};
    if (!core->PushBytes(init, sizeof init))
        return 2;
    std::unique_lock<std::mutex> lock(out->mu);
    if (!out->cv.wait_for(lock, std::chrono::seconds(5), [&] { return !out->written.empty(); }))
        return 3;
    const std::vector<uint8_t>& r = out->written[0];
    return r.size() >= 24 && r[0] == 14 && r[8] == 7 && r[12] == 0 ? 0 : 4;
}
