// Windows single-instance marker: the named mutex of the session's namespace. It is only
// created, never waited on: its existence is the marker.
#include "platform/os/single_instance.h"

#include <windows.h>

namespace mmr::os {
namespace {

class MutexMarker : public SingleInstanceMarker {
public:
    explicit MutexMarker(HANDLE h) : h_(h) {}
    ~MutexMarker() override { CloseHandle(h_); }

private:
    HANDLE h_;
};

}  // namespace

std::unique_ptr<SingleInstanceMarker> AcquireSingleInstanceMarker(int* last_error) {
    SetLastError(0);
    HANDLE h = CreateMutexA(nullptr, FALSE, "Local\\MMRNetworkSingleInstance");
    DWORD err = GetLastError();  // ERROR_ALREADY_EXISTS while another process holds it
    if (last_error != nullptr)
        *last_error = static_cast<int>(err);
    if (h == nullptr || err != 0) {
        if (h != nullptr)
            CloseHandle(h);
        return nullptr;
    }
    return std::make_unique<MutexMarker>(h);
}

}  // namespace mmr::os
