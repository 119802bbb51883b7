// The URL source filter's URL split and transport rewrite on any UTF-16 text (lone
// surrogates included) and any configured real transport: no crash, no overflow, and the
// stored URL is either the caller's or the real transport followed by the caller's text from
// its first colon on, never longer than the 8-bit buffer allows.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "platform/com/wstring.h"
#include "platform/os/registry.h"
#include "srcfilter/transport.h"

namespace {

using namespace mmr::os;

std::string Lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Every key under the transports key exists and holds the same values: the fuzzed real
// transport (plain or numbered) and alternate source filter.
class FuzzRegistry : public Registry {
public:
    std::map<std::string, std::string> values;  // lower-case value name -> text

    LONG OpenKey(RegRoot root, const std::string& path, RegKey* out) override {
        const std::string prefix = Lower(mmr::src::kTransportsKey);
        if (root != RegRoot::LocalMachine || Lower(path).compare(0, prefix.size(), prefix) != 0)
            return kRegNotFound;
        *out = 1;
        return kRegOk;
    }
    LONG CreateKey(RegRoot, const std::string&, RegKey*) override { return kRegAccessDenied; }
    LONG QueryValue(RegKey key, const std::string& name, DWORD* type, BYTE* data,
                    DWORD* size) override {
        if (key != 1)
            return kRegInvalidHandle;
        auto it = values.find(Lower(name));
        if (it == values.end())
            return kRegNotFound;
        const DWORD need = static_cast<DWORD>(it->second.size() + 1);
        if (type != nullptr)
            *type = kRegSz;
        if (data == nullptr) {
            *size = need;
            return kRegOk;
        }
        if (*size < need) {
            *size = need;
            return kRegMoreData;
        }
        std::memcpy(data, it->second.c_str(), need);
        *size = need;
        return kRegOk;
    }
    LONG SetValue(RegKey, const std::string&, DWORD, const BYTE*, DWORD) override {
        return kRegAccessDenied;
    }
    LONG DeleteValue(RegKey, const std::string&) override { return kRegAccessDenied; }
    LONG DeleteKeyTree(RegRoot, const std::string&) override { return kRegAccessDenied; }
    LONG CloseKey(RegKey) override { return kRegOk; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    FuzzRegistry reg;
    const int32_t number = in.ConsumeIntegral<int32_t>();
    const std::string real = in.ConsumeRandomLengthString(120);
    if (in.ConsumeBool())
        reg.values["real transport " + std::to_string(number)] = real;
    else
        reg.values["real transport"] = real;
    reg.values["alternate source filter"] = in.ConsumeRandomLengthString(60);
    MmrWString url;
    while (in.remaining_bytes() >= 2)
        url.push_back(static_cast<WCHAR>(in.ConsumeIntegral<uint16_t>()));
    url.erase(std::find(url.begin(), url.end(), WCHAR(0)), url.end());

    Registry* previous = SetRegistry(&reg);
    MmrWString stored = url;
    const mmr::src::TransportSettings settings = mmr::src::ApplyTransportSettings(&stored, number);
    SetRegistry(previous);

    std::string narrow, before;
    const bool hasNarrow = MmrWideToUtf8(url, &before);
    if (stored == url)
        return 0;
    // Changed: the caller's text had an 8-bit form that fit, a colon, and a real transport.
    if (!hasNarrow || !MmrWideToUtf8(stored, &narrow) || settings.realTransport.empty())
        std::abort();
    const size_t colon = before.find(':');
    if (colon == std::string::npos || colon >= mmr::src::kPartBufferSize ||
        before.size() >= mmr::src::kUrlBufferSize || narrow.size() >= mmr::src::kUrlBufferSize ||
        narrow != settings.realTransport + before.substr(colon))
        std::abort();

    std::string protocol, extension;
    if (mmr::src::ParseUrl(before, &protocol, &extension)) {
        if (protocol != before.substr(0, colon))
            std::abort();
        if (!extension.empty() &&
            (extension[0] != '.' || extension.size() > before.size() ||
             before.compare(before.size() - extension.size(), extension.size(), extension) != 0 ||
             extension.find('.', 1) != std::string::npos))
            std::abort();
    }
    return 0;
}
