/*
 * Checks how COM initialisation is counted and refused per thread. Each sequence runs on a thread
 * of its own through OnNewThread, so it starts from a count of zero, and its HRESULTs are compared
 * afterwards on the test's thread.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/com/activation.h"
#include "platform/com/hresult.h"

namespace {

// Runs one sequence of calls on a fresh thread (COM state is per thread).
std::vector<HRESULT> OnNewThread(const std::function<std::vector<HRESULT>()>& body) {
    std::vector<HRESULT> out;
    // Joining before the return makes it valid for the lambda to use out and body by reference.
    std::thread([&] { out = body(); }).join();
    return out;
}

constexpr DWORD kSta = COINIT_APARTMENTTHREADED;
constexpr DWORD kMta = COINIT_MULTITHREADED;

TEST(ApartmentTest, CountsPerThreadAndRefusesAModeChange) {
    auto seq = OnNewThread([] {
        std::vector<HRESULT> r;
        r.push_back(CoInitializeEx(nullptr, kMta));
        r.push_back(CoInitializeEx(nullptr, kMta));
        r.push_back(CoInitializeEx(nullptr, kSta));  // not counted
        CoUninitialize();
        r.push_back(CoInitializeEx(nullptr, kSta));  // still initialised once, as MTA
        CoUninitialize();
        r.push_back(CoInitializeEx(nullptr, kSta));  // count back at 0: a new choice
        CoUninitialize();
        CoUninitialize();  // one too many is harmless
        r.push_back(CoInitialize(nullptr));
        // S_FALSE and not a mode change: the extra flag does not count as part of the apartment
        // choice.
        r.push_back(CoInitializeEx(nullptr, kSta | COINIT_DISABLE_OLE1DDE));
        r.push_back(CoInitializeEx(nullptr, kMta));
        return r;
    });
    EXPECT_EQ(seq, (std::vector<HRESULT>{S_OK, S_FALSE, RPC_E_CHANGED_MODE, RPC_E_CHANGED_MODE,
                                         S_OK, S_OK, S_FALSE, RPC_E_CHANGED_MODE}));
}

TEST(ApartmentTest, ThreadsChooseTheirOwnMode) {
    EXPECT_EQ(OnNewThread([] { return std::vector<HRESULT>{CoInitializeEx(nullptr, kSta)}; }),
              std::vector<HRESULT>{S_OK});
    EXPECT_EQ(OnNewThread([] { return std::vector<HRESULT>{CoInitializeEx(nullptr, kMta)}; }),
              std::vector<HRESULT>{S_OK});
    int reserved = 0;
    // The reserved argument must be null; any other pointer is refused even on a fresh thread with
    // a valid mode.
    EXPECT_EQ(OnNewThread([&] { return std::vector<HRESULT>{CoInitializeEx(&reserved, kMta)}; }),
              std::vector<HRESULT>{E_INVALIDARG});
}

}  // namespace
