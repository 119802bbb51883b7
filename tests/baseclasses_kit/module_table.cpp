/*
 * Supplies the factory table that the kit's tests register from, with two entries whose creation
 * functions build the same small COM object. The constructor, the destructor and the init routine
 * add to atomic counters that tests can read. One creation function reports an error through its
 * result argument while still returning an object. The first entry carries filter setup data and
 * the second leaves it null.
 */
#include "tests/baseclasses_kit/module_table.h"

namespace kit_test {

const CLSID CLSID_TestWidget = {
    0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x5a}};
const CLSID CLSID_TestGadget = {
    0xaaaaaaaa, 0xbbbb, 0xcccc, {0xdd, 0xdd, 0xee, 0xee, 0xee, 0xee, 0xee, 0xe0}};
std::atomic<int> g_widgetsCreated{0};
std::atomic<int> g_widgetsDestroyed{0};
std::atomic<int> g_initCalls{0};

namespace {

class Widget : public CUnknown, public IPersist {
public:
    explicit Widget(LPUNKNOWN outer) : CUnknown(TEXT("widget"), outer) { ++g_widgetsCreated; }
    ~Widget() override { ++g_widgetsDestroyed; }

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
        // The cast selects the IPersist base, whose vtable the caller will use.
        if (riid == IID_IPersist)
            return GetInterface(static_cast<IPersist*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }
    STDMETHODIMP GetClassID(CLSID* id) override {
        *id = CLSID_TestWidget;
        return S_OK;
    }
};

CUnknown* CreateWidget(LPUNKNOWN outer, HRESULT*) {
    return new Widget(outer);
}

// Constructs an object but reports that it could not be made whole.
CUnknown* CreateGadget(LPUNKNOWN outer, HRESULT* phr) {
    *phr = E_ACCESSDENIED;
    return new Widget(outer);
}

void WidgetInit(BOOL loading, const CLSID* clsid) {
    // Other classes are ignored. One load and one unload of the widget give 1 + 100 = 101, so a
    // single number shows both counts.
    if (clsid != nullptr && *clsid == CLSID_TestWidget)
        g_initCalls += loading ? 1 : 100;
}

const AMOVIESETUP_MEDIATYPE kVideo[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_NULL}};
const AMOVIESETUP_MEDIATYPE kAudio[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_NULL}};
const AMOVIESETUP_PIN kPins[] = {
    {const_cast<LPWSTR>(MMR_WIDE("In")), TRUE, FALSE, FALSE, FALSE, &CLSID_NULL, MMR_WIDE("Output"),
     1, kAudio},
    {const_cast<LPWSTR>(MMR_WIDE("Out")), FALSE, TRUE, TRUE, FALSE, &CLSID_NULL, nullptr, 1,
     kVideo},
};

}  // namespace

// The 2 is the number of entries in kPins and must change with it.
const AMOVIESETUP_FILTER kWidgetSetup = {&CLSID_TestWidget, MMR_WIDE("Test Widget"), 0x40000002, 2,
                                         kPins};

}  // namespace kit_test

// Order matters: a test that passes a count of 1 gets the widget alone.
CFactoryTemplate g_Templates[] = {
    {MMR_WIDE("Test Widget"), &kit_test::CLSID_TestWidget, kit_test::CreateWidget,
     kit_test::WidgetInit, &kit_test::kWidgetSetup},
    {MMR_WIDE("Test Gadget \u00e9"), &kit_test::CLSID_TestGadget, kit_test::CreateGadget, nullptr,
     nullptr},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);
