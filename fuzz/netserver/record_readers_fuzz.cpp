// Everything that reads bytes from the client: the record decoders, and the channel reader
// fed the input as the client's side of a channel (after a valid registration answer).
#include <cstddef>
#include <cstdint>
#include <span>

#include "netserver/channel/memory/memory_channel.h"
#include "netserver/process_state.h"
#include "netserver/records.h"
#include "netserver/server_impl.h"

using namespace mmr;

namespace {

void Decoders(std::span<const uint8_t> in) {
    MmrMediaTypeRecord media;
    MmrMediaTypeRecord::Decode(in, &media);
    MmrConnectSocketPayload connect;
    MmrConnectSocketPayload::Decode(in, &connect);
    MmrOpenUrlReply reply;
    MmrOpenUrlReply::Decode(in, &reply);
    MmrSetPositions positions;
    MmrSetPositions::Decode(in, &positions);
    MmrProxyVersion version;
    MmrProxyVersion::Decode(in, &version);
    std::u16string url;
    MmrDecodeUrl(in, &url);
    if (in.size() >= kMmrResultHeaderSize)
        MmrDecodeResultHeader(in.data());
    if (in.size() >= kMmrAvHeaderSize)
        MmrAvHeader::Decode(in.data());
}

int32_t Callback(int32_t, const uint8_t* payload, int32_t length, int32_t) {
    volatile uint8_t sink = 0;
    for (int32_t i = 0; i < length; ++i)
        sink = sink ^ payload[i];
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Decoders(std::span<const uint8_t>(data, size));

    MmrResetProcessStateForTesting();
    auto provider = std::make_shared<MmrMemoryChannelProvider>();
    std::vector<uint8_t> stream =
        MmrEncodeResultMessage(INITIALIZE_PROXY, 0, 0, MmrProxyReply::WithTransportNumber(1).bytes);
    stream.insert(stream.end(), data, data + size);
    provider->SetInitialPeerBytes(std::move(stream), true);
    MmrServerOptions options;
    options.channels = provider;
    options.waitScale = 0.0001;  // waits of a few milliseconds at most
    {
        MmrNetworkServerImpl server(options);
        int32_t sid = -1;
        MmrProxyReply reply;
        if (server.MmrInitializeProxy(&sid, &reply) == 0) {
            server.SetEventCallback(&Callback, sid);
            const MmrCommand stop(STOP, sid);
            MmrResult r;
            server.SendCmd(&stop, &r, kMmrCommandWait);
        }
        server.MmrDestroyProxy(sid);
    }
    MmrResetProcessStateForTesting();
    return 0;
}
