// The filter mapper: registrations persist in the registry store, come back by merit and
// media type, go again on unregistering; unreadable entries are skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "platform/com/guid_text.h"
#include "platform/host/graph/filter_registry.h"
#include "platform/host/graph/host_interfaces.h"
#include "tests/host_graph/graph_fixture.h"
#include "tests/host_graph/register_filters.h"
#include "tests/os/child_process.h"

namespace {

using mmr::host::ComPtr;

// Runs the filter mapper through its public COM interface against a registry that lives as long as
// one test. Register writes a filter with a single pin, and Matching runs a query and returns the
// class ids in the order the enumerator gives them, so the tests compare whole lists and thereby
// check selection and ranking together. The concurrency test writes through two helper processes
// instead and uses Matching to see what arrived. The last test needs no mapper and puts the type
// rules straight to RegisteredPin.
constexpr CLSID kA = {0x11110001, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr CLSID kB = {0x11110002, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr CLSID kC = {0x11110003, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};

class MapperTest : public ::testing::Test {
protected:
    // The fixture's members are built before SetUp runs, so registry_ is already in place when the
    // mapper is created.
    void SetUp() override {
        ASSERT_EQ(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IFilterMapper2, mapper_.OutVoid()),
                  S_OK);
    }
    // One input pin of the given major/minor type (version 2 data), or an output pin.
    HRESULT Register(REFCLSID clsid, DWORD merit, const GUID& major, const GUID& minor,
                     bool output = false) {
        // These structures hold pointers, not copies: rf points to pin, pin to type, type to the
        // caller's GUIDs. The whole chain lives on this stack frame and is valid only until
        // Register returns.
        REGPINTYPES type = {&major, &minor};
        REGFILTERPINS2 pin{};
        pin.dwFlags = output ? REG_PINFLAG_B_OUTPUT : 0;
        pin.cInstances = 1;
        pin.nMediaTypes = 1;
        pin.lpMediaType = &type;
        REGFILTER2 rf{};
        rf.dwVersion = 2;
        rf.dwMerit = merit;
        rf.cPins2 = 1;
        rf.rgPins2 = &pin;
        // The instance name is null, and the entry then lands under the class id: the first test
        // looks for it at Instance\{kA}.
        return mapper_->RegisterFilter(clsid, u"filter", nullptr, &CLSID_LegacyAmFilterCategory,
                                       nullptr, &rf);
    }
    // inputTypes is a flat list of major, minor, major, minor, so two GUIDs make one pair and an
    // empty list asks with no type at all.
    std::vector<CLSID> Matching(DWORD merit, std::vector<GUID> inputTypes, bool output = false) {
        ComPtr<IEnumMoniker> e;
        // EXPECT, because ASSERT returns without a value and does not compile in a function that
        // returns a vector.
        EXPECT_EQ(mapper_->EnumMatchingFilters(e.Out(), 0, FALSE, merit, TRUE,
                                               static_cast<DWORD>(inputTypes.size() / 2),
                                               inputTypes.data(), nullptr, nullptr, FALSE, output,
                                               0, nullptr, nullptr, nullptr),
                  S_OK);
        std::vector<CLSID> out;
        IMoniker* m = nullptr;
        ULONG n = 0;
        // The test of e covers a failed query, which then yields an empty list. Each moniker comes
        // with a reference that the Release at the end of the loop gives back.
        while (e && e->Next(1, &m, &n) == S_OK) {
            ComPtr<IMmrFilterInfo> info;
            m->QueryInterface(IID_IMmrFilterInfo, info.OutVoid());
            CLSID id{};
            // Without the info interface id stays all zero and is still added to the list, so the
            // comparison in the test fails instead of the entry vanishing unnoticed.
            if (info)
                info->GetFilterClassID(&id);
            if (id == CLSID_VideoRenderer)
                sawVideoRenderer_ = true;  // the built-in entry, in every video query
            else
                out.push_back(id);
            m->Release();
        }
        return out;
    }

    // Declared first and so destroyed last, after mapper_ has let go of its object.
    mmr::test::RegistryScope registry_;
    ComPtr<IFilterMapper2> mapper_;
    bool sawVideoRenderer_ = false;
};

TEST_F(MapperTest, RegistrationsPersistAndComeBackByMeritAndType) {
    ASSERT_EQ(Register(kA, MERIT_NORMAL, MEDIATYPE_Video, MEDIASUBTYPE_YUY2), S_OK);
    ASSERT_EQ(Register(kB, MERIT_PREFERRED + 5, MEDIATYPE_Video, GUID_NULL), S_OK);
    // kC lies between the other two in merit. If the media type were ignored, the first query
    // below would return kB, kC, kA instead of kB, kA.
    ASSERT_EQ(Register(kC, MERIT_PREFERRED, MEDIATYPE_Audio, GUID_NULL), S_OK);

    // In the store on disk, under the category's instance key.
    std::ifstream file(registry_.path());
    // The file is read right after registering, so the entries have to be on disk by the time
    // RegisterFilter returns.
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_NE(text.str().find("CLSID\\" + MmrGuidToBracedString(CLSID_LegacyAmFilterCategory) +
                              "\\Instance\\" + MmrGuidToBracedString(kA)),
              std::string::npos);

    // A store read afresh from the file sees the same.
    auto fresh = mmr::os::MakeFileRegistry(registry_.path());
    // fresh dies at the end of this test, so the previous registry must go back before that or the
    // global pointer would dangle. The check in between is an EXPECT, which cannot leave the
    // function early.
    mmr::os::Registry* previous = mmr::os::SetRegistry(fresh.get());
    EXPECT_EQ(Matching(MERIT_DO_NOT_USE, {MEDIATYPE_Video, MEDIASUBTYPE_YUY2}),
              (std::vector<CLSID>{kB, kA}))
        << "highest merit first; the audio filter takes no video";
    mmr::os::SetRegistry(previous);
    EXPECT_TRUE(sawVideoRenderer_);

    EXPECT_EQ(Matching(MERIT_DO_NOT_USE, {MEDIATYPE_Video, MEDIASUBTYPE_RGB32}),
              (std::vector<CLSID>{kB}))
        << "a filter registered for YUY2 only is not offered RGB32";
    // A null minor type in the query would also suit kA's YUY2 pin, so it is the merit floor alone
    // that drops kA; kB passes with PREFERRED + 5 against PREFERRED + 1.
    EXPECT_EQ(Matching(MERIT_PREFERRED + 1, {MEDIATYPE_Video, GUID_NULL}),
              (std::vector<CLSID>{kB}));
}

TEST_F(MapperTest, ReRegisteringReplacesAndUnregisteringRemoves) {
    ASSERT_EQ(Register(kA, MERIT_NORMAL, MEDIATYPE_Video, GUID_NULL), S_OK);
    // The second registration has a different major type, so pins merged with the old ones instead
    // of replacing them would show up in the video query.
    ASSERT_EQ(Register(kA, MERIT_UNLIKELY, MEDIATYPE_Audio, GUID_NULL), S_OK);
    EXPECT_TRUE(Matching(0, {MEDIATYPE_Video, GUID_NULL}).empty()) << "the first pins are gone";
    EXPECT_EQ(Matching(0, {MEDIATYPE_Audio, GUID_NULL}), (std::vector<CLSID>{kA}));

    EXPECT_EQ(mapper_->UnregisterFilter(nullptr, nullptr, kA), S_OK);
    EXPECT_TRUE(Matching(0, {MEDIATYPE_Audio, GUID_NULL}).empty());
    EXPECT_EQ(mapper_->UnregisterFilter(nullptr, nullptr, kA), HRESULT_FROM_WIN32(2))
        << "as the kit's registration expects of a filter that is not there";
}

TEST_F(MapperTest, RefusesMalformedRegistrationData) {
    REGFILTER2 rf{};
    rf.dwVersion = 3;
    EXPECT_EQ(mapper_->RegisterFilter(kA, u"x", nullptr, nullptr, nullptr, &rf), E_INVALIDARG);
    rf.dwVersion = 2;
    rf.cPins2 = 2;
    rf.rgPins2 = nullptr;
    EXPECT_EQ(mapper_->RegisterFilter(kA, u"x", nullptr, nullptr, nullptr, &rf), E_POINTER);
    // The array holds one element while the count claims more than the limit, so the count has to
    // be refused before the array is walked.
    rf.cPins2 = mmr::host::kMaxRegisteredPins + 1;
    REGFILTERPINS2 pins[1]{};
    rf.rgPins2 = pins;
    EXPECT_EQ(mapper_->RegisterFilter(kA, u"x", nullptr, nullptr, nullptr, &rf), E_INVALIDARG);
    EXPECT_EQ(mapper_->RegisterFilter(kA, u"x", nullptr, nullptr, nullptr, nullptr), E_POINTER);
    // None of the refused calls may have left an entry for kA.
    EXPECT_TRUE(Matching(0, {}).empty());
}

TEST_F(MapperTest, EntriesThatDoNotReadBackAreSkipped) {
    ASSERT_EQ(Register(kA, MERIT_NORMAL, MEDIATYPE_Video, GUID_NULL), S_OK);
    // kB has the same merit and type as kA, so the damage is all that tells them apart, and its
    // return shows that one bad entry does not end the enumeration.
    ASSERT_EQ(Register(kB, MERIT_NORMAL, MEDIATYPE_Video, GUID_NULL), S_OK);
    const std::string instance = "CLSID\\" + MmrGuidToBracedString(CLSID_LegacyAmFilterCategory) +
                                 "\\Instance\\" + MmrGuidToBracedString(kA);
    // Damaged by hand: the merit is text, and a pin count far beyond what was written.
    registry_.SetClassesString(instance, "Merit", "high");
    registry_.SetClassesString(instance + "\\Pin 0", "Type 0", "{not a guid} {nor this}");
    EXPECT_EQ(Matching(0, {MEDIATYPE_Video, GUID_NULL}), (std::vector<CLSID>{kB}));
}

// Two processes registering at the same moment must not lose each other's entries: each
// registration is its own key, found by listing the keys.
TEST_F(MapperTest, ProcessesRegisteringAtOnceAreAllFound) {
    constexpr DWORD kPerProcess = 40;
    // Nothing is ever written to this pipe; its closing is the signal. With O_CLOEXEC the helpers
    // lose both original descriptors at exec, else a helper holding the write end would wait for
    // its own end of file.
    int gate[2];
    ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
    std::vector<pid_t> children;
    for (DWORD first : {DWORD{0}, kPerProcess}) {
        children.push_back(mmr::test::StartChild([&] {
            dup2(gate[0], 0);  // the one descriptor the helper keeps: it starts at EOF
            const std::string a = std::to_string(first), b = std::to_string(kPerProcess);
            // execl keeps the environment, through which the helper finds the registry, and
            // returns only on failure; 127 then makes the exit code check fail.
            execl(MMR_TEST_REGISTER_FILTERS, MMR_TEST_REGISTER_FILTERS, a.c_str(), b.c_str(),
                  static_cast<char*>(nullptr));
            return 127;
        }));
    }
    close(gate[0]);
    close(gate[1]);  // both start now
    for (pid_t pid : children)
        EXPECT_TRUE(mmr::test::ExitedWith(mmr::test::WaitChild(pid), 0));

    std::set<DWORD> found;
    for (const CLSID& id : Matching(0, {MEDIATYPE_Video, GUID_NULL})) {
        // The number is recovered from the first field: 0x2222002B gives 43, which belongs to the
        // second helper, whose range is 40 to 79.
        if (id.Data1 >= mmr::test::kConcurrentBase)
            found.insert(id.Data1 - mmr::test::kConcurrentBase);
    }
    std::set<DWORD> expected;
    for (DWORD n = 0; n < 2 * kPerProcess; ++n)
        expected.insert(n);
    EXPECT_EQ(found, expected);
}

TEST(FilterRegistryTypes, PinTypeMatching) {
    mmr::host::RegisteredPin pin;
    pin.types = {{MEDIATYPE_Video, MEDIASUBTYPE_YUY2}, {MEDIATYPE_Audio, GUID_NULL}};
    // A null GUID is a wildcard on either side: PCM passes because the audio entry has no minor
    // type, and video with a null minor passes because the query leaves it open. RGB32 fails
    // although its major type matches.
    const struct {
        GUID major, minor;
        bool accepted;
    } cases[] = {
        {MEDIATYPE_Video, MEDIASUBTYPE_YUY2, true}, {MEDIATYPE_Video, MEDIASUBTYPE_RGB32, false},
        {MEDIATYPE_Audio, MEDIASUBTYPE_PCM, true},  {MEDIATYPE_Video, GUID_NULL, true},
        {MEDIATYPE_Stream, GUID_NULL, false},       {GUID_NULL, GUID_NULL, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pin.Accepts(c.major, c.minor), c.accepted)
            << MmrGuidToString(c.major) << " " << MmrGuidToString(c.minor);
    pin.types.clear();
    EXPECT_TRUE(pin.Accepts(MEDIATYPE_Stream, GUID_NULL)) << "no types: takes everything";
}

}  // namespace
