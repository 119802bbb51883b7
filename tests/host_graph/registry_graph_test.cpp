// Graph building against filters a module registered in the registry: Render picks the
// registered filter of highest merit that joins, RenderFile creates the source filter a
// protocol entry names and loads the URL into it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "platform/com/guid_text.h"
#include "platform/com/wstring.h"
#include "platform/host/graph/test_sources.h"
#include "tests/host_graph/graph_fixture.h"
#include "tests/host_graph/test_filters_module.h"

namespace {

using mmr::host::ComPtr;
using mmr::test::FirstPin;

// Loads a module of test filters, has it register itself in the test's registry and then lets the
// graph choose among those filters. The module also exports a counter of refused joins, which the
// tests read before and after Render to see what was tried and not just what was kept. The order
// matters at both ends: registering comes before the graph is built, and the graph goes before the
// module is unloaded. The URL tests add protocol entries by hand and check which source filter the
// graph creates from them.
class RegisteredModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // RTLD_NOW makes a missing symbol fail here and not in the middle of a test; RTLD_LOCAL
        // keeps the module's names to itself, so its functions are fetched with dlsym.
        module_ = dlopen(MMR_TEST_GRAPH_MODULE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module_, nullptr) << dlerror();
        auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(module_, "DllRegisterServer"));
        refusals_ = reinterpret_cast<MmrTestJoinRefusalsFn>(dlsym(module_, "MmrTestJoinRefusals"));
        ASSERT_TRUE(reg && refusals_);
        ASSERT_EQ(reg(), S_OK);
        graph_ = mmr::test::MakeGraph();
        ASSERT_TRUE(graph_);
    }
    void TearDown() override {
        // The filters' code lives in the module, and releasing the graph runs their destructors.
        // Unloading first would leave those calls pointing at unmapped memory.
        graph_.Reset();
        if (module_ != nullptr)
            dlclose(module_);
    }

    mmr::test::RegistryScope registry_;
    void* module_ = nullptr;
    MmrTestJoinRefusalsFn refusals_ = nullptr;
    ComPtr<IGraphBuilder> graph_;
};

TEST_F(RegisteredModuleTest, RenderPicksTheHighestMeritFilterThatJoins) {
    ComPtr<IBaseFilter> source;
    ASSERT_EQ(mmr::host::CreateTestSource(
                  mmr::host::VideoSourceConfig(MEDIASUBTYPE_YUY2, 32, 16, 25.0, 5), source.Out()),
              S_OK);
    ASSERT_EQ(graph_->AddFilter(source.Get(), u"source"), S_OK);
    // The counter runs on from whatever happened before, so the difference is checked and not the
    // value.
    const int refusedBefore = refusals_();

    ComPtr<IPin> out = FirstPin(source.Get(), PINDIR_OUTPUT);
    ASSERT_EQ(graph_->Render(out.Get()), S_OK);

    EXPECT_EQ(refusals_(), refusedBefore + 1) << "the 0x40000002 filter was tried first";
    std::vector<CLSID> classes = mmr::test::FilterClasses(graph_.Get());
    // The source and one renderer: the filter that refused the join must have been taken out
    // again, or there would be three.
    ASSERT_EQ(classes.size(), 2u);
    EXPECT_EQ(classes[1], kPreferredRendererClsid)
        << "got " << MmrGuidToBracedString(classes[1]) << "; the normal-merit one and the "
        << "Video Renderer (which would refuse YUY2) rank below it";
    ComPtr<IPin> peer;
    EXPECT_EQ(out->ConnectedTo(peer.Out()), S_OK);
}

TEST_F(RegisteredModuleTest, UnregisteredFiltersAreNoLongerTried) {
    // Unregistering leaves the module loaded, so the counter can still be read and shows that none
    // of its filters was tried.
    auto unreg = reinterpret_cast<HRESULT (*)()>(dlsym(module_, "DllUnregisterServer"));
    ASSERT_TRUE(unreg);
    ASSERT_EQ(unreg(), S_OK);
    ComPtr<IBaseFilter> source;
    ASSERT_EQ(mmr::host::CreateTestSource(
                  mmr::host::VideoSourceConfig(MEDIASUBTYPE_YUY2, 32, 16, 25.0, 5), source.Out()),
              S_OK);
    ASSERT_EQ(graph_->AddFilter(source.Get(), u"source"), S_OK);
    const int refusedBefore = refusals_();
    ComPtr<IPin> out = FirstPin(source.Get(), PINDIR_OUTPUT);
    EXPECT_EQ(graph_->Render(out.Get()), VFW_E_CANNOT_RENDER)
        << "only the Video Renderer is left, and it takes no YUY2";
    EXPECT_EQ(refusals_(), refusedBefore);
    // The source is what remains; the Video Renderer that was tried has been removed again.
    EXPECT_EQ(mmr::test::FilterClasses(graph_.Get()).size(), 1u) << "nothing left behind";
}

TEST_F(RegisteredModuleTest, RenderFileLoadsTheSourceFilterOfTheProtocolEntry) {
    const std::string clsid = MmrGuidToBracedString(kUrlSourceClsid);
    // The value sits directly under the key named after the URL's scheme, the part before the
    // colon.
    registry_.SetClassesString("mmrtest", "Source Filter", clsid);
    const MmrWString url = u"mmrtest://server/clips/movie.xyz?a=1";

    ASSERT_EQ(graph_->RenderFile(url.c_str(), nullptr), S_OK);

    ComPtr<IBaseFilter> source;
    ASSERT_EQ(graph_->FindFilterByName(url.c_str(), source.Out()), S_OK)
        << "RenderFile names the source filter by the URL";
    CLSID id{};
    source->GetClassID(&id);
    EXPECT_EQ(id, kUrlSourceClsid);
    ComPtr<IFileSourceFilter> file;
    ASSERT_EQ(source->QueryInterface(IID_IFileSourceFilter, file.OutVoid()), S_OK);
    LPOLESTR loaded = nullptr;
    ASSERT_EQ(file->GetCurFile(&loaded, nullptr), S_OK);
    EXPECT_EQ(MmrWString(loaded), url) << "Load got the URL as given";
    // GetCurFile hands over a string allocated for the caller, freed here once it has been
    // compared.
    CoTaskMemFree(loaded);
    // Its video pin was rendered too, into the registered renderer.
    std::vector<CLSID> classes = mmr::test::FilterClasses(graph_.Get());
    // The renderer joins the graph after the source, so it is the last in the list.
    EXPECT_EQ(classes.back(), kPreferredRendererClsid);
}

TEST_F(RegisteredModuleTest, AnExtensionEntryWinsOverTheProtocolsSourceFilter) {
    // The protocol's own entry names a different class, so finding kUrlSourceClsid below can only
    // be due to the .mpg entry.
    registry_.SetClassesString("mmrtest", "Source Filter", MmrGuidToBracedString(CLSID_URLReader));
    registry_.SetClassesString("mmrtest\\Extensions", ".mpg",
                               MmrGuidToBracedString(kUrlSourceClsid));
    ComPtr<IBaseFilter> source;
    ASSERT_EQ(graph_->AddSourceFilter(u"mmrtest://h/a.mpg", u"src", source.Out()), S_OK);
    CLSID id{};
    source->GetClassID(&id);
    EXPECT_EQ(id, kUrlSourceClsid);
}

TEST_F(RegisteredModuleTest, ASourceThatCannotLoadIsTakenOutAgain) {
    // The URL reader stand-in refuses other protocols than file: with no entry for the
    // protocol, it is what the graph tries.
    ComPtr<IBaseFilter> source;
    // Win32 error 50 is ERROR_NOT_SUPPORTED, the reader's refusal passed on to the caller. By then
    // the filter must be gone from the graph and the out pointer still null.
    EXPECT_EQ(graph_->AddSourceFilter(u"nothere://h/a.avi", nullptr, source.Out()),
              HRESULT_FROM_WIN32(50));
    EXPECT_FALSE(source);
    EXPECT_TRUE(mmr::test::FilterClasses(graph_.Get()).empty());
}

}  // namespace
