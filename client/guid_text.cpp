#include "client/guid_text.h"

#include "platform/com/guid_text.h"

namespace mmr::client {

bool ParseGuidText(const std::string& text, GUID* out) {
    if (text.size() == 4) {
        // FOURCC subtype: the code's bytes, first character lowest, as Data1.
        GUID g{0, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
        for (int i = 0; i < 4; ++i)
            g.Data1 |= static_cast<uint32_t>(static_cast<uint8_t>(text[i])) << (8 * i);
        *out = g;
        return true;
    }
    return MmrGuidFromString(text, out);
}

std::string GuidToText(const GUID& g) {
    return MmrGuidToBracedString(g);
}

}  // namespace mmr::client
