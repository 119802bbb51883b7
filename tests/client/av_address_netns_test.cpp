// The AV address policy against a server that is not on the client's machine: the test
// makes a network namespace joined to this one by a veth pair, and the fake server listens
// on the far end, an address the client's machine does not have. Needs root.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <thread>

#include "tests/client/embedded_core.h"
#include "tests/client/fake_server.h"
#include "tests/client/subprocess.h"

namespace mmr::client::testing {
namespace {

bool Ip(const std::vector<std::string>& args) {
    Subprocess p("/usr/sbin/ip", args, {});
    return p.Started() && p.Wait(10000) == 0;
}

// A namespace "mmrcore<pid>" with 10.231.N.2/30; this side of the pair has 10.231.N.1/30.
class FarHost {
public:
    FarHost() {
        const int n = static_cast<int>(::getpid() % 250);
        name_ = "mmrcore" + std::to_string(::getpid());
        const std::string here = "mc" + std::to_string(::getpid()) + "a";
        const std::string there = "mc" + std::to_string(::getpid()) + "b";
        near_ = "10.231." + std::to_string(n) + ".1";
        far_ = "10.231." + std::to_string(n) + ".2";
        ok_ = Ip({"netns", "add", name_}) &&
              Ip({"link", "add", here, "type", "veth", "peer", "name", there}) &&
              Ip({"link", "set", there, "netns", name_}) &&
              Ip({"addr", "add", near_ + "/30", "dev", here}) && Ip({"link", "set", here, "up"}) &&
              Ip({"-n", name_, "addr", "add", far_ + "/30", "dev", there}) &&
              Ip({"-n", name_, "link", "set", there, "up"}) &&
              Ip({"-n", name_, "link", "set", "lo", "up"});
    }
    ~FarHost() { Ip({"netns", "del", name_}); }  // takes the veth pair with it
    bool ok() const { return ok_; }
    const std::string& far() const { return far_; }

    // A TCP listener made inside the namespace, on the far address; its port in *port.
    UniqueFd Listen(int32_t* port) const {
        UniqueFd out;
        std::thread inside([&] {
            // setns changes only this thread's namespace; the socket keeps it for good.
            UniqueFd ns(::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC));
            if (!ns.Valid() || ::setns(ns.Get(), CLONE_NEWNET) != 0)
                return;
            UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            ::inet_pton(AF_INET, far_.c_str(), &sa.sin_addr);
            socklen_t len = sizeof sa;
            if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
                ::listen(fd.Get(), 4) == 0 &&
                ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
                *port = ntohs(sa.sin_port);
                out = std::move(fd);
            }
        });
        inside.join();
        return out;
    }

private:
    std::string name_, near_, far_;
    bool ok_ = false;
};

TEST(ClientAvAddressPolicy, ConnectsToTheChannelsServerAndRefusesOtherHosts) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make a network namespace and a veth pair";
    FarHost host;
    ASSERT_TRUE(host.ok()) << "ip netns / veth setup failed";
    int32_t port = 0;
    UniqueFd listener = host.Listen(&port);
    ASSERT_TRUE(listener.Valid());

    const std::string other = "10.231.250.9";  // a server the channel does not run over
    const struct {
        const char* name;
        AvAddressPolicy policy;
        bool connects;
        const char* refusal;
    } cases[] = {
        {"the channel's server", {host.far(), true, false, {}}, true, ""},
        {"another server", {other, true, false, {}}, false, "not an allowed address"},
        {"another server, allowed", {other, true, false, {host.far() + "/30"}}, true, ""},
        {"this machine's addresses only",
         {"", true, true, {}},
         false,
         "not an address of this machine"},
    };
    for (const auto& c : cases) {
        auto side = std::make_shared<EmbedderSide>();
        CoreConfig config;
        config.av_addresses = c.policy;
        std::unique_ptr<Core> core = MakeCore(config, side, CaptureEvents(side));
        ASSERT_TRUE(core);
        const std::vector<uint8_t> in =
            Command(CONNECT_SOCKET, 3, ConnectSocketPayload(host.far(), port));
        core->PushBytes(in.data(), in.size());
        auto m = side->Message(0);
        ASSERT_TRUE(m) << c.name;
        EXPECT_EQ(m->commandId, CONNECT_SOCKET);
        if (c.connects) {
            EXPECT_EQ(m->status, 0) << c.name;
            ASSERT_EQ(WaitReadable(listener.Get(), -1, kWaitMs), IoResult::kOk) << c.name;
            UniqueFd data(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
            EXPECT_TRUE(data.Valid()) << c.name;
        } else {
            EXPECT_EQ(m->status, kDefaultRefuseStatus) << c.name;
            auto notice = side->WaitNotice("refusing AV connection");
            ASSERT_TRUE(notice) << c.name;
            // The notice names the address the server asked for and why it was refused.
            EXPECT_NE(notice->find(host.far() + ":" + std::to_string(port)), std::string::npos)
                << *notice;
            EXPECT_NE(notice->find(c.refusal), std::string::npos) << *notice;
        }
    }
    // Nothing was left waiting from a refused case.
    EXPECT_EQ(WaitReadable(listener.Get(), -1, 0), IoResult::kTimeout);
}

}  // namespace
}  // namespace mmr::client::testing
