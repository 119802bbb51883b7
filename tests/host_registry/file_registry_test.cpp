/*
 * Checks a registry kept in a text file, from the handle-based calls down to the exact text on
 * disk. A test opens one adapter on the fixture's file, writes through it, and then looks at the
 * result through the same adapter, a second one, or the file's text. Writing the file behind the
 * adapter's back covers changes by others and malformed content. The file is the state that
 * adapters share, so what a second adapter reads must have gone through it.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/host/registry/registry_store.h"
#include "platform/os/registry.h"
#include "tests/host_registry/registry_fixture.h"

namespace {

using mmr::os::kRegOk;
using mmr::os::RegKey;
using mmr::os::RegRoot;
using RegistryAdapterTest = mmr::test::FileRegistryTest;

TEST_F(RegistryAdapterTest, EveryValueTypeSurvivesTheFile) {
    struct Case {
        const char* name;
        DWORD type;
        std::vector<BYTE> data;
    };
    // The data is compared byte for byte, so the strings carry their own terminator. "odd string"
    // has a zero in the middle and none at the end, which quoted text could not give back; the
    // braces, backslash and quote need escaping.
    const std::vector<Case> cases = {
        {"portnumber", mmr::os::kRegDword, {0xd3, 0x24, 0, 0}},
        {"", mmr::os::kRegSz, {'T', 'a', 'v', 'i', 0}},
        {"Source Filter", mmr::os::kRegSz, {'{', '\\', '"', '}', 0}},
        {"blob", mmr::os::kRegBinary, {0, 1, 0xfe, 0xff}},
        {"odd string", mmr::os::kRegSz, {'a', 0, 'b'}},
    };
    {
        // The inner scope destroys the first adapter before the second one is opened.
        auto reg = Open();
        RegKey k = 0;
        ASSERT_EQ(reg->CreateKey(RegRoot::ClassesRoot, "CLSID\\{X}\\InprocServer32", &k), kRegOk);
        for (const Case& c : cases)
            ASSERT_EQ(reg->SetValue(k, c.name, c.type, c.data.data(), c.data.size()), kRegOk);
        reg->CloseKey(k);
    }
    auto fresh = Open();  // nothing cached: everything comes from the file
    for (const Case& c : cases) {
        DWORD type = 0;
        std::vector<BYTE> data;
        ASSERT_EQ(
            Get(*fresh, RegRoot::ClassesRoot, "clsid\\{x}\\inprocserver32", c.name, &type, &data),
            kRegOk)
            << c.name;
        EXPECT_EQ(type, c.type) << c.name;
        EXPECT_EQ(data, c.data) << c.name;
    }
    // rfind with position 0 can match only at the very start, so this tests that the file begins
    // with the header line.
    EXPECT_EQ(FileText().rfind("Windows Registry Editor Version 5.00\n", 0), 0u);
    EXPECT_NE(FileText().find("[HKEY_CLASSES_ROOT\\CLSID\\{X}\\InprocServer32]"),
              std::string::npos);
    DWORD port = 0;
    // The helpers below work on a process-wide registry. The one that was set before is put back
    // at the end, because fresh is destroyed with this test and must not stay installed.
    auto* previous = mmr::os::SetRegistry(fresh.get());
    EXPECT_TRUE(mmr::os::QueryDword(RegRoot::ClassesRoot, "CLSID\\{X}\\InprocServer32",
                                    "PORTNUMBER", &port));
    // The DWORD is stored low byte first: 0x24d3 is 9427.
    EXPECT_EQ(port, 9427u);
    std::string text;
    EXPECT_TRUE(
        mmr::os::QueryString(RegRoot::ClassesRoot, "CLSID\\{X}\\InprocServer32", "", &text));
    EXPECT_EQ(text, "Tavi");
    EXPECT_FALSE(mmr::os::QueryDword(RegRoot::ClassesRoot, "CLSID\\{X}\\InprocServer32", "", &port))
        << "a string is not a dword";
    mmr::os::SetRegistry(previous);
}

TEST_F(RegistryAdapterTest, NamesKeepTheirCaseAndCompareWithoutIt) {
    auto reg = Open();
    ASSERT_EQ(SetString(*reg, "SOFTWARE\\Tavi\\Multimedia Support\\Transports\\qvmc",
                        "Real Transport", "http"),
              kRegOk);
    // The same key and value in another case, so this has to overwrite the first write and not add
    // a second entry.
    ASSERT_EQ(SetString(*reg, "software\\tavi\\MULTIMEDIA SUPPORT\\transports\\QVMC",
                        "real transport", "mms"),
              kRegOk);
    DWORD type = 0;
    std::vector<BYTE> data;
    ASSERT_EQ(
        Get(*reg, RegRoot::LocalMachine, "Software\\TAVI\\multimedia support\\transports\\Qvmc",
            "REAL TRANSPORT", &type, &data),
        kRegOk);
    // The explicit length 4 takes in the terminating zero, which is part of the stored data.
    EXPECT_EQ(std::string(data.begin(), data.end()), std::string("mms", 4));
    const std::string text = FileText();
    EXPECT_NE(
        text.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tavi\\Multimedia Support\\Transports\\qvmc]"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("\"Real Transport\"=\"mms\""), std::string::npos)
        << "one value, first spelling";
    // The overwriting call changes the data but not the spelling, so its own spelling must not
    // show up anywhere.
    EXPECT_EQ(text.find("real transport"), std::string::npos) << text;
}

TEST_F(RegistryAdapterTest, QueryFollowsTheWin32Contract) {
    auto reg = Open();
    ASSERT_EQ(SetString(*reg, "k", "v", "hello"), kRegOk);
    RegKey k = 0;
    ASSERT_EQ(reg->OpenKey(RegRoot::LocalMachine, "k", &k), kRegOk);
    DWORD type = 0, size = 0;
    // A null buffer asks for the size alone: 6 for "hello" with its terminator.
    EXPECT_EQ(reg->QueryValue(k, "v", &type, nullptr, &size), kRegOk);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(type, mmr::os::kRegSz);
    BYTE small[3] = {};
    size = sizeof small;
    // With too small a buffer the call fails but still reports the 6 bytes needed, so a caller can
    // allocate and try again.
    EXPECT_EQ(reg->QueryValue(k, "v", &type, small, &size), mmr::os::kRegMoreData);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(reg->QueryValue(k, "missing", &type, nullptr, &size), mmr::os::kRegNotFound);
    // A buffer without a size is refused, since its capacity would be unknown.
    EXPECT_EQ(reg->QueryValue(k, "v", &type, small, nullptr), mmr::os::kRegInvalidParameter);

    EXPECT_EQ(reg->DeleteValue(k, "V"), kRegOk);
    EXPECT_EQ(reg->DeleteValue(k, "v"), mmr::os::kRegNotFound);
    EXPECT_EQ(reg->CloseKey(k), kRegOk);
    EXPECT_EQ(reg->CloseKey(k), mmr::os::kRegInvalidHandle);
    EXPECT_EQ(reg->QueryValue(k, "v", &type, nullptr, &size), mmr::os::kRegInvalidHandle);
    EXPECT_EQ(reg->OpenKey(RegRoot::LocalMachine, "nope", &k), mmr::os::kRegNotFound);
    // k still held the closed handle before the failed open, so the zero shows that a failure
    // clears the output.
    EXPECT_EQ(k, 0u);
    EXPECT_EQ(reg->OpenKey(RegRoot::ClassesRoot, "k", &k), mmr::os::kRegNotFound)
        << "the roots are separate";
}

TEST_F(RegistryAdapterTest, DeleteKeyTreeRemovesEverythingBelow) {
    auto reg = Open();
    ASSERT_EQ(SetString(*reg, "a\\b\\c", "v", "1"), kRegOk);
    // "b2" begins with the same letters as "b" but is a sibling, so deletion has to go by whole
    // key names and not by a prefix of the path.
    ASSERT_EQ(SetString(*reg, "a\\b2", "v", "2"), kRegOk);
    RegKey c = 0;
    // Held open across the deletion, to see what becomes of a handle whose key disappears.
    ASSERT_EQ(reg->OpenKey(RegRoot::LocalMachine, "a\\b\\c", &c), kRegOk);
    ASSERT_EQ(reg->DeleteKeyTree(RegRoot::LocalMachine, "A\\B"), kRegOk);
    RegKey k = 0;
    EXPECT_EQ(reg->OpenKey(RegRoot::LocalMachine, "a\\b", &k), mmr::os::kRegNotFound);
    EXPECT_EQ(reg->OpenKey(RegRoot::LocalMachine, "a\\b2", &k), kRegOk);
    reg->CloseKey(k);
    BYTE one = 1;
    EXPECT_EQ(reg->SetValue(c, "v", mmr::os::kRegBinary, &one, 1), mmr::os::kRegKeyDeleted)
        << "a handle to a deleted key does not bring it back";
    reg->CloseKey(c);
    EXPECT_EQ(reg->DeleteKeyTree(RegRoot::LocalMachine, "a\\b"), mmr::os::kRegNotFound);
    // An empty path means the root itself, which may not be deleted.
    EXPECT_EQ(reg->DeleteKeyTree(RegRoot::LocalMachine, ""), mmr::os::kRegAccessDenied);
}

TEST_F(RegistryAdapterTest, NamesTheTextFormCannotHoldAreRefused) {
    auto reg = Open();
    RegKey k = 0;
    EXPECT_EQ(reg->CreateKey(RegRoot::LocalMachine, "bad\nname", &k),
              mmr::os::kRegInvalidParameter);
    // A single name of 256 characters is too long.
    EXPECT_EQ(reg->CreateKey(RegRoot::LocalMachine, std::string(256, 'k'), &k),
              mmr::os::kRegInvalidParameter);
    // A valid key, so that the refusals that follow can only come from the value's name or data.
    ASSERT_EQ(reg->CreateKey(RegRoot::LocalMachine, "good", &k), kRegOk);
    BYTE b = 0;
    EXPECT_EQ(reg->SetValue(k, "line\r\nbreak", mmr::os::kRegBinary, &b, 1),
              mmr::os::kRegInvalidParameter);
    // A null pointer with a length of 4 has to be turned down before anything is read through it.
    EXPECT_EQ(reg->SetValue(k, "x", mmr::os::kRegBinary, nullptr, 4),
              mmr::os::kRegInvalidParameter);
    reg->CloseKey(k);
}

TEST_F(RegistryAdapterTest, SeesWritesMadeToTheFileByOthers) {
    auto reg = Open();
    ASSERT_EQ(SetString(*reg, "k", "v", "mine"), kRegOk);
    DWORD type = 0;
    std::vector<BYTE> data;
    // Reads once before the file is replaced, so that anything the adapter remembers is out of
    // date by the next read.
    ASSERT_EQ(Get(*reg, RegRoot::LocalMachine, "k", "v", &type, &data), kRegOk);
    // Another writer (same size: only the content and mtime/inode tell).
    WriteFileText(
        "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\k]\n\"v\"=\"your\"\n");
    ASSERT_EQ(Get(*reg, RegRoot::LocalMachine, "k", "v", &type, &data), kRegOk);
    EXPECT_EQ(std::string(data.begin(), data.end()), std::string("your", 5));
    // And a change starts from what the other writer left.
    ASSERT_EQ(SetString(*reg, "k", "w", "also"), kRegOk);
    // Setting "w" must not write back the adapter's earlier view of the key, or the other writer's
    // "your" would turn into "mine" again.
    EXPECT_NE(FileText().find("\"v\"=\"your\""), std::string::npos) << FileText();
}

TEST_F(RegistryAdapterTest, MalformedFileIsRefusedAndLeftUntouched) {
    const std::string broken =
        "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\user]\n"
        "\"keep\"=\"me\"\n\"path\"=\"C:\\Windows\"\n";
    WriteFileText(broken);
    auto reg = Open();
    // Capturing starts before the first call that reads the file, because the parse error is
    // reported on stderr.
    testing::internal::CaptureStderr();
    RegKey k = 0;
    EXPECT_EQ(reg->OpenKey(RegRoot::LocalMachine, "user", &k), mmr::os::kRegFailed);
    EXPECT_EQ(SetString(*reg, "user", "new", "x"), mmr::os::kRegFailed);
    // Even a deletion fails: changing a file that could not be read in full would drop the part
    // that was not understood.
    EXPECT_EQ(reg->DeleteKeyTree(RegRoot::LocalMachine, "user"), mmr::os::kRegFailed);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find(path() + ": line 5: invalid escape"), std::string::npos) << said;
    EXPECT_EQ(FileText(), broken);

    mmr::host::RegistryStore store(path());
    std::string error;
    // The callback returns true, yet the file stays as it was, because the update already fails on
    // reading it.
    EXPECT_FALSE(store.Update([](mmr::host::RegTree&) { return true; }, &error));
    EXPECT_NE(error.find("line 5"), std::string::npos) << error;
    EXPECT_EQ(FileText(), broken);
}

// Each write changes a file that all threads share, so two overlapping writes could lose one of
// the values if reading and writing back were not one step. Four threads with 15 names each must
// leave 60 values.
TEST_F(RegistryAdapterTest, ThreadsSharingOneRegistryLoseNothing) {
    auto reg = Open();
    constexpr int kThreads = 4, kEach = 15;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Thread number and index make the name unique, for example "2-7", so no thread
                // overwrites another's value.
                const std::string name = std::to_string(t) + "-" + std::to_string(i);
                EXPECT_EQ(SetString(*reg, "threads", name, name), kRegOk);
                DWORD type = 0;
                std::vector<BYTE> data;
                EXPECT_EQ(Get(*reg, RegRoot::LocalMachine, "threads", name, &type, &data), kRegOk);
            }
        });
    }
    // All threads must have finished before the result is read, and before reg and the captured
    // locals go away.
    for (auto& th : threads)
        th.join();
    // A second adapter proves that the values reached the file and not just the memory of the
    // shared one.
    auto fresh = Open();
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kEach; ++i) {
            const std::string name = std::to_string(t) + "-" + std::to_string(i);
            DWORD type = 0;
            std::vector<BYTE> data;
            EXPECT_EQ(Get(*fresh, RegRoot::LocalMachine, "threads", name, &type, &data), kRegOk)
                << name;
        }
    }
}

TEST_F(RegistryAdapterTest, MissingFileIsAnEmptyRegistryUntilTheFirstWrite) {
    auto reg = Open();
    RegKey k = 0;
    EXPECT_EQ(reg->OpenKey(RegRoot::LocalMachine, "software", &k), mmr::os::kRegNotFound);
    EXPECT_EQ(reg->OpenKey(RegRoot::LocalMachine, "", &k), kRegOk) << "the root always exists";
    reg->CloseKey(k);
    // Looking things up must leave no content behind; only the write below does.
    EXPECT_TRUE(FileText().empty());
    ASSERT_EQ(SetString(*reg, "software", "v", "x"), kRegOk);
    EXPECT_FALSE(FileText().empty());
}

}  // namespace
