// An embedding of the client core exports its own entry point and the core's public face,
// nothing else: none of the core's insides, no copy of the GUID and RPC helpers that
// libwinpr defines too. Loaded beside this program's own copy of the client, it runs on its
// own copy.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/client/subprocess.h"

namespace mmr::client::testing {
namespace {

const std::string kProbe = MMR_EMBED_PROBE;

std::vector<std::string> ExportedSymbols() {
    Subprocess nm("/usr/bin/nm", {"-D", "--defined-only", "--demangle", kProbe}, {});
    EXPECT_EQ(nm.Wait(10000), 0) << nm.err();
    std::vector<std::string> names;
    std::istringstream in(nm.out());
    for (std::string line; std::getline(in, line);) {
        // "ADDRESS TYPE NAME"
        const size_t a = line.find(' ');
        const size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
        if (b != std::string::npos)
            names.push_back(line.substr(b + 1));
    }
    return names;
}

TEST(ClientEmbeddingSymbols, OnlyTheEntryPointAndThePublicFaceAreExported) {
    const std::vector<std::string> names = ExportedSymbols();
    ASSERT_FALSE(names.empty());
    const std::regex allowed(
        "MmrEmbedProbeEntry|_init|_fini|_edata|_end|__bss_start|"
        "mmr::client::Core::.*|"
        "(typeinfo|typeinfo name|vtable) for mmr::client::(ChannelTransport|MediaSink)");
    std::vector<std::string> unexpected;
    for (const std::string& n : names) {
        if (!std::regex_match(n, allowed))
            unexpected.push_back(n);
    }
    EXPECT_TRUE(unexpected.empty())
        << unexpected.size() << " unexpected exports, first: " << unexpected.front();
    for (const char* shadow : {"UuidToStringA", "UuidFromStringA", "RpcStringFreeA"})
        EXPECT_EQ(std::find(names.begin(), names.end(), shadow), names.end()) << shadow;
    EXPECT_NE(std::find(names.begin(), names.end(), "MmrEmbedProbeEntry"), names.end());
}

TEST(ClientEmbeddingSymbols, TheEmbeddingRunsBesideAnotherCopyOfTheClient) {
    void* lib = ::dlopen(kProbe.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << ::dlerror();
    auto entry = reinterpret_cast<int (*)()>(::dlsym(lib, "MmrEmbedProbeEntry"));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry(), 0);
    ::dlclose(lib);
}

}  // namespace
}  // namespace mmr::client::testing
