#include "tests/support/module_under_test.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/com/activation.h"
#include "platform/com/guid_text.h"
#include "platform/host/com/builtin_classes.h"
#include "platform/host/graph/graph_classes.h"
#include "platform/host/graph/pin_util.h"
#include "platform/os/registry.h"
#include "renderer/renderer_guids.h"
#include "srcfilter/src_filter.h"

extern "C" HRESULT STDAPICALLTYPE DllRegisterServer();

namespace mmr::test {
namespace {

std::string RealPath(const char* path) {
    char out[PATH_MAX];
    return path != nullptr && ::realpath(path, out) != nullptr ? out : "";
}

// The file a piece of code was loaded from.
std::string LoadedFrom(const void* code) {
    Dl_info info{};
    return ::dladdr(code, &info) != 0 ? RealPath(info.dli_fname) : "";
}

HRESULT RegisterWithStdoutTo(const std::string& path) {
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (saved >= 0 && fd >= 0)
        ::dup2(fd, STDOUT_FILENO);
    const HRESULT hr = DllRegisterServer();
    std::fflush(stdout);
    if (saved >= 0) {
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
    }
    if (fd >= 0)
        ::close(fd);
    return hr;
}

void ExpectServedByModule(REFCLSID clsid, const std::string& module) {
    const std::string key = "CLSID\\" + MmrGuidToBracedString(clsid) + "\\InprocServer32";
    std::string server;
    ASSERT_TRUE(os::QueryString(os::RegRoot::ClassesRoot, key, "", &server)) << key;
    EXPECT_EQ(RealPath(server.c_str()), module) << key;
    mmr::host::ComPtr<IClassFactory> factory;
    ASSERT_EQ(CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               factory.OutVoid()),
              S_OK);
    // The first slot of the factory's vtable is code of the module that made it.
    EXPECT_EQ(LoadedFrom(**reinterpret_cast<void***>(factory.Get())), module);
}

}  // namespace

void RegisterModuleForTesting(const std::string& messages_file) {
    const std::string module = LoadedFrom(reinterpret_cast<const void*>(&DllRegisterServer));
    ASSERT_FALSE(module.empty());
    ASSERT_EQ(mmr::host::RegisterGraphClasses(), S_OK);
    ASSERT_EQ(RegisterWithStdoutTo(messages_file), S_OK) << "its messages: " << messages_file;
    ExpectServedByModule(CLSID_TaviMMRFilter, module);
    ExpectServedByModule(CLSID_TaviMMRSrcFilter, module);
}

}  // namespace mmr::test
