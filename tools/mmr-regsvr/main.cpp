// mmr-regsvr [/u] [/s] MODULE: registers (or with /u unregisters) MODULE in the registry
// store that $MMR_REGISTRY names. /s prints only failures. --help and --version exit 0.
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/mmr-regsvr/regsvr.h"

namespace {

const char kUsage[] =
    "usage: mmr-regsvr [/u] [/s] [--] MODULE\n"
    "Registers MODULE (calls its DllRegisterServer) in the host registry store, as regsvr32\n"
    "does on Windows; the store is $MMR_REGISTRY, else ~/.config/mmr/registry.reg.\n"
    "  /u, -u       unregister (DllUnregisterServer)\n"
    "  /s, -s, -q   print only failures\n"
    "  --version    the version\n"
    "  --help       this text\n"
    "Exit codes as regsvr32's: 0 done, 1 bad arguments, 3 the module does not load, 4 it\n"
    "lacks the entry point, 5 the entry point failed.\n";

}  // namespace

// Arguments are handled in one pass from left to right, so the first one that ends the run decides
// the exit code: `--help` before a bad switch exits 0, after it exits 1. Switches may also follow
// the module path, since RunRegsvr is called only once the whole line has been read.
int main(int argc, char** argv) {
    bool unregister = false, silent = false, operands = false;
    std::string path;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (!operands && (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0 ||
                          std::strcmp(a, "/?") == 0)) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (!operands && std::strcmp(a, "--version") == 0) {
            std::printf("mmr-regsvr %s\n", MMR_TOOL_VERSION);
            return 0;
        }
        if (!operands && std::strcmp(a, "--") == 0) {
            // From here on each argument is an operand, so `-- -u` names a module called `-u`.
            operands = true;
        } else if (operands) {
            if (!path.empty()) {
                std::fputs(kUsage, stderr);
                return mmr::tools::kRegsvrUsage;
            }
            path = a;
        } else if (std::strcmp(a, "-q") == 0) {
            silent = true;
        } else if (std::strcmp(a, "/u") == 0 || std::strcmp(a, "-u") == 0) {
            unregister = true;
        } else if (std::strcmp(a, "/s") == 0 || std::strcmp(a, "-s") == 0) {
            silent = true;
        } else if (path.empty() && a[0] != '/' && a[0] != '-') {
            // An empty `path` means no module yet; a second one fails this test and the next, and
            // ends in the usage error.
            path = a;
        } else if (path.empty() && a[0] == '/' && std::strlen(a) > 2) {
            // The length separates switches from paths: `/x` has two characters and is refused as
            // an unknown switch, while `/lib/a.so` is taken as the module. A two-character path
            // such as `/m` needs `--` before it.
            path = a;  // an absolute path
        } else {
            std::fputs(kUsage, stderr);
            return mmr::tools::kRegsvrUsage;
        }
    }
    if (path.empty()) {
        std::fputs(kUsage, stderr);
        return mmr::tools::kRegsvrUsage;
    }
    std::string message;
    const mmr::tools::RegsvrResult r = mmr::tools::RunRegsvr(path, unregister, &message);
    // stdout is usually buffered when piped but stderr is not, so without the flush a failure
    // message could overtake earlier output.
    std::fflush(stdout);  // the module's own messages first
    if (r != mmr::tools::kRegsvrOk)
        std::fprintf(stderr, "%s\n", message.c_str());
    else if (!silent)
        std::printf("%s\n", message.c_str());
    // The enum value is the exit code, so kRegsvrNoEntry exits with 4.
    return r;
}
