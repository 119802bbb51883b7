// Per-thread COM initialisation: a count and the apartment kind the first call chose.
#include "platform/com/activation.h"
#include "platform/com/hresult.h"

namespace {

struct ThreadCom {
    ULONG count = 0;
    bool apartment = false;  // single-threaded apartment (else the multithreaded one)
};

thread_local ThreadCom t_com;

}  // namespace

STDAPI CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) {
    if (pvReserved != nullptr)
        return E_INVALIDARG;
    const bool apartment = (dwCoInit & COINIT_APARTMENTTHREADED) != 0;
    if (t_com.count == 0) {
        t_com.apartment = apartment;
        t_com.count = 1;
        return S_OK;
    }
    if (t_com.apartment != apartment)
        return RPC_E_CHANGED_MODE;  // and, as on Windows, the count is not raised
    ++t_com.count;
    return S_FALSE;
}

STDAPI CoInitialize(LPVOID pvReserved) {
    return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED);
}

extern "C" void STDAPICALLTYPE CoUninitialize() {
    if (t_com.count > 0)
        --t_com.count;
}
