// The URL split, the transport settings read from a registry store of the test's own, and
// the rewrite, including the text that does not fit the filter's buffers.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/os/host/file_registry.h"
#include "platform/os/registry.h"
#include "srcfilter/transport.h"
#include "tests/os/temp_dir.h"

namespace mmr::src {
namespace {

constexpr const char* kAltId = "{6c1e5a90-1111-2222-3333-444455556666}";
const CLSID kAlt = {0x6c1e5a90, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
const CLSID kExt = {0x6c1e5a91, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};

class TransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        registry_ = os::MakeFileRegistry(dir_.File("registry.reg"));
        previous_ = os::SetRegistry(registry_.get());
    }
    void TearDown() override { os::SetRegistry(previous_); }

    void Set(const std::string& key, const std::string& name, const std::string& text) {
        os::RegKey k = 0;
        ASSERT_EQ(registry_->CreateKey(os::RegRoot::LocalMachine, kTransportsKey + key, &k),
                  os::kRegOk);
        ASSERT_EQ(os::SetStringValue(*registry_, k, name, text), os::kRegOk);
        registry_->CloseKey(k);
    }

    static std::string Apply(const std::string& url, int32_t n, TransportSettings* out = nullptr) {
        MmrWString wide;
        EXPECT_TRUE(MmrUtf8ToWide(url, &wide));
        TransportSettings s = ApplyTransportSettings(&wide, n);
        if (out != nullptr)
            *out = s;
        std::string back;
        EXPECT_TRUE(MmrWideToUtf8(wide, &back));
        return back;
    }

    test::TempDir dir_;
    std::unique_ptr<os::Registry> registry_;
    os::Registry* previous_ = nullptr;
};

TEST(ParseUrlTest, ProtocolBeforeFirstColonExtensionFromLastDotOfWholeUrl) {
    struct Case {
        const char* url;
        bool ok;
        const char* protocol;
        const char* extension;
    } cases[] = {
        {"http://host/clip.mpg", true, "http", ".mpg"},
        {"HTTP://host/a.b/clip.MPEG", true, "HTTP", ".MPEG"},
        // The last dot may lie in the host name: everything from it on, slashes included.
        {"qvmc://media.example/stream", true, "qvmc", ".example/stream"},
        {"http://host/clip.mpg?x=1.5", true, "http", ".5"},
        {"mms://host/noext", true, "mms", ""},
        {".hidden:x", true, ".hidden", ""},  // only a leading dot: no extension
        {"a:b:c.d", true, "a", ".d"},
        {":rest.x", true, "", ".x"},
        {"no-colon.mpg", false, "", ""},
        {"", false, "", ""},
    };
    for (const Case& c : cases) {
        std::string protocol = "stale", extension = "stale";
        EXPECT_EQ(ParseUrl(c.url, &protocol, &extension), c.ok) << c.url;
        EXPECT_EQ(protocol, c.protocol) << c.url;
        EXPECT_EQ(extension, c.extension) << c.url;
    }
}

TEST(ParseClsidTest, WithOrWithoutBracesAndNothingElse) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"{6c1e5a90-1111-2222-3333-444455556666}", true},
        {"6C1E5A90-1111-2222-3333-444455556666", true},
        {"{6c1e5a90-1111-2222-3333-444455556666", true},  // a missing close brace is allowed
        {"6c1e5a90-1111-2222-3333-444455556666}", false},
        {"{{6c1e5a90-1111-2222-3333-444455556666}}", false},
        {"not a class id", false},
        {"", false},
        {"{}", false},
    };
    for (const Case& c : cases) {
        CLSID id{};
        EXPECT_EQ(ParseClsidString(c.text, &id), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(id, kAlt) << c.text;
        }
    }
}

TEST_F(TransportTest, SettingsTable) {
    Set("http", "Real Transport 2", "rtsp");
    Set("http", "Real Transport", "mmsh");
    Set("http", "Alternate Source Filter", kAltId);
    Set("http\\extensions", ".mpg", "6c1e5a91-1111-2222-3333-444455556666");
    Set("ftp", "Alternate Source Filter", "6c1e5a90-1111-2222-3333-444455556666");
    Set("ftp\\extensions", ".mpg", "garbage");
    Set("qvmc", "Real Transport -1", "neg");

    struct Case {
        const char* url;
        int32_t n;
        const char* stored;
        bool alt, ext;
    } cases[] = {
        // The numbered value for the client's number, the plain one for any other.
        {"http://host/clip.mpg", 2, "rtsp://host/clip.mpg", true, true},
        {"http://host/clip.mpg", 3, "mmsh://host/clip.mpg", true, true},
        // Key and value names compare without regard to case.
        {"HTTP://host/clip.MPG", 0, "mmsh://host/clip.MPG", true, true},
        // Only the protocol is replaced; from the first colon on the text stays.
        {"http:clip:1.wmv", 0, "mmsh:clip:1.wmv", true, false},
        // A class id without braces parses; one that is no class id is ignored.
        {"ftp://host/clip.mpg", 0, "ftp://host/clip.mpg", true, false},
        {"qvmc://host/clip", -1, "neg://host/clip", false, false},
        {"qvmc://host/clip", 1, "qvmc://host/clip", false, false},
        // No colon: nothing read, the URL as given.
        {"http//host/clip.mpg", 2, "http//host/clip.mpg", false, false},
        {"rtsp://host/clip.mpg", 2, "rtsp://host/clip.mpg", false, false},
    };
    for (const Case& c : cases) {
        TransportSettings s;
        EXPECT_EQ(Apply(c.url, c.n, &s), c.stored) << c.url << " n=" << c.n;
        EXPECT_EQ(s.alternateParsed, c.alt) << c.url;
        EXPECT_EQ(s.extensionParsed, c.ext) << c.url;
        if (c.alt) {
            EXPECT_EQ(s.alternateClsid, kAlt) << c.url;
        }
        if (c.ext) {
            EXPECT_EQ(s.extensionClsid, kExt) << c.url;
        }
    }
}

TEST_F(TransportTest, ExtensionOfTheHostNameIsLookedUp) {
    Set("qvmc\\extensions", ".example/stream", kAltId);
    TransportSettings s;
    Apply("qvmc://media.example/stream", 0, &s);
    EXPECT_TRUE(s.extensionParsed);
    EXPECT_EQ(s.extensionFilter, kAltId);
}

TEST_F(TransportTest, ValuesLongerThanTheirBufferCountAsAbsent) {
    Set("http", "Real Transport 1", std::string(kValueBufferSize, 'x'));    // 101 bytes with NUL
    Set("http", "Real Transport", std::string(kValueBufferSize - 1, 'y'));  // fits exactly
    TransportSettings s;
    std::string stored = Apply("http://h/c.mpg", 1, &s);
    EXPECT_EQ(s.realTransport, std::string(kValueBufferSize - 1, 'y'));
    EXPECT_EQ(stored, std::string(kValueBufferSize - 1, 'y') + "://h/c.mpg");
}

TEST_F(TransportTest, TextThatDoesNotFitIsRefusedNeverCut) {
    Set("http", "Real Transport", "rtsp");
    Set("http", "Alternate Source Filter", kAltId);
    const std::string tail = "://host/" + std::string(400, 'a') + ".mpg";
    // The longest URL that fits is rewritten; one byte more and it is kept as given.
    const std::string fits = "http://h/" + std::string(kUrlBufferSize - 1 - 13, 'a') + ".mpg";
    ASSERT_EQ(fits.size(), kUrlBufferSize - 1);
    EXPECT_EQ(Apply(fits, 0), "rtsp" + fits.substr(4));
    const std::string longer = "http://h/a" + fits.substr(9);
    TransportSettings s;
    EXPECT_EQ(Apply(longer, 0, &s), longer);
    EXPECT_FALSE(s.alternateParsed);
    EXPECT_EQ(Apply("http" + tail, 0), "http" + tail);

    // A rewrite that would outgrow the buffer is not made; the filter choice still counts.
    Set("mms", "Real Transport", std::string(60, 'r'));
    Set("mms", "Alternate Source Filter", kAltId);
    const std::string near = "mms://h/" + std::string(kUrlBufferSize - 20, 'b');
    EXPECT_EQ(Apply(near, 0, &s), near);
    EXPECT_TRUE(s.alternateParsed);

    // A protocol of 100 bytes or more reads nothing; an extension that long is left out.
    const std::string longProtocol(kPartBufferSize, 'p');
    Set(longProtocol.substr(0, 99), "Real Transport", "cut");  // a cut protocol must not match
    EXPECT_EQ(Apply(longProtocol + "://h/c.mpg", 0), longProtocol + "://h/c.mpg");
    Set("http\\extensions", "." + std::string(kPartBufferSize - 1, 'e'), kAltId);
    EXPECT_EQ(Apply("http://h/c." + std::string(kPartBufferSize - 1, 'e'), 0, &s),
              "rtsp://h/c." + std::string(kPartBufferSize - 1, 'e'));
    EXPECT_FALSE(s.extensionParsed);
    EXPECT_TRUE(s.alternateParsed);
}

TEST_F(TransportTest, UrlWithoutAnEightBitFormKeepsItsTextAndGetsNoSettings) {
    Set("http", "Real Transport", "rtsp");
    MmrWString url = MMR_WIDE("http://host/clip");
    url.push_back(static_cast<WCHAR>(0xD800));  // a lone surrogate
    url += MMR_WIDE(".mpg");
    const MmrWString given = url;
    TransportSettings s = ApplyTransportSettings(&url, 0);
    EXPECT_EQ(url, given);
    EXPECT_TRUE(s.realTransport.empty());

    // Text outside ASCII that has an 8-bit form goes through unchanged.
    std::string stored = Apply("http://host/caf\xC3\xA9/\xE6\x97\xA5.mpg", 0);
    EXPECT_EQ(stored, "rtsp://host/caf\xC3\xA9/\xE6\x97\xA5.mpg");
}

}  // namespace
}  // namespace mmr::src
