/*
 * Vets a command header, then unpacks the payload into fields for the log and the few values the
 * client acts on. CheckCommandHeader must pass before DecodeCommandPayload runs, because the
 * fixed-offset reads there do not look at the payload's size. Both return false with a cause in
 * *error and leave *error alone on success. Nothing is kept between calls.
 */
#include "client/command_view.h"

#include "client/catalog.h"
#include "client/guid_text.h"
#include "client/payload_checksum.h"

namespace mmr::client {
namespace {

// Puts name and number together for a cause, in the form "NAME (11)".
std::string Name(int32_t id) {
    return std::string(CommandNameOrUnknown(id)) + " (" + std::to_string(id) + ")";
}

// The size of cp picks the length: a lead byte with the top bits, then 6 bits in each further
// byte. U+00E9 gives C3 A9, since 0xE9 >> 6 is 3 and 0xE9 & 0x3F is 0x29; U+20AC gives E2 82 AC.
// The caller must pass no surrogate and nothing above 0x10FFFF, as neither is checked here.
void AppendUtf8(std::string* out, uint32_t cp) {
    if (cp < 0x80) {
        out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out->push_back(static_cast<char>(0xC0 | cp >> 6));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | cp >> 12));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | cp >> 18));
        out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        // The bounds test comes before text[i + 1] is read, so a high surrogate at the very end
        // falls to the next branch.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // Each half carries 10 bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600;
            // the extra ++i then skips the low half.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // Only this unit is replaced. The next is read in its own right, so D800 0041 gives
            // U+FFFD and then "A".
            c = 0xFFFD;
        }
        AppendUtf8(&out, c);
    }
    return out;
}

bool CheckCommandHeader(const MmrCommandHeader& h, std::string* error) {
    // Tested first, because the later causes name the command.
    if (!IsCatalogCommand(h.commandId)) {
        *error = "command id " + std::to_string(h.commandId) + " is not a command of the catalog";
        return false;
    }
    if (h.reserved != 0) {
        *error = Name(h.commandId) + " has reserved word " + std::to_string(h.reserved) + ", not 0";
        return false;
    }
    if (h.sessionId < 0) {
        *error = Name(h.commandId) + " has negative session id " + std::to_string(h.sessionId);
        return false;
    }
    // Applies to every command, so that one without a fixed length still has a bound before its
    // payload is read. The limit itself is allowed.
    if (h.payloadLength < 0 || h.payloadLength > kMmrMaxPayload) {
        *error = Name(h.commandId) + " announces an absurd payload length " +
                 std::to_string(h.payloadLength) + " (limit " + std::to_string(kMmrMaxPayload) +
                 ")";
        return false;
    }
    int32_t fixed = FixedPayloadLength(h.commandId);
    // A negative value stands for no fixed length; such a payload is judged when it is decoded.
    if (fixed >= 0 && h.payloadLength != fixed) {
        *error = Name(h.commandId) + " has payload length " + std::to_string(h.payloadLength) +
                 ", expected " + std::to_string(fixed);
        return false;
    }
    return true;
}

// Sets only the optional that belongs to the command and clears none of the others, so *view
// should come in fresh. On failure *line has gained nothing, since a decode whose result is tested
// comes before its fields are added.
bool DecodeCommandPayload(const MmrCommandHeader& h, std::span<const uint8_t> p, CommandView* view,
                          JsonLine* line, std::string* error) {
    view->header = h;
    // May be null for an empty payload; the default case below does not touch it.
    const uint8_t* b = p.data();
    switch (h.commandId) {
        case RUN:
            line->Int("start", MmrGetLeI64(b));
            break;
        case VIDEO_WINDOW:
            line->Int("left", MmrGetLeI32(b))
                .Int("top", MmrGetLeI32(b + 4))
                .Int("width", MmrGetLeI32(b + 8))
                .Int("height", MmrGetLeI32(b + 12));
            break;
        case SET_VOLUME:
            line->Int("volume", MmrGetLeI32(b));
            break;
        case SET_BALANCE:
            line->Int("balance", MmrGetLeI32(b));
            break;
        case COLOR_KEY:
            line->Int("red", MmrGetLeI32(b))
                .Int("green", MmrGetLeI32(b + 4))
                .Int("blue", MmrGetLeI32(b + 8));
            break;
        case INITIALIZE_PROXY: {
            MmrProxyVersion v;
            MmrProxyVersion::Decode(p, &v);
            line->Str("version", std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
                                     std::to_string(v.build) + "." + std::to_string(v.revision));
            break;
        }
        case SET_POSITIONS: {
            MmrSetPositions s;
            MmrSetPositions::Decode(p, &s);
            line->Int("current", s.current)
                .Uint("current_flags", s.currentFlags)
                .Int("stop", s.stop)
                .Uint("stop_flags", s.stopFlags);
            view->positions = s;
            break;
        }
        case CONNECT_SOCKET: {
            MmrConnectSocketPayload c;
            if (!MmrConnectSocketPayload::Decode(p, &c)) {
                *error = "CONNECT_SOCKET (11) host address has no terminating NUL";
                return false;
            }
            line->Bytes("address", c.hostAddress).Int("port", c.port);
            view->connect = c;
            break;
        }
        case VIDEO_FORMAT:
        case AUDIO_FORMAT: {
            MmrMediaTypeRecord mt;
            if (!MmrMediaTypeRecord::Decode(p, &mt)) {
                *error = Name(h.commandId) + " payload of " + std::to_string(p.size()) +
                         " bytes is not a media-type record (68 bytes, pUnk 0, then cbFormat "
                         "format bytes)";
                return false;
            }
            // The checksum covers the whole record as received, not just the format bytes that
            // cb_format counts.
            line->Str("majortype", GuidToText(mt.majortype))
                .Str("subtype", GuidToText(mt.subtype))
                .Str("formattype", GuidToText(mt.formattype))
                .Uint("cb_format", mt.format.size())
                .Str("checksum", PayloadChecksumText(p.data(), p.size()));
            view->subtype = mt.subtype;
            break;
        }
        case OPEN_URL: {
            std::u16string url;
            if (!MmrDecodeUrl(p, &url)) {
                *error = "OPEN_URL (13) payload has an odd length " + std::to_string(p.size()) +
                         ", not whole UTF-16 code units";
                return false;
            }
            // The URL goes to the log line only; *view has no field for it.
            line->Str("url", Utf16ToUtf8(url));
            break;
        }
        default:
            break;
    }
    return true;
}

}  // namespace mmr::client
