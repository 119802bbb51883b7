// The public header beside FreeRDP's channel headers in one translation unit, as an RDP
// add-in includes them: it brings no platform type that clashes with winpr's.
#include <freerdp/addin.h>
#include <freerdp/svc.h>

#include <gtest/gtest.h>

#include "client/api/mmr_client.h"

namespace {

TEST(ClientPublicHeader, CompilesBesideFreeRdpsChannelHeaders) {
    CHANNEL_DEF def{};
    mmr::client::CoreConfig config;
    config.av_addresses.server_address = "192.0.2.10";
    EXPECT_EQ(sizeof def.name, 8u);
    EXPECT_TRUE(config.av_addresses.loopback);
    GUID g{};  // winpr's GUID, not ours
    EXPECT_EQ(sizeof g, 16u);
}

}  // namespace
