// The source filter as the registered module serves it, for the end-to-end tests: the
// module's DllRegisterServer writes the classes, the filter registrations and the protocol
// entries. The renderer comes with it, and rendering a source's output tries it as in a
// player, so the world gives its AV listener a free port rather than the default one.
#include "tests/srcfilter/src_fixture.h"
#include "tests/support/free_port.h"
#include "tests/support/module_under_test.h"

namespace mmr::srctest {

void RegisterSourceFilter(SrcWorld& world) {
    os::RegKey key = 0;
    ASSERT_EQ(world.registry().CreateKey(os::RegRoot::LocalMachine,
                                         "SOFTWARE\\tavi\\multimedia support\\port", &key),
              os::kRegOk);
    EXPECT_EQ(os::SetDwordValue(world.registry(), key, "portnumber",
                                static_cast<DWORD>(mmr::test::FreePort())),
              os::kRegOk);
    world.registry().CloseKey(key);
    mmr::test::RegisterModuleForTesting();
}

}  // namespace mmr::srctest
