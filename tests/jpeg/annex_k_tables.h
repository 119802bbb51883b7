// The example tables of the JPEG standard (ITU-T T.81 Annex K) that every image must carry:
// quantisation tables in natural (row-major) order and the typical Huffman tables as their
// code counts per length (1..16) and symbol values.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

inline constexpr std::array<int, 64> kLuminanceQuant = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};

inline constexpr std::array<int, 64> kChrominanceQuant = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

struct HuffmanTable {
    std::array<uint8_t, 16> counts;
    std::vector<uint8_t> symbols;
};

// Symbols run / size for run r and sizes first..last, as the AC tables list them in runs.
inline void AppendRun(std::vector<uint8_t>& symbols, int run, int first, int last) {
    for (int size = first; size <= last; ++size)
        symbols.push_back(uint8_t(run << 4 | size));
}

inline HuffmanTable DcLuminance() {  // K.3
    return {{0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0},
            {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}};
}

inline HuffmanTable DcChrominance() {  // K.4
    return {{0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
            {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}};
}

inline HuffmanTable AcLuminance() {  // K.5
    HuffmanTable table{
        {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D},
        {0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13,
         0x51, 0x61, 0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xA1, 0x08, 0x23, 0x42,
         0xB1, 0xC1, 0x15, 0x52, 0xD1, 0xF0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0A,
         0x16, 0x17, 0x18, 0x19, 0x1A, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A}};
    AppendRun(table.symbols, 3, 4, 10);
    for (int run = 4; run <= 8; ++run)
        AppendRun(table.symbols, run, 3, 10);
    for (int run = 9; run <= 13; ++run)
        AppendRun(table.symbols, run, 2, 10);
    AppendRun(table.symbols, 14, 1, 10);
    AppendRun(table.symbols, 15, 1, 10);
    return table;
}

inline HuffmanTable AcChrominance() {  // K.6
    HuffmanTable table{
        {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77},
        {0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51,
         0x07, 0x61, 0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xA1, 0xB1,
         0xC1, 0x09, 0x23, 0x33, 0x52, 0xF0, 0x15, 0x62, 0x72, 0xD1, 0x0A, 0x16, 0x24,
         0x34, 0xE1, 0x25, 0xF1, 0x17, 0x18, 0x19, 0x1A, 0x26, 0x27, 0x28, 0x29, 0x2A}};
    AppendRun(table.symbols, 3, 5, 10);
    for (int run = 4; run <= 7; ++run)
        AppendRun(table.symbols, run, 3, 10);
    for (int run = 8; run <= 13; ++run)
        AppendRun(table.symbols, run, 2, 10);
    AppendRun(table.symbols, 14, 2, 10);
    AppendRun(table.symbols, 15, 2, 10);
    return table;
}

// Natural index of each zig-zag position: the diagonals of the 8x8 block, walked alternately
// up-right and down-left.
inline std::array<int, 64> ZigZagOrder() {
    std::array<int, 64> order{};
    int k = 0;
    for (int diagonal = 0; diagonal < 15; ++diagonal) {
        for (int i = 0; i <= diagonal; ++i) {
            const int row = diagonal % 2 == 0 ? diagonal - i : i;
            const int column = diagonal - row;
            if (row < 8 && column < 8)
                order[k++] = row * 8 + column;
        }
    }
    return order;
}
