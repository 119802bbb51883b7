// The registry store's .reg text reader. Whatever it accepts must come back unchanged
// through FormatRegText and a second parse: keys (names, spelling, order), values (names,
// types, bytes, order). Anything else loses registry data on the next save.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/registry/tree_compare.h"
#include "platform/host/registry/reg_text.h"

using mmr::host::FormatRegText;
using mmr::host::ParseRegText;
using mmr::host::RegTree;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    RegTree tree;
    std::string error;
    if (!ParseRegText(text, &tree, &error)) {
        if (error.rfind("line ", 0) != 0)
            mmr::fuzz::RoundTripFailed("refusal without a line number: " + error, text, "");
        return 0;
    }
    const std::string formatted = FormatRegText(tree);
    RegTree again;
    if (!ParseRegText(formatted, &again, &error))
        mmr::fuzz::RoundTripFailed("formatted text does not parse: " + error, formatted, "");
    mmr::fuzz::ExpectSameTrees(tree, again, formatted);
    if (FormatRegText(again) != formatted)
        mmr::fuzz::RoundTripFailed("second format differs", formatted, FormatRegText(again));
    return 0;
}
