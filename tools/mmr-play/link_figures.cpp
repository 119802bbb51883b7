#include "tools/mmr-play/link_figures.h"

#include <dlfcn.h>

#include <climits>
#include <cstdlib>

#include "module/services.h"
#include "platform/com/hresult.h"

namespace mmr::play {

LinkFigures::LinkFigures(const std::string& module_path) {
    char absolute[PATH_MAX];
    if (::realpath(module_path.c_str(), absolute) == nullptr)
        return;
    // Only a module already loaded (by registration and the graph) is asked.
    void* module = ::dlopen(absolute, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (module == nullptr)
        return;
    // Through the module's services: it exports only its entry points.
    using GetClassObject = HRESULT (*)(REFCLSID, REFIID, void**);
    auto get = reinterpret_cast<GetClassObject>(::dlsym(module, "DllGetClassObject"));
    void* table = nullptr;
    if (get != nullptr && get(kMmrModuleServices, kMmrModuleServices, &table) == S_OK &&
        table != nullptr &&
        static_cast<const MmrModuleServices*>(table)->size >= sizeof(MmrModuleServices))
        query_ = static_cast<const MmrModuleServices*>(table)->querySessionFigures;
}

bool LinkFigures::Read(MmrSessionFigures* out) const {
    return query_ != nullptr && query_(out, 1) == 1;
}

}  // namespace mmr::play
