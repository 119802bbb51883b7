// mmr-regsvr [/u] [/s] MODULE: registers (or with /u unregisters) MODULE in the registry
// store that $MMR_REGISTRY names. /s prints only failures.
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/mmr-regsvr/regsvr.h"

int main(int argc, char** argv) {
    bool unregister = false, silent = false;
    std::string path;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "/u") == 0 || std::strcmp(a, "-u") == 0) {
            unregister = true;
        } else if (std::strcmp(a, "/s") == 0 || std::strcmp(a, "-s") == 0) {
            silent = true;
        } else if (path.empty() && a[0] != '/' && a[0] != '-') {
            path = a;
        } else if (path.empty() && a[0] == '/' && std::strlen(a) > 2) {
            path = a;  // an absolute path
        } else {
            std::fprintf(stderr, "usage: mmr-regsvr [/u] [/s] MODULE\n");
            return mmr::tools::kRegsvrUsage;
        }
    }
    if (path.empty()) {
        std::fprintf(stderr, "usage: mmr-regsvr [/u] [/s] MODULE\n");
        return mmr::tools::kRegsvrUsage;
    }
    std::string message;
    const mmr::tools::RegsvrResult r = mmr::tools::RunRegsvr(path, unregister, &message);
    std::fflush(stdout);  // the module's own messages first
    if (r != mmr::tools::kRegsvrOk)
        std::fprintf(stderr, "%s\n", message.c_str());
    else if (!silent)
        std::printf("%s\n", message.c_str());
    return r;
}
