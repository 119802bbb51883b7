/*
 * Reads registry text into a tree and writes a tree back as such text. The reader joins wrapped
 * hex lines into logical ones, requires the header first, then lets each section line choose the
 * key that following value lines change; edits apply in file order, and the first bad line ends
 * the parse with its number. The writer walks each root depth-first and gives every value a form
 * the reader turns back into the same type and bytes. The escaping and hex helpers come in pairs,
 * so a change to one side needs its match on the other.
 */
#include "platform/host/registry/reg_text.h"

#include <cstdio>
#include <vector>

#include "platform/com/guid_text.h"

namespace mmr::host {
namespace {

using os::RegRoot;

constexpr DWORD kRegSz = os::kRegSz;
constexpr DWORD kRegBinary = os::kRegBinary;
constexpr DWORD kRegDword = os::kRegDword;

struct RootName {
    std::string_view name;
    RegRoot root;
};
// Serves both directions: the reader accepts just these names, so a short form such as HKLM is
// refused, and the writer emits the roots in this order.
constexpr RootName kRoots[] = {{"HKEY_LOCAL_MACHINE", RegRoot::LocalMachine},
                               {"HKEY_CLASSES_ROOT", RegRoot::ClassesRoot}};

bool IsSpace(char c) {
    return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (IsSpace(s.front()) || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (IsSpace(s.back()) || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Reads a quoted text at the start of *s (\\ and \" are the only escapes) and consumes it.
bool ReadQuoted(std::string_view* s, std::string* out, std::string* why) {
    if (s->empty() || s->front() != '"') {
        *why = "expected '\"'";
        return false;
    }
    out->clear();
    size_t i = 1;
    for (; i < s->size(); ++i) {
        char c = (*s)[i];
        if (c == '"')
            break;
        if (c == '\\') {
            if (i + 1 >= s->size() || ((*s)[i + 1] != '\\' && (*s)[i + 1] != '"')) {
                *why = "invalid escape in quoted text (only \\\\ and \\\" are allowed)";
                return false;
            }
            // Taking the escaped character here keeps \" from reaching the end test above: a\"b in
            // quotes reads as a"b.
            c = (*s)[++i];
        }
        out->push_back(c);
    }
    if (i >= s->size()) {
        *why = "unterminated quoted text";
        return false;
    }
    // i stands on the closing quote; what follows stays in *s for the caller, which looks there
    // for '=' or for stray text.
    s->remove_prefix(i + 1);
    return true;
}

// Bytes are two hex digits each, with blanks allowed around them: 01, ff gives 1 and 255. Empty
// text is a valid value of no bytes, but an empty item between commas is an error. On failure *out
// keeps the bytes read so far.
bool ParseHexBytes(std::string_view s, std::vector<BYTE>* out, std::string* why) {
    out->clear();
    s = Trim(s);
    if (s.empty())
        return true;
    size_t start = 0;
    while (true) {
        size_t comma = s.find(',', start);
        std::string_view item =
            Trim(s.substr(start, comma == std::string_view::npos ? s.npos : comma - start));
        if (item.size() != 2 || MmrHexDigitValue(item[0]) < 0 || MmrHexDigitValue(item[1]) < 0) {
            // A trailing comma (left by a wrapped line) ends the list.
            if (item.empty() && comma == std::string_view::npos && !out->empty())
                return true;
            *why = "invalid hex byte '" + std::string(item) + "'";
            return false;
        }
        out->push_back(
            static_cast<BYTE>(MmrHexDigitValue(item[0]) << 4 | MmrHexDigitValue(item[1])));
        if (comma == std::string_view::npos)
            return true;
        start = comma + 1;
    }
}

// Parses the data after '='; *remove is set for "-".
bool ParseData(std::string_view s, RegValue* value, bool* remove, std::string* why) {
    *remove = false;
    s = Trim(s);
    if (s == "-") {
        *remove = true;
        return true;
    }
    if (!s.empty() && s.front() == '"') {
        std::string text;
        if (!ReadQuoted(&s, &text, why))
            return false;
        if (!Trim(s).empty()) {
            *why = "unexpected text after the quoted value";
            return false;
        }
        value->type = kRegSz;
        value->data.assign(text.begin(), text.end());
        // The stored data includes the terminating NUL, so "ab" takes three bytes.
        value->data.push_back(0);
        return true;
    }
    if (s.substr(0, 6) == "dword:") {
        std::string_view digits = s.substr(6);
        // Eight digits fill 32 bits, so the shifts below cannot lose any; dword:10 gives 16.
        if (digits.empty() || digits.size() > 8) {
            *why = "dword value needs 1 to 8 hex digits";
            return false;
        }
        DWORD v = 0;
        for (char c : digits) {
            if (MmrHexDigitValue(c) < 0) {
                *why = "invalid hex digit in dword value";
                return false;
            }
            v = v << 4 | static_cast<DWORD>(MmrHexDigitValue(c));
        }
        value->type = kRegDword;
        value->data.resize(4);
        os::RegDwordToBytes(v, value->data.data());
        return true;
    }
    if (s.substr(0, 4) == "hex:") {
        value->type = kRegBinary;
        return ParseHexBytes(s.substr(4), &value->data, why);
    }
    if (s.substr(0, 4) == "hex(") {
        size_t close = s.find("):", 4);
        // The type digits start at index 4, so close == 4 means none and close > 12 more than
        // eight. In hex(7): close is 5 and the type 7.
        if (close == std::string_view::npos || close == 4 || close > 12) {
            *why = "malformed hex(type): prefix";
            return false;
        }
        DWORD type = 0;
        for (char c : s.substr(4, close - 4)) {
            if (MmrHexDigitValue(c) < 0) {
                *why = "invalid type number in hex(type):";
                return false;
            }
            type = type << 4 | static_cast<DWORD>(MmrHexDigitValue(c));
        }
        value->type = type;
        return ParseHexBytes(s.substr(close + 2), &value->data, why);
    }
    *why = "unknown value data (expected \"text\", dword:, hex: or hex(type):)";
    return false;
}

// "[HKEY_...\path]" or "[-HKEY_...\path]".
bool ParseSection(std::string_view line, RegRoot* root, std::string* path, bool* remove,
                  std::string* why) {
    // The caller has seen '[' at the front, so the line is not empty; a lone '[' fails here, which
    // leaves at least two characters for the substr below.
    if (line.back() != ']') {
        *why = "section line must end with ']'";
        return false;
    }
    std::string_view inner = line.substr(1, line.size() - 2);
    *remove = !inner.empty() && inner.front() == '-';
    if (*remove)
        inner.remove_prefix(1);
    std::string_view root_name = inner.substr(0, inner.find('\\'));
    for (const RootName& r : kRoots) {
        if (RegNameEquals(r.name, root_name)) {
            *root = r.root;
            *path = root_name.size() < inner.size() ? inner.substr(root_name.size() + 1) : "";
            for (const std::string& part : SplitKeyPath(*path)) {
                if (part.size() > 255) {
                    *why = "key name longer than 255 characters";
                    return false;
                }
            }
            // A root by itself is a valid section for values; only its removal is refused.
            if (*remove && SplitKeyPath(*path).empty()) {
                *why = "a root key cannot be removed";
                return false;
            }
            return true;
        }
    }
    *why = "unknown root key '" + std::string(root_name) +
           "' (HKEY_LOCAL_MACHINE or HKEY_CLASSES_ROOT)";
    return false;
}

void AppendQuoted(std::string* out, std::string_view text) {
    out->push_back('"');
    for (char c : text) {
        if (c == '\\' || c == '"')
            out->push_back('\\');
        out->push_back(c);
    }
    out->push_back('"');
}

// A REG_SZ keeps the "text" form only when that form reads back to the same bytes: one
// terminating NUL, no other NUL, nothing that would break the line.
bool FitsQuotedForm(const std::vector<BYTE>& data) {
    if (data.empty() || data.back() != 0)
        return false;
    // The last byte, the NUL, is left out of the check. Everything below 0x20 fails, which covers
    // inner NULs and line ends; bytes from 0x80 up pass, so UTF-8 text stays readable.
    for (size_t i = 0; i + 1 < data.size(); ++i) {
        if (data[i] < 0x20 || data[i] == 0x7f)
            return false;
    }
    return true;
}

// Writes the list on one line without a trailing comma; empty data adds nothing, which
// ParseHexBytes reads back as no bytes.
void AppendHex(std::string* out, const std::vector<BYTE>& data) {
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < data.size(); ++i) {
        if (i > 0)
            out->push_back(',');
        out->push_back(kDigits[data[i] >> 4]);
        out->push_back(kDigits[data[i] & 15]);
    }
}

void AppendValue(std::string* out, const RegValue& v) {
    if (v.name.empty())
        out->push_back('@');
    else
        AppendQuoted(out, v.name);
    out->push_back('=');
    char buf[32];
    // A REG_SZ that does not fit the quoted form, or a dword not of four bytes, falls through to
    // hex(type):, which keeps any type and length.
    if (v.type == kRegSz && FitsQuotedForm(v.data)) {
        AppendQuoted(
            out, std::string_view(reinterpret_cast<const char*>(v.data.data()), v.data.size() - 1));
    } else if (v.type == kRegDword && v.data.size() == 4) {
        const DWORD d = os::RegDwordFromBytes(v.data.data());
        std::snprintf(buf, sizeof buf, "dword:%08x", static_cast<unsigned>(d));
        out->append(buf);
    } else if (v.type == kRegBinary) {
        out->append("hex:");
        AppendHex(out, v.data);
    } else {
        std::snprintf(buf, sizeof buf, "hex(%x):", static_cast<unsigned>(v.type));
        out->append(buf);
        AppendHex(out, v.data);
    }
    out->push_back('\n');
}

void AppendKey(std::string* out, const RegKeyNode& key, const std::string& full_name,
               bool is_root) {
    // A key without values still gets its section, or it would be lost on reading back; a root
    // without values of its own is left out.
    if (!is_root || !key.values().empty()) {
        out->append("\n[").append(full_name).append("]\n");
        for (const RegValue& v : key.values())
            AppendValue(out, v);
    }
    for (const auto& child : key.children())
        AppendKey(out, *child, full_name + "\\" + child->name(), false);
}

}  // namespace

bool ParseRegText(std::string_view text, RegTree* out, std::string* error) {
    *out = RegTree();
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    bool seen_header = false;
    RegKeyNode* current = nullptr;  // nullptr before any section and after [-KEY]
    bool in_removed_section = false;
    int line_no = 0;
    size_t pos = 0;
    auto fail = [&](int line, const std::string& why) {
        *error = "line " + std::to_string(line) + ": " + why;
        return false;
    };
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view raw = text.substr(pos, end - pos);
        // May step one past the end when the last line has no newline; the < in the loop tests
        // allows for it.
        pos = end + 1;
        ++line_no;
        // Errors in a wrapped value name the line it started on.
        const int first_line = line_no;
        std::string logical(Trim(raw));
        // Only a hex list wraps, always after a comma or right after its prefix; a comment
        // or a section line that happens to end that way must not swallow the next line.
        const bool value_line = !logical.empty() && (logical[0] == '"' || logical[0] == '@');
        auto continues = [&] {
            return value_line && logical.size() >= 2 && logical.back() == '\\' &&
                   (logical[logical.size() - 2] == ',' || logical[logical.size() - 2] == ':');
        };
        while (continues() && pos < text.size()) {
            logical.pop_back();
            end = text.find('\n', pos);
            if (end == std::string_view::npos)
                end = text.size();
            logical.append(Trim(text.substr(pos, end - pos)));
            pos = end + 1;
            ++line_no;
        }
        std::string_view line = logical;
        // Skipped before the header test, so blank lines and comments may come ahead of the
        // header.
        if (line.empty() || line.front() == ';')
            continue;
        if (!seen_header) {
            if (line != kRegFileHeader)
                return fail(first_line,
                            "expected the header \"" + std::string(kRegFileHeader) + "\"");
            seen_header = true;
            continue;
        }
        std::string why;
        if (line.front() == '[') {
            RegRoot root;
            std::string path;
            bool remove = false;
            if (!ParseSection(line, &root, &path, &remove, &why))
                return fail(first_line, why);
            if (remove) {
                out->DeleteTree(root, path);
                // current may point into the subtree that goes away, so it is cleared with it.
                current = nullptr;
                in_removed_section = true;
            } else {
                current = out->Create(root, path);
                in_removed_section = false;
            }
            continue;
        }
        RegValue value;
        std::string_view rest = line;
        // '@' names the key's default value, kept under the empty name.
        if (rest.front() == '@') {
            rest.remove_prefix(1);
        } else if (!ReadQuoted(&rest, &value.name, &why)) {
            return fail(first_line, why);
        }
        rest = Trim(rest);
        if (rest.empty() || rest.front() != '=')
            return fail(first_line, "expected '=' after the value name");
        rest.remove_prefix(1);
        bool remove = false;
        // Parsed before the section test, so a malformed value under a removed key is still an
        // error.
        if (!ParseData(rest, &value, &remove, &why))
            return fail(first_line, why);
        if (current == nullptr) {
            if (in_removed_section)
                continue;  // values under a removed key are ignored, as on import
            return fail(first_line, "value outside of any [key] section");
        }
        // The tree began empty, so a removal can only undo what earlier lines of the same text
        // set.
        if (remove)
            current->DeleteValue(value.name);
        else
            current->SetValue(std::move(value));
    }
    if (!seen_header)
        return fail(line_no == 0 ? 1 : line_no,
                    "empty file: expected the header \"" + std::string(kRegFileHeader) + "\"");
    return true;
}

std::string FormatRegText(const RegTree& tree) {
    std::string out(kRegFileHeader);
    out.push_back('\n');
    for (const RootName& r : kRoots)
        AppendKey(&out, tree.Root(r.root), std::string(r.name), true);
    return out;
}

}  // namespace mmr::host
