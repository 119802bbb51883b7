// A helper process for the test of concurrent registration: registers the filters
// ConcurrentFilterClsid(first) .. (first + count - 1) through the host filter mapper, in the
// registry that $MMR_REGISTRY names. It starts once its standard input closes, so that the
// processes a test starts register at the same moment. Exit code 0 when every registration
// succeeded.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/com/activation.h"
#include "platform/host/graph/graph_classes.h"
#include "platform/host/graph/pin_util.h"
#include "tests/host_graph/register_filters.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <first> <count>\n", argv[0]);
        return 2;
    }
    const DWORD first = static_cast<DWORD>(std::strtoul(argv[1], nullptr, 10));
    const DWORD count = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10));

    char c = 0;
    while (read(0, &c, 1) > 0) {
    }

    if (FAILED(mmr::host::RegisterGraphClasses()))
        return 3;
    mmr::host::ComPtr<IFilterMapper2> mapper;
    if (FAILED(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IFilterMapper2, mapper.OutVoid())))
        return 4;
    REGPINTYPES type = {&MEDIATYPE_Video, &GUID_NULL};
    REGFILTERPINS2 pin{};
    pin.cInstances = 1;
    pin.nMediaTypes = 1;
    pin.lpMediaType = &type;
    REGFILTER2 rf{};
    rf.dwVersion = 2;
    rf.dwMerit = MERIT_NORMAL;
    rf.cPins2 = 1;
    rf.rgPins2 = &pin;
    for (DWORD i = 0; i < count; ++i) {
        const CLSID clsid = mmr::test::ConcurrentFilterClsid(first + i);
        HRESULT hr = mapper->RegisterFilter(clsid, u"concurrent", nullptr,
                                            &CLSID_LegacyAmFilterCategory, nullptr, &rf);
        if (FAILED(hr)) {
            std::fprintf(stderr, "RegisterFilter %u: 0x%08X\n", static_cast<unsigned>(first + i),
                         static_cast<unsigned>(hr));
            return 1;
        }
    }
    return 0;
}
