/*
 * Resolves the module's path, registers the host's graph classes, loads the module and calls one
 * of its two registration entries. Each step that fails ends the run with its own message, and the
 * result code tells load, entry and call failures apart.
 */
#include "tools/mmr-regsvr/regsvr.h"

#include <dlfcn.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "platform/com/hresult.h"
#include "platform/host/graph/graph_classes.h"

namespace mmr::tools {

RegsvrResult RunRegsvr(const std::string& path, bool unregister, std::string* message) {
    const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    // The module writes its own path as InprocServer32: load it by its absolute one.
    char absolute[PATH_MAX];
    if (realpath(path.c_str(), absolute) == nullptr) {
        *message = "LoadLibrary(\"" + path + "\") failed: the file does not exist.";
        return kRegsvrLoadFailed;
    }
    // Done before the load and for unregistering too, since either entry may need these classes.
    if (FAILED(mmr::host::RegisterGraphClasses())) {
        *message = "The filter graph classes could not be registered.";
        return kRegsvrCallFailed;
    }
    void* module = dlopen(absolute, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        // Read once into a variable: dlerror clears its state, so a second call would return null.
        const char* why = dlerror();
        *message = "LoadLibrary(\"" + std::string(absolute) + "\") failed: " + (why ? why : "?");
        return kRegsvrLoadFailed;
    }
    using Entry = HRESULT (*)();
    auto call = reinterpret_cast<Entry>(dlsym(module, entry));
    if (call == nullptr) {
        *message =
            std::string(absolute) + " was loaded, but the " + entry + " entry point was not found.";
        return kRegsvrNoEntry;  // the module stays loaded: its destructors may need the run time
    }
    const HRESULT hr = call();
    char code[16];
    std::snprintf(code, sizeof code, "0x%08x", static_cast<unsigned>(hr));
    // FAILED looks only at the sign, so S_FALSE (1) counts as success, while E_FAIL is reported as
    // 0x80004005.
    if (FAILED(hr)) {
        *message = std::string(entry) + " in " + absolute + " failed.\nReturn code was: " + code;
        return kRegsvrCallFailed;
    }
    *message = std::string(entry) + " in " + absolute + " succeeded.";
    return kRegsvrOk;
}

}  // namespace mmr::tools
