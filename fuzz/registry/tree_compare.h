// Exact comparison of two registry trees for the round-trip targets: the store keeps first
// spellings and order, so they must survive a save as much as names, types and bytes.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/host/registry/reg_text.h"

namespace mmr::fuzz {

[[noreturn]] inline void RoundTripFailed(const std::string& what, std::string_view text,
                                         const std::string& again) {
    std::fprintf(stderr, "reg text round trip: %s\n--- formatted ---\n%.*s\n--- reparsed ---\n%s\n",
                 what.c_str(), static_cast<int>(text.size()), text.data(), again.c_str());
    std::abort();
}

inline bool SameKey(const host::RegKeyNode& a, const host::RegKeyNode& b, std::string* where) {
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

// Aborts with the difference unless `again` (parsed from `text`) equals `tree`.
inline void ExpectSameTrees(const host::RegTree& tree, const host::RegTree& again,
                            std::string_view text) {
    std::string where;
    for (os::RegRoot root : {os::RegRoot::LocalMachine, os::RegRoot::ClassesRoot}) {
        if (!SameKey(tree.Root(root), again.Root(root), &where))
            RoundTripFailed(where, text, host::FormatRegText(again));
    }
}

}  // namespace mmr::fuzz
