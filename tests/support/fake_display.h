// A display mode of a chosen depth for the filters' tests (-1: the mode cannot be read).
#pragma once

#include "platform/os/display.h"

namespace mmr::test {

class FakeDisplay : public mmr::os::DisplayMode {
public:
    explicit FakeDisplay(int bits) : m_bits(bits) {}
    bool CurrentBitsPerPixel(DWORD* bits) override {
        if (m_bits < 0)
            return false;
        *bits = static_cast<DWORD>(m_bits);
        return true;
    }

private:
    const int m_bits;
};

}  // namespace mmr::test
