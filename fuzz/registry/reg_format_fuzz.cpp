// The other direction of the .reg store: a tree built as the registry adapter would build
// it (key and value names it accepts, any type, any bytes) must be written by FormatRegText
// in a form ParseRegText reads back to the same tree. Otherwise a save loses data.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/registry/tree_compare.h"
#include "platform/host/registry/reg_text.h"

using mmr::host::FormatRegText;
using mmr::host::ParseRegText;
using mmr::host::RegKeyNode;
using mmr::host::RegTree;
using mmr::host::RegValue;
using mmr::os::RegRoot;

namespace {

// The names the registry adapter lets through: no control characters, keys of at most 255
// characters per component, values of at most 16383.
bool Printable(const std::string& s) {
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f)
            return false;
    }
    return true;
}

bool ValidPath(const std::string& path) {
    for (const std::string& part : mmr::host::SplitKeyPath(path)) {
        if (part.size() > 255 || !Printable(part))
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    RegTree tree;
    while (in.remaining_bytes() > 0) {
        const RegRoot root = in.ConsumeBool() ? RegRoot::ClassesRoot : RegRoot::LocalMachine;
        const std::string path = in.ConsumeRandomLengthString(300);
        if (!ValidPath(path))
            continue;
        RegKeyNode* key = tree.Create(root, path);
        switch (in.ConsumeIntegralInRange<int>(0, 3)) {
            case 0:
                break;  // the key alone
            case 1:
                if (!mmr::host::SplitKeyPath(path).empty())
                    tree.DeleteTree(root, path);
                break;
            default: {
                RegValue v;
                v.name = in.ConsumeRandomLengthString(64);
                if (!Printable(v.name))
                    break;
                // Mostly the common types, so their special forms are reached.
                const int kind = in.ConsumeIntegralInRange<int>(0, 4);
                v.type = kind < 4 ? static_cast<DWORD>(kind) : in.ConsumeIntegral<DWORD>();
                const std::string bytes = in.ConsumeRandomLengthString(64);
                v.data.assign(bytes.begin(), bytes.end());
                if (in.ConsumeBool())
                    key->DeleteValue(v.name);
                else
                    key->SetValue(std::move(v));
                break;
            }
        }
    }
    const std::string text = FormatRegText(tree);
    RegTree again;
    std::string error;
    if (!ParseRegText(text, &again, &error))
        mmr::fuzz::RoundTripFailed("formatted tree does not parse: " + error, text, "");
    mmr::fuzz::ExpectSameTrees(tree, again, text);
    return 0;
}
