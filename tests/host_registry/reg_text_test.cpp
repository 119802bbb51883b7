/*
 * Exercises the reader and writer of registry export text through three calls: ParseRegText fills
 * a RegTree or sets an error, the tree is searched with Find and FindValue, and FormatRegText
 * turns it back into text. The first tests pin what fixed inputs parse to, the next sends one
 * value per encoding through format and parse, and the last two cover refusals and randomly
 * damaged input. Trees are compared through their formatted text, so a stable second formatting
 * stands for equality. Each test builds its own trees and shares no state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "platform/host/registry/reg_text.h"

namespace {

using mmr::host::FormatRegText;
using mmr::host::ParseRegText;
using mmr::host::RegTree;
using mmr::os::RegRoot;

// Copies by the view's length and not up to a NUL, so callers pass an explicit length when the
// stored terminator belongs to the expected bytes; Bytes("ab") yields two bytes with none.
std::vector<BYTE> Bytes(std::string_view s) {
    return std::vector<BYTE>(s.begin(), s.end());
}

TEST(RegTextTest, ReadsTheFormsAnExportUses) {
    const char* text =
        "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n"
        "\r\n"
        "; a comment\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\tavi\\multimedia support\\port]\r\n"
        "\"portnumber\"=dword:000024d3\r\n"
        "@=\"C:\\\\Program Files\\\\say \\\"hi\\\"\"\r\n"
        "\"blob\"=hex:01,02,\\\r\n"
        "  03,ff\r\n"
        "\"expand\"=hex(2):25,00\r\n"
        "\"gone\"=\"x\"\r\n"
        "\"gone\"=-\r\n"
        "[HKEY_CLASSES_ROOT\\qvmc\\old]\r\n"
        "[-HKEY_CLASSES_ROOT\\qvmc\\old]\r\n"
        "\"ignored\"=\"under a removed key\"\r\n";
    RegTree tree;
    std::string error;
    ASSERT_TRUE(ParseRegText(text, &tree, &error)) << error;
    // The path is spelled in different case from the text above, so this lookup succeeds only if
    // key names compare without regard to case.
    const auto* port = tree.Find(RegRoot::LocalMachine, "software\\TAVI\\Multimedia Support\\PORT");
    ASSERT_NE(port, nullptr);
    ASSERT_NE(port->FindValue("PortNumber"), nullptr);
    EXPECT_EQ(port->FindValue("portnumber")->type, mmr::os::kRegDword);
    // dword text has its most significant digit first while the data is little-endian: 000024d3
    // becomes d3 24 00 00.
    EXPECT_EQ(port->FindValue("portnumber")->data, (std::vector<BYTE>{0xd3, 0x24, 0, 0}));
    // The "@" line lands under the empty name. With the doubled backslashes and escaped quotes
    // undone, the string has 25 characters, and its terminator makes 26 bytes.
    EXPECT_EQ(port->FindValue("")->data,
              Bytes(std::string_view("C:\\Program Files\\say \"hi\"\0", 26)));
    // The trailing backslash joins the two lines, and the indent before 03 adds nothing to the
    // data.
    EXPECT_EQ(port->FindValue("blob")->data, (std::vector<BYTE>{1, 2, 3, 0xff}));
    EXPECT_EQ(port->FindValue("expand")->type, 2u);
    // A later "-" removes the value set by the line before it, so order within the text matters.
    EXPECT_EQ(port->FindValue("gone"), nullptr);
    // Removing a key leaves its parent in place. The value line after the removal is accepted, yet
    // it must not bring the key back.
    EXPECT_NE(tree.Find(RegRoot::ClassesRoot, "qvmc"), nullptr);
    EXPECT_EQ(tree.Find(RegRoot::ClassesRoot, "qvmc\\old"), nullptr);
}

TEST(RegTextTest, OnlyValueLinesWrap) {
    // A comment that ends like a wrapped hex list keeps the value line after it.
    const char* text =
        "Windows Registry Editor Version 5.00\n"
        "[HKEY_LOCAL_MACHINE\\k]\n"
        "; bytes 01,\\\n"
        "\"kept\"=dword:00000001\n";
    RegTree tree;
    std::string error;
    ASSERT_TRUE(ParseRegText(text, &tree, &error)) << error;
    const auto* key = tree.Find(RegRoot::LocalMachine, "k");
    ASSERT_NE(key, nullptr);
    // If the comment were joined to the line after it, this value would vanish without any parse
    // error.
    EXPECT_NE(key->FindValue("kept"), nullptr);
}

TEST(RegTextTest, FormatReadsBackExactlyForEveryType) {
    struct Case {
        const char* name;
        DWORD type;
        std::vector<BYTE> data;
        const char* line;  // how the value is written
    };
    // The quoted form is used only where it can give back the same bytes. A string without its
    // terminator or with a line break inside falls back to hex(1), and a dword of two bytes to
    // hex(4). The type in parentheses is hexadecimal, so type 11 is written as hex(b).
    const std::vector<Case> cases = {
        {"text", mmr::os::kRegSz, Bytes(std::string_view("a\\b\"c\0", 6)),
         "\"text\"=\"a\\\\b\\\"c\""},
        {"", mmr::os::kRegSz, Bytes(std::string_view("default\0", 8)), "@=\"default\""},
        {"empty", mmr::os::kRegSz, {0}, "\"empty\"=\"\""},
        {"no terminator", mmr::os::kRegSz, Bytes("ab"), "\"no terminator\"=hex(1):61,62"},
        {"newline", mmr::os::kRegSz, Bytes(std::string_view("a\nb\0", 4)), "=hex(1):61,0a,62,00"},
        {"dword", mmr::os::kRegDword, {0x78, 0x56, 0x34, 0x12}, "\"dword\"=dword:12345678"},
        {"short dword", mmr::os::kRegDword, {1, 2}, "\"short dword\"=hex(4):01,02"},
        {"binary", mmr::os::kRegBinary, {0, 0x7f, 0x80, 0xff}, "\"binary\"=hex:00,7f,80,ff"},
        {"empty binary", mmr::os::kRegBinary, {}, "\"empty binary\"=hex:"},
        {"qword", 11, {1, 0, 0, 0, 0, 0, 0, 0}, "\"qword\"=hex(b):01,00,00,00,00,00,00,00"},
        {"utf8 \xc3\xa9", mmr::os::kRegSz, Bytes(std::string_view("\xc3\xa9\0", 3)),
         "\"utf8 \xc3\xa9\"=\"\xc3\xa9\""},
    };
    RegTree tree;
    auto* key = tree.Create(RegRoot::LocalMachine, "SOFTWARE\\Mixed Case");
    for (const Case& c : cases)
        key->SetValue({c.name, c.type, c.data});
    // A key with no values has only its header line to carry it through the text, which the last
    // lookup in this test relies on.
    tree.Create(RegRoot::ClassesRoot, "Empty\\Child");
    std::string text = FormatRegText(tree);
    // Searching for substrings leaves the order of the values in the output open.
    for (const Case& c : cases)
        EXPECT_NE(text.find(c.line), std::string::npos) << c.name << " in\n" << text;

    RegTree back;
    std::string error;
    ASSERT_TRUE(ParseRegText(text, &back, &error)) << error << "\n" << text;
    const auto* read = back.Find(RegRoot::LocalMachine, "SOFTWARE\\Mixed Case");
    ASSERT_NE(read, nullptr);
    // Lookup ignores case, so only the stored name shows that the original spelling survived.
    EXPECT_EQ(read->name(), "Mixed Case");
    for (const Case& c : cases) {
        const auto* v = read->FindValue(c.name);
        ASSERT_NE(v, nullptr) << c.name;
        EXPECT_EQ(v->type, c.type) << c.name;
        EXPECT_EQ(v->data, c.data) << c.name;
    }
    EXPECT_NE(back.Find(RegRoot::ClassesRoot, "empty\\child"), nullptr) << "empty keys survive";
    EXPECT_EQ(FormatRegText(back), text);
}

TEST(RegTextTest, MalformedTextNamesTheLine) {
    const std::string h = "Windows Registry Editor Version 5.00\n";
    struct Case {
        std::string text;
        int line;
        const char* what;
    };
    const Case cases[] = {
        {"", 1, "header"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\a]\n", 1, "header"},
        {h + "\"v\"=\"x\"\n", 2, "outside"},
        {h + "[HKEY_CURRENT_USER\\a]\n", 2, "unknown root"},
        {h + "[HKEY_LOCAL_MACHINE\\a\n", 2, "]"},
        {h + "[HKEY_LOCAL_MACHINE\\a]\n\"v\"=\"C:\\Windows\"\n", 3, "escape"},
        {h + "[HKEY_LOCAL_MACHINE\\a]\n\n\"v\"=\"open\n", 4, "unterminated"},
        {h + "[HKEY_LOCAL_MACHINE\\a]\n\"v\"=dword:123456789\n", 3, "dword"},
        {h + "[HKEY_LOCAL_MACHINE\\a]\n\"v\"=dword:xyz\n", 3, "hex digit"},
        {h + "[HKEY_LOCAL_MACHINE\\a]\n\"v\"=hex:01,2\n", 3, "hex byte"},
        {h + "[HKEY_LOCAL_MACHINE\\a]\n\"v\"=hex:01,\\\n  0g\n\"w\"=\"x\"\n", 3, "hex byte"},
        {h + "[HKEY_LOCAL_MACHINE\\a]\n\"v\" \"x\"\n", 3, "'='"},
        {h + "[HKEY_LOCAL_MACHINE\\a]\n\"v\"=word:1\n", 3, "unknown value data"},
        {h + "[HKEY_LOCAL_MACHINE\\a]\n\"v\"=\"x\" trailing\n", 3, "after"},
        {h + "[-HKEY_LOCAL_MACHINE]\n", 2, "root"},
        {h + "[HKEY_LOCAL_MACHINE\\" + std::string(256, 'k') + "]\n", 2, "255"},
    };
    for (const Case& c : cases) {
        RegTree tree;
        std::string error;
        EXPECT_FALSE(ParseRegText(c.text, &tree, &error)) << c.text;
        EXPECT_EQ(error.rfind("line " + std::to_string(c.line) + ": ", 0), 0u)
            << c.text << " -> " << error;
        EXPECT_NE(error.find(c.what), std::string::npos) << c.text << " -> " << error;
    }
}

// Damaged files: never a crash, a refusal always names a line that exists, and whatever is
// accepted writes back to text that reads to the same tree.
TEST(RegTextTest, DamagedTextIsRefusedOrRoundTrips) {
    const std::string sample =
        "Windows Registry Editor Version 5.00\n\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\tavi\\multimedia support\\port]\n"
        "\"portnumber\"=dword:000024d3\n"
        "@=\"C:\\\\x \\\"q\\\"\"\n"
        "\"blob\"=hex:01,02,\\\n  03\n"
        "[HKEY_CLASSES_ROOT\\qvmc]\n"
        "\"Source Filter\"=\"{ca5d5362-6720-4666-8405-3928915f9571}\"\n";
    const std::string alphabet = "\"\\[]=@,:-;\n\r x0fhexdword(b)";
    // The fixed seed and plain remainders give the same edits with every standard library, whereas
    // the results of its distributions may differ, so a failing round can be repeated.
    std::mt19937 rng(12345);
    int accepted = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string text = sample;
        const int edits = 1 + static_cast<int>(rng() % 3);
        for (int e = 0; e < edits; ++e) {
            // The position may equal the size, which lets an insertion append at the end. Erasing
            // and overwriting need an existing character and do nothing there.
            const size_t at = rng() % (text.size() + 1);
            // Drawn even when the edit is an erasure, so every edit uses three numbers from the
            // generator.
            const char c = alphabet[rng() % alphabet.size()];
            switch (rng() % 3) {
                case 0:
                    text.insert(at, 1, c);
                    break;
                case 1:
                    if (at < text.size())
                        text.erase(at, 1);
                    break;
                default:
                    if (at < text.size())
                        text[at] = c;
            }
        }
        RegTree tree;
        std::string error;
        if (!ParseRegText(text, &tree, &error)) {
            ASSERT_EQ(error.rfind("line ", 0), 0u) << error;
            // Skips the five characters of "line "; stoi then stops at the first character that is
            // not a digit.
            const int line = std::stoi(error.substr(5));
            // One more than the newlines, so the empty line after a final newline counts as
            // existing. The undamaged sample has nine newlines and therefore ten lines.
            const int lines = 1 + static_cast<int>(std::count(text.begin(), text.end(), '\n'));
            ASSERT_TRUE(line >= 1 && line <= lines) << error << " of " << lines;
            continue;
        }
        ++accepted;
        const std::string written = FormatRegText(tree);
        RegTree back;
        ASSERT_TRUE(ParseRegText(written, &back, &error)) << error << "\nfrom\n" << text;
        ASSERT_EQ(FormatRegText(back), written) << "from\n" << text;
    }
    // Without this, a parser that refused every damaged text would pass while the round trip above
    // never ran.
    EXPECT_GT(accepted, 0);
}

}  // namespace
