// The registry store's .reg text reader. Whatever it accepts must come back unchanged
// through FormatRegText and a second parse: keys (names, spelling, order), values (names,
// types, bytes, order). Anything else loses registry data on the next save.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/host/registry/reg_text.h"

using mmr::host::FormatRegText;
using mmr::host::ParseRegText;
using mmr::host::RegKeyNode;
using mmr::host::RegTree;
using mmr::os::RegRoot;

namespace {

[[noreturn]] void Fail(const std::string& what, std::string_view text, const std::string& again) {
    std::fprintf(stderr, "reg text round trip: %s\n--- formatted ---\n%.*s\n--- reparsed ---\n%s\n",
                 what.c_str(), static_cast<int>(text.size()), text.data(), again.c_str());
    std::abort();
}

// Exact comparison: the store keeps first spellings and order, so they must survive too.
bool SameKey(const RegKeyNode& a, const RegKeyNode& b, std::string* where) {
    if (a.name() != b.name()) {
        *where = "key name '" + a.name() + "' became '" + b.name() + "'";
        return false;
    }
    if (a.values().size() != b.values().size()) {
        *where = "key '" + a.name() + "' has " + std::to_string(a.values().size()) +
                 " values, then " + std::to_string(b.values().size());
        return false;
    }
    for (size_t i = 0; i < a.values().size(); ++i) {
        const auto& x = a.values()[i];
        const auto& y = b.values()[i];
        if (x.name != y.name || x.type != y.type || x.data != y.data) {
            *where = "value '" + x.name + "' of key '" + a.name() + "' changed";
            return false;
        }
    }
    if (a.children().size() != b.children().size()) {
        *where = "key '" + a.name() + "' has " + std::to_string(a.children().size()) +
                 " subkeys, then " + std::to_string(b.children().size());
        return false;
    }
    for (size_t i = 0; i < a.children().size(); ++i) {
        if (!SameKey(*a.children()[i], *b.children()[i], where))
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    RegTree tree;
    std::string error;
    if (!ParseRegText(text, &tree, &error)) {
        if (error.rfind("line ", 0) != 0)
            Fail("refusal without a line number: " + error, text, "");
        return 0;
    }
    const std::string formatted = FormatRegText(tree);
    RegTree again;
    if (!ParseRegText(formatted, &again, &error))
        Fail("formatted text does not parse: " + error, formatted, "");
    std::string where;
    for (RegRoot root : {RegRoot::LocalMachine, RegRoot::ClassesRoot}) {
        if (!SameKey(tree.Root(root), again.Root(root), &where))
            Fail(where, formatted, FormatRegText(again));
    }
    if (FormatRegText(again) != formatted)
        Fail("second format differs", formatted, FormatRegText(again));
    return 0;
}
