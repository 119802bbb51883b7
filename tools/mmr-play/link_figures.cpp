#include "tools/mmr-play/link_figures.h"

#include <dlfcn.h>

#include <climits>
#include <cstdlib>

namespace mmr::play {

LinkFigures::LinkFigures(const std::string& module_path) {
    char absolute[PATH_MAX];
    if (::realpath(module_path.c_str(), absolute) == nullptr)
        return;
    // Only a module already loaded (by registration and the graph) is asked.
    void* module = ::dlopen(absolute, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (module != nullptr)
        query_ = reinterpret_cast<Query>(::dlsym(module, "MmrQuerySessionFigures"));
}

bool LinkFigures::Read(MmrSessionFigures* out) const {
    return query_ != nullptr && query_(out, 1) == 1;
}

}  // namespace mmr::play
