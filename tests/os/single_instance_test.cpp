#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os/single_instance.h"
#include "platform/os/single_instance_host.h"
#include "tests/os/child_process.h"
#include "tests/os/temp_dir.h"

namespace {

using mmr::os::AcquireSingleInstanceMarkerIn;

// Tries the marker in a forked child; true when the child got it.
bool ChildAcquires(const std::string& dir) {
    int status = mmr::test::WaitChild(mmr::test::StartChild([&] {
        int err = 0;
        auto marker = AcquireSingleInstanceMarkerIn(dir, &err);
        return marker ? 0 : (err == EWOULDBLOCK ? 1 : 2);
    }));
    EXPECT_TRUE(mmr::test::ExitedWith(status, 0) || mmr::test::ExitedWith(status, 1))
        << "child failed for another reason than the lock: " << status;
    return mmr::test::ExitedWith(status, 0);
}

TEST(SingleInstanceTest, SecondProcessRefusedWhileHeldAndFreeAfterRelease) {
    mmr::test::TempDir tmp;
    int err = -1;
    auto marker = AcquireSingleInstanceMarkerIn(tmp.path(), &err);
    ASSERT_NE(marker, nullptr);
    EXPECT_EQ(err, 0);
    EXPECT_FALSE(ChildAcquires(tmp.path()));

    // A second holder in the same process is refused as well, as with the named mutex.
    EXPECT_EQ(AcquireSingleInstanceMarkerIn(tmp.path(), &err), nullptr);
    EXPECT_EQ(err, EWOULDBLOCK);

    marker.reset();
    EXPECT_TRUE(ChildAcquires(tmp.path()));
}

TEST(SingleInstanceTest, UnsafeDirectoryGivesNoMarker) {
    mmr::test::TempDir tmp;
    ASSERT_EQ(chmod(tmp.path().c_str(), 0777), 0);
    int err = 0;
    EXPECT_EQ(AcquireSingleInstanceMarkerIn(tmp.path(), &err), nullptr);
    EXPECT_EQ(err, EACCES);
}

}  // namespace
