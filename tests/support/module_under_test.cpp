/*
 * Registers the host graph classes and the linked module, then proves for two filter classes that
 * the registered server path and the class factory's code both lead back to the file holding the
 * linked DllRegisterServer. Files are compared by resolved path, so symbolic links or relative
 * spellings make no difference.
 */
#include "tests/support/module_under_test.h"

#include <dlfcn.h>

#include <climits>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/com/activation.h"
#include "platform/com/guid_text.h"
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
    // A null path and one that cannot be resolved both give an empty string.
    return path != nullptr && ::realpath(path, out) != nullptr ? out : "";
}

// The file a piece of code was loaded from.
std::string LoadedFrom(const void* code) {
    Dl_info info{};
    return ::dladdr(code, &info) != 0 ? RealPath(info.dli_fname) : "";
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

void RegisterModuleForTesting() {
    const std::string module = LoadedFrom(reinterpret_cast<const void*>(&DllRegisterServer));
    // Failed lookups also give an empty string, so an empty module here could let the later
    // comparisons match on nothing.
    ASSERT_FALSE(module.empty());
    ASSERT_EQ(mmr::host::RegisterGraphClasses(), S_OK);
    ASSERT_EQ(DllRegisterServer(), S_OK);
    // A failed ASSERT inside returns from the helper alone, so the second class is still checked.
    ExpectServedByModule(CLSID_TaviMMRFilter, module);
    ExpectServedByModule(CLSID_TaviMMRSrcFilter, module);
}

}  // namespace mmr::test
