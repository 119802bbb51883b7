// The readers of values from the registry file. The input is a .reg store as an
// administrator or another program may have written it; once it parses, it becomes the
// process's registry (a real file store) and every reader runs over what it holds: the typed
// value reads, the filter registrations the mapper lists, the protocol entries that choose a
// source filter, the firewall's authorised applications and the InprocServer32 path that
// activation loads. Each answer is checked against the parsed tree: a reader may skip an
// entry it cannot use, but never report what the file does not say.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/activation.h"
#include "platform/com/guid_text.h"
#include "platform/com/wstring.h"
#include "platform/host/graph/filter_registry.h"
#include "platform/host/graph/source_chooser.h"
#include "platform/host/registry/reg_text.h"
#include "platform/os/firewall.h"
#include "platform/os/host/file_registry.h"
#include "platform/os/host/firewall_store.h"
#include "platform/os/registry.h"

using namespace mmr;
using host::RegKeyNode;
using host::RegTree;
using os::RegRoot;

namespace {

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "registry readers: %s\n", what.c_str());
    std::abort();
}

// Activation must not load whatever a hostile file names: the module loader is replaced
// (see CMakeLists.txt) by one that records the path and loads nothing.
std::vector<std::string> g_loads;

std::string g_dir;
std::string g_store;

// What a REG_SZ reads as: up to its first terminator.
std::string Text(const std::vector<BYTE>& data) {
    const auto end = std::find(data.begin(), data.end(), BYTE{0});
    return std::string(data.begin(), end);
}

// The keys a handle can name: the adapter refuses names it could never have written.
bool Addressable(const std::string& path) {
    for (const std::string& part : host::SplitKeyPath(path)) {
        if (part.size() > 255 || std::any_of(part.begin(), part.end(), [](char c) {
                return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
            }))
            return false;
    }
    return true;
}

const host::RegValue* Value(const RegTree& tree, RegRoot root, const std::string& path,
                            const std::string& name) {
    if (!Addressable(path))
        return nullptr;
    const RegKeyNode* key = tree.Find(root, path);
    return key ? key->FindValue(name) : nullptr;
}

// QueryDword, QueryString and RegStringFromBytes on every value (a bounded number of them).
void TypedReads(const RegTree& tree, RegRoot root, const RegKeyNode& key, const std::string& path,
                int* budget) {
    for (const host::RegValue& v : key.values()) {
        if (--*budget < 0)
            return;
        // A copy of its own, so a read past the value is an ASan report.
        auto bytes = std::make_unique<BYTE[]>(v.data.size());
        std::copy(v.data.begin(), v.data.end(), bytes.get());
        if (os::RegStringFromBytes(bytes.get(), v.data.size()) != Text(v.data))
            Fail("RegStringFromBytes of \"" + v.name + "\" under " + path);
        const host::RegValue* want = Value(tree, root, path, v.name);
        DWORD d = 0;
        const bool isDword = want && want->type == os::kRegDword && want->data.size() == 4;
        if (os::QueryDword(root, path, v.name, &d) != isDword ||
            (isDword && d != os::RegDwordFromBytes(want->data.data())))
            Fail("QueryDword \"" + v.name + "\" under " + path);
        std::string s;
        const bool isString = want && want->type == os::kRegSz;
        if (os::QueryString(root, path, v.name, &s) != isString ||
            (isString && s != Text(want->data)))
            Fail("QueryString \"" + v.name + "\" under " + path);
    }
    for (const auto& child : key.children())
        TypedReads(tree, root, *child, path.empty() ? child->name() : path + "\\" + child->name(),
                   budget);
}

// Every category with registrations: what the mapper lists must be what the file holds.
void FilterRegistrations(const RegTree& tree) {
    const RegKeyNode* clsids = tree.Find(RegRoot::ClassesRoot, "CLSID");
    if (clsids == nullptr)
        return;
    for (const auto& category : clsids->children()) {
        GUID cat{};
        if (category->FindChild("Instance") == nullptr ||
            !MmrGuidFromString(category->name(), &cat))
            continue;
        const std::string root = "CLSID\\" + MmrGuidToBracedString(cat) + "\\Instance";
        const RegKeyNode* instances = tree.Find(RegRoot::ClassesRoot, root);
        const size_t listed = instances ? instances->children().size() : 0;
        const std::vector<host::RegisteredFilter> found = host::ReadRegistrations(cat);
        if (found.size() > listed)
            Fail("more registrations than instance keys under " + root);
        for (const host::RegisteredFilter& f : found) {
            if (f.pins.size() > host::kMaxRegisteredPins)
                Fail("a registration with " + std::to_string(f.pins.size()) + " pins");
            for (const host::RegisteredPin& p : f.pins) {
                if (p.types.size() > host::kMaxRegisteredTypes)
                    Fail("a pin with " + std::to_string(p.types.size()) + " types");
            }
        }
    }
    // The graph manager's question: highest merit first.
    host::FilterQuery query;
    query.minMerit = 0;
    query.needInput = false;
    const std::vector<host::RegisteredFilter> match = host::FindMatchingFilters(query);
    for (size_t i = 1; i < match.size(); ++i) {
        if (match[i - 1].merit < match[i].merit)
            Fail("matching filters out of merit order");
    }
}

bool ClsidValue(const RegTree& tree, const std::string& key, const std::string& name, CLSID* out) {
    const host::RegValue* v = Value(tree, RegRoot::ClassesRoot, key, name);
    return v && v->type == os::kRegSz && MmrGuidFromString(Text(v->data), out);
}

// The protocol entries: a URL of each protocol, with each extension the entries name.
void SourceChoice(const RegTree& tree) {
    int budget = 64;
    for (const auto& protocol : tree.Root(RegRoot::ClassesRoot).children()) {
        const std::string p = protocol->name();
        if (host::UrlProtocol(p + ":") != p || host::RegNameEquals(p, "file"))
            continue;
        std::vector<std::string> exts{""};
        if (const RegKeyNode* e = protocol->FindChild("Extensions")) {
            for (const host::RegValue& v : e->values())
                exts.push_back(v.name);
        }
        for (const std::string& ext : exts) {
            if (--budget < 0)
                return;
            const std::string url = p + "://host/file" + ext;
            MmrWString wide;
            if (url.find('\0') != std::string::npos || !MmrUtf8ToWide(url, &wide))
                continue;  // not a URL a caller can pass
            CLSID got{}, want = CLSID_URLReader;
            if (host::ChooseSourceFilter(wide.c_str(), &got) != S_OK)
                Fail("ChooseSourceFilter refused " + url);
            const std::string e = host::UrlExtension(url);
            CLSID c{};
            if (!e.empty() && ClsidValue(tree, p + "\\Extensions", e, &c))
                want = c;
            else if (ClsidValue(tree, p, "Source Filter", &c))
                want = c;
            if (got != want)
                Fail("source filter for " + url + " is " + MmrGuidToBracedString(got) +
                     ", the entries say " + MmrGuidToBracedString(want));
        }
    }
}

// The firewall's authorised applications, as its list keys hold them.
void FirewallApps(const RegTree& tree) {
    const std::string policy =
        "SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\";
    for (auto [profile, name] : {std::pair{NET_FW_PROFILE_DOMAIN, "DomainProfile"},
                                 std::pair{NET_FW_PROFILE_STANDARD, "StandardProfile"}}) {
        const std::string list = policy + name + "\\AuthorizedApplications\\List";
        const RegKeyNode* node = tree.Find(RegRoot::LocalMachine, list);
        LONG count = -1;
        if (FAILED(os::firewall::CountApps(profile, &count)) ||
            static_cast<size_t>(count) != (node ? node->children().size() : 0))
            Fail("CountApps of " + list + ": " + std::to_string(count));
        if (node == nullptr)
            continue;
        int budget = 32;
        for (const auto& app : node->children()) {
            if (--budget < 0)
                break;
            os::firewall::AppRecord rec;
            const HRESULT hr = os::firewall::LoadApp(profile, app->name(), &rec);
            const host::RegValue* image = Value(tree, RegRoot::LocalMachine,
                                                list + "\\" + app->name(), "ProcessImageFileName");
            const bool listed = image && image->type == os::kRegSz;
            if (SUCCEEDED(hr) != listed)
                Fail("LoadApp of " + app->name() + ": " + std::to_string(hr));
            if (listed && (rec.image != Text(image->data) || rec.scope >= NET_FW_SCOPE_MAX ||
                           rec.ip_version >= NET_FW_IP_VERSION_MAX))
                Fail("LoadApp of " + app->name() + " read another entry");
        }
    }
}

// Activation of every class the file registers: the module it would load is exactly the
// absolute path the InprocServer32 default value names, and nothing else is loaded.
void Activation(const RegTree& tree) {
    const RegKeyNode* clsids = tree.Find(RegRoot::ClassesRoot, "CLSID");
    if (clsids == nullptr)
        return;
    int budget = 32;
    for (const auto& entry : clsids->children()) {
        CLSID clsid{};
        if (entry->FindChild("InprocServer32") == nullptr ||
            !MmrGuidFromString(entry->name(), &clsid) || clsid == CLSID_NetFwMgr ||
            clsid == CLSID_NetFwAuthorizedApplication || --budget < 0)
            continue;
        const std::string key = "CLSID\\" + MmrGuidToBracedString(clsid) + "\\InprocServer32";
        const host::RegValue* v = Value(tree, RegRoot::ClassesRoot, key, "");
        const std::string path = v && v->type == os::kRegSz ? Text(v->data) : std::string();
        const bool loads = !path.empty() && path[0] == '/';
        g_loads.clear();
        void* factory = nullptr;
        const HRESULT hr =
            CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, &factory);
        if (SUCCEEDED(hr) || factory != nullptr)
            Fail("activation of " + key + " succeeded without a module");
        if (loads != (g_loads.size() == 1) || g_loads.size() > 1 || (loads && g_loads[0] != path))
            Fail("activation of " + key + " loaded " +
                 (g_loads.empty() ? std::string("nothing") : "\"" + g_loads[0] + "\"") +
                 ", the entry says \"" + path + "\"");
    }
}

bool WriteStore(const uint8_t* data, size_t size) {
    const int fd = ::open(g_store.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, data, size) == static_cast<ssize_t>(size);
    ::close(fd);
    return ok;
}

void RemoveDir() {
    ::unlink(g_store.c_str());
    ::unlink((g_store + ".lock").c_str());
    ::rmdir(g_dir.c_str());
}

}  // namespace

extern "C" void* __wrap_dlopen(const char* path, int) {
    g_loads.emplace_back(path ? path : "");
    return nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char dir[] = "/tmp/mmr-regfuzz-XXXXXX";
    if (::mkdtemp(dir) == nullptr)
        Fail("mkdtemp");
    g_dir = dir;
    g_store = g_dir + "/registry.reg";
    std::atexit(&RemoveDir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RegTree tree;
    std::string error;
    if (!host::ParseRegText(std::string_view(reinterpret_cast<const char*>(data), size), &tree,
                            &error))
        return 0;  // a malformed store is reg_text's; every read of it fails
    if (!WriteStore(data, size))
        Fail("cannot write " + g_store);
    // A registry of its own for each input: nothing cached from the last one.
    std::unique_ptr<os::Registry> registry = os::MakeFileRegistry(g_store);
    os::Registry* previous = os::SetRegistry(registry.get());
    int budget = 256;
    for (RegRoot root : {RegRoot::LocalMachine, RegRoot::ClassesRoot})
        TypedReads(tree, root, tree.Root(root), "", &budget);
    FilterRegistrations(tree);
    SourceChoice(tree);
    FirewallApps(tree);
    Activation(tree);
    os::SetRegistry(previous);
    return 0;
}
