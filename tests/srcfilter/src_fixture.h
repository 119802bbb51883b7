// What the URL source filter's tests share: a private channel directory and registry store
// per test, the filter's class and protocol entries registered through the host COM run time
// and the store, a recording source filter to stand as a configured fallback, and a graph
// built the way a player builds it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/baseclasses/streams.h"
#include "platform/com/wstring.h"
#include "platform/host/graph/pin_util.h"
#include "platform/os/registry.h"
#include "tests/os/temp_dir.h"

namespace mmr::srctest {

using mmr::host::ComPtr;

// Class ids of the recording source when it is the configured extension filter and the
// configured alternate source filter.
extern const CLSID kExtensionFilterClsid;
extern const CLSID kAlternateFilterClsid;
extern const char kExtensionFilterText[];  // with braces
extern const char kAlternateFilterText[];  // without braces

// One test's world: $MMR_CHANNEL_DIR and $MMR_REGISTRY point into a fresh directory, the
// process's registry is a store there, and the host graph classes, the source filter's class
// (RegisterSourceFilter, with its protocol entries) and the recording sources are creatable.
// The process's client link is reset at the end, so the next test starts from nothing.
class SrcWorld {
public:
    SrcWorld();
    ~SrcWorld();
    const std::string& dir() const { return dir_.path(); }
    std::string ChannelDir() const { return dir_.path() + "/chan"; }
    std::string RegistryPath() const { return dir_.path() + "/registry.reg"; }
    os::Registry& registry() { return *registry_; }

    // A text value under the transports key of `protocol` ("http", "http\\extensions").
    void SetTransport(const std::string& key, const std::string& name, const std::string& text);

private:
    test::TempDir dir_;
    std::unique_ptr<os::Registry> registry_;
    os::Registry* previous_ = nullptr;
};

// Makes the source filter's class creatable and writes its protocol entries. The unit tests
// link the in-process form (the kit's class factory over the filter's template, entries
// from the filter's table: src_register_in_process.cpp); the end-to-end tests link the
// registered module (src_register_module.cpp).
void RegisterSourceFilter(SrcWorld& world);

// Sets a text value, creating its key.
void SetValue(os::Registry& reg, os::RegRoot root, const std::string& key, const std::string& name,
              const std::string& text);

// A filter graph manager, as the player makes it.
ComPtr<IGraphBuilder> MakeGraph();
// The class ids of the graph's filters in the graph's order, and the filter named `name`.
std::vector<CLSID> FilterClasses(IGraphBuilder* graph);
ComPtr<IBaseFilter> FilterNamed(IGraphBuilder* graph, const WCHAR* name);
// The URL a source filter reports (IFileSourceFilter::GetCurFile) as UTF-8; "<none>" for null.
std::string CurFile(IUnknown* filter);
MmrWString Wide(const std::string& utf8);

}  // namespace mmr::srctest
