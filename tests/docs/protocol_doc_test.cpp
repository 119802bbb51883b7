// docs/PROTOCOL.md and docs/DEPLOY-WINDOWS.md against the code: every command id and name,
// record size, field offset and size, packet type and wait the protocol document lists is
// what the records library encodes, and the .reg sample's keys and values are the ones the
// code reads.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "netserver/records.h"
#include "platform/os/registry.h"
#include "srcfilter/transport.h"
#include "tests/docs/doc_tables.h"

namespace mmr::docs {
namespace {

// The build must define MMR_SOURCE_DIR as a string literal; the documents and the source text read
// below are all found under it.
const std::string kSource = MMR_SOURCE_DIR;

// Parsed on the first call and kept until the process ends, so references into the map stay valid
// in every test.
const std::map<std::string, DocTable>& ProtocolTables() {
    static const auto* tables = new std::map<std::string, DocTable>(
        ReadMarkedTables(ReadFile(kSource + "/docs/PROTOCOL.md")));
    return *tables;
}

// A missing table is recorded as a failure but does not stop the caller, which gets an empty table
// instead. Tests that index the header must therefore check its size first.
const DocTable& Table(const std::string& name) {
    static const DocTable empty;
    auto it = ProtocolTables().find(name);
    EXPECT_NE(it, ProtocolTables().end()) << "PROTOCOL.md has no table marked '" << name << "'";
    return it == ProtocolTables().end() ? empty : it->second;
}

// Accepts only a cell that is a decimal number to its end; "16" passes, "cbFormat" does not, and
// *out is then left alone. The empty cell is refused first, since strtoll would leave end at the
// terminator and it would pass as 0.
bool Number(const std::string& text, int64_t* out) {
    if (text.empty())
        return false;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (*end != '\0')
        return false;
    *out = v;
    return true;
}

// The low `size` bytes of v, least significant first: Le(0x0A0B0C0D, 4) gives 0D 0C 0B 0A. Written
// out here so that the wanted integers do not come from the encoders being checked.
std::vector<uint8_t> Le(uint64_t v, size_t size) {
    std::vector<uint8_t> b(size);
    for (size_t i = 0; i < size; ++i)
        b[i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
}

// These bytes come from the records library itself, so a GUID field is checked for its place and
// length, whereas integers are spelled out by Le.
std::vector<uint8_t> GuidBytes(const GUID& g) {
    std::vector<uint8_t> b(kMmrGuidSize);
    MmrEncodeGuid(g, b.data());
    return b;
}

// A record as the code encodes it, with a distinct value in every field, and the bytes
// each field must have there.
struct EncodedRecord {
    std::vector<uint8_t> bytes;
    size_t size = 0;  // the bytes the document's table covers
    // Keyed by the text of the document's Field column. The names must agree exactly, since the
    // field test looks them up in both directions.
    std::map<std::string, std::vector<uint8_t>> fields;
};

// No byte value occurs in more than one of the three, so two GUID fields exchanged in a record
// cannot compare equal.
const GUID kG1{0x11121314, 0x1516, 0x1718, {1, 2, 3, 4, 5, 6, 7, 8}};
const GUID kG2{0x21222324, 0x2526, 0x2728, {9, 10, 11, 12, 13, 14, 15, 16}};
const GUID kG3{0x31323334, 0x3536, 0x3738, {17, 18, 19, 20, 21, 22, 23, 24}};

// Keyed by the marker name without its "fields " prefix. A new record needs an entry here and a
// marked table in the document. The entries are functions, so a failed check inside one is
// reported under the trace of its own table.
std::map<std::string, std::function<EncodedRecord()>> Encoders() {
    std::map<std::string, std::function<EncodedRecord()>> e;
    e["command_header"] = [] {
        // The payload is there to give payloadLength a value other than zero. The table covers the
        // header alone, so the size below is the header's and not that of all the bytes.
        const uint8_t payload[3] = {0xA1, 0xA2, 0xA3};
        MmrCommand c(SET_POSITIONS, 0x0A0B0C0D, payload);
        return EncodedRecord{c.Bytes(),
                             kMmrCommandHeaderSize,
                             {{"commandId", Le(SET_POSITIONS, 4)},
                              {"reserved", Le(0, 4)},
                              {"sessionId", Le(0x0A0B0C0D, 4)},
                              {"payloadLength", Le(3, 4)}}};
    };
    e["result_header"] = [] {
        // The values go in by member order and are wanted by field name, so a field that moves in
        // the structure or in the encoder shows up as wrong bytes at a documented offset.
        MmrResultHeader h{0x01020304, 0x05060708, 0x090A0B0C, 0x0D0E0F10, 0x11121314, 0x15161718};
        std::vector<uint8_t> b(kMmrResultHeaderSize);
        MmrEncodeResultHeader(h, b.data());
        return EncodedRecord{b,
                             kMmrResultHeaderSize,
                             {{"commandId", Le(0x01020304, 4)},
                              {"reserved", Le(0x05060708, 4)},
                              {"sessionId", Le(0x090A0B0C, 4)},
                              {"status", Le(0x0D0E0F10, 4)},
                              {"payloadLength", Le(0x11121314, 4)},
                              {"reserved2", Le(0x15161718, 4)}}};
    };
    e["media_type"] = [] {
        MmrMediaTypeRecord r;
        r.majortype = kG1;
        r.subtype = kG2;
        r.bFixedSizeSamples = 1;
        r.bTemporalCompression = 1;
        r.lSampleSize = 0x41424344;
        r.formattype = kG3;
        // Five bytes of format make cbFormat 5 and lengthen the record by 5 beyond its fixed part.
        // pUnk is not set here and must go out as four zero bytes.
        r.format = {0xF1, 0xF2, 0xF3, 0xF4, 0xF5};
        EXPECT_EQ(r.Encode().size(), kMmrMediaTypeRecordSize + r.format.size());
        return EncodedRecord{r.Encode(),
                             kMmrMediaTypeRecordSize + r.format.size(),
                             {{"majortype", GuidBytes(kG1)},
                              {"subtype", GuidBytes(kG2)},
                              {"bFixedSizeSamples", Le(1, 4)},
                              {"bTemporalCompression", Le(1, 4)},
                              {"lSampleSize", Le(0x41424344, 4)},
                              {"formattype", GuidBytes(kG3)},
                              {"pUnk", Le(0, 4)},
                              {"cbFormat", Le(5, 4)},
                              {"format", r.format}}};
    };
    e["av_header"] = [] {
        MmrAvHeader h;
        h.packetType = VIDEO_END_FLUSH;
        // Flag values with both the highest and the lowest byte set show that all four bytes are
        // carried; a flag reduced to 0 or 1 would not match.
        h.timesValid = 0x01000001;
        h.syncPoint = 0x02000002;
        h.discontinuity = 0x03000003;
        h.startTime = 0x0102030405060708;
        h.stopTime = 0x1112131415161718;
        h.payloadLength = 0x04000004;
        std::vector<uint8_t> b(kMmrAvHeaderSize);
        h.Encode(b.data());
        return EncodedRecord{b,
                             kMmrAvHeaderSize,
                             {{"packetType", Le(VIDEO_END_FLUSH, 4)},
                              {"timesValid", Le(0x01000001, 4)},
                              {"syncPoint", Le(0x02000002, 4)},
                              {"discontinuity", Le(0x03000003, 4)},
                              {"startTime", Le(0x0102030405060708, 8)},
                              {"stopTime", Le(0x1112131415161718, 8)},
                              {"payloadLength", Le(0x04000004, 4)}}};
    };
    e["connect_socket"] = [] {
        MmrConnectSocketPayload p{"192.168.100.200", 34002};
        std::vector<uint8_t> b(kMmrConnectSocketSize);
        EXPECT_TRUE(p.Encode(b.data()));
        // The wanted field is the address text followed by zeros up to the field's full length. A
        // longer sample address must still fit in kMmrHostAddressSize, because memcpy does not
        // check it.
        std::vector<uint8_t> address(kMmrHostAddressSize, 0);
        std::memcpy(address.data(), p.hostAddress.data(), p.hostAddress.size());
        return EncodedRecord{
            b, kMmrConnectSocketSize, {{"hostAddress", address}, {"port", Le(34002, 4)}}};
    };
    e["proxy_version"] = [] {
        // Each argument packs two 16-bit parts, high half first: 0x00010002 gives major 1 and
        // minor 2, 0x00030004 gives build 3 and revision 4.
        MmrProxyVersion v = MmrProxyVersion::FromProductVersion(0x00010002, 0x00030004);
        std::vector<uint8_t> b(kMmrProxyVersionSize);
        v.Encode(b.data());
        return EncodedRecord{b,
                             kMmrProxyVersionSize,
                             {{"major", Le(1, 4)},
                              {"minor", Le(2, 4)},
                              {"build", Le(3, 4)},
                              {"revision", Le(4, 4)}}};
    };
    e["proxy_reply"] = [] {
        // Only the transport number has a name here. Any further bytes of the reply need
        // parenthesised rows in the document, and those must be zero.
        MmrProxyReply r = MmrProxyReply::WithTransportNumber(0x01020304);
        std::vector<uint8_t> b(r.bytes, r.bytes + kMmrProxyReplySize);
        return EncodedRecord{b, kMmrProxyReplySize, {{"transportNumber", Le(0x01020304, 4)}}};
    };
    e["open_url_reply"] = [] {
        MmrOpenUrlReply r{0x01000640, 0x02000480, 0x0300000F, 0x0102030405060708};
        std::vector<uint8_t> b(kMmrOpenUrlReplySize);
        r.Encode(b.data());
        // The document's reading of the same bytes must be what the server decodes.
        MmrOpenUrlReply back;
        EXPECT_TRUE(MmrOpenUrlReply::Decode(b, &back));
        EXPECT_EQ(back.duration, r.duration);
        return EncodedRecord{b,
                             kMmrOpenUrlReplySize,
                             {{"videoWidth", Le(0x01000640, 4)},
                              {"videoHeight", Le(0x02000480, 4)},
                              {"seekingCapabilities", Le(0x0300000F, 4)},
                              {"duration", Le(0x0102030405060708, 8)}}};
    };
    e["set_positions"] = [] {
        // The fields lie at 0, 8, 16 and 24 of 32 bytes, so four zero bytes follow each of the two
        // flag fields. The document has to list them as parenthesised rows, or the offsets show a
        // gap.
        MmrSetPositions p{0x0102030405060708, 0x01000001, 0x1112131415161718, 0x02000002};
        std::vector<uint8_t> b(kMmrSetPositionsSize);
        p.Encode(b.data());
        return EncodedRecord{b,
                             kMmrSetPositionsSize,
                             {{"current", Le(0x0102030405060708, 8)},
                              {"currentFlags", Le(0x01000001, 4)},
                              {"stop", Le(0x1112131415161718, 8)},
                              {"stopFlags", Le(0x02000002, 4)}}};
    };
    return e;
}

// Every field table: each named field lies at the offset and has the size the document
// gives; the rows cover the record without gap or overlap; no field of the code is missing.
TEST(ProtocolDoc, FieldTablesMatchTheEncoders) {
    for (const auto& [name, encode] : Encoders()) {
        SCOPED_TRACE("table " + name);
        const DocTable& t = Table("fields " + name);
        // The columns are read by position below, so their titles are asserted first. A failed
        // assertion ends the whole test, including the tables not yet reached.
        ASSERT_GE(t.header.size(), 3u);
        ASSERT_EQ(t.header[0], "Offset");
        ASSERT_EQ(t.header[1], "Size");
        ASSERT_EQ(t.header[2], "Field");
        const EncodedRecord r = encode();
        std::set<std::string> listed;
        // The offset at which the next row must begin. Four fields of 4 bytes take it through 0,
        // 4, 8 and 12 to 16, which must then equal the record's size.
        int64_t next = 0;
        for (const auto& row : t.rows) {
            SCOPED_TRACE("row " + row[2]);
            int64_t offset = 0, size = 0;
            ASSERT_TRUE(Number(row[0], &offset)) << row[0];
            EXPECT_EQ(offset, next) << "a gap or an overlap before this field";
            std::vector<uint8_t> want;
            const std::string& field = row[2];
            // A name in parentheses marks bytes without a field in the code. Such a row needs a
            // numeric size and is not entered in `listed`.
            if (field.front() == '(') {
                // Not interpreted or reserved: our own encoders write zeros there.
                ASSERT_TRUE(Number(row[1], &size));
                want.assign(static_cast<size_t>(size), 0);
            } else {
                auto it = r.fields.find(field);
                ASSERT_NE(it, r.fields.end()) << "the code has no field " << field;
                want = it->second;
                listed.insert(field);
                // Where the Size cell names another field instead of giving a number, the length
                // comes from the encoded sample, 5 for the media type's format block. A numeric
                // cell must match the code's size.
                if (!Number(row[1], &size))
                    size = static_cast<int64_t>(want.size());  // a variable block ("cbFormat")
                EXPECT_EQ(static_cast<size_t>(size), want.size()) << "size of " << field;
            }
            // Must come before the comparison: the offset is the document's, and forming an
            // iterator past the end of the bytes would be undefined.
            ASSERT_LE(static_cast<size_t>(offset) + want.size(), r.bytes.size());
            EXPECT_EQ(
                std::vector<uint8_t>(r.bytes.begin() + offset,
                                     r.bytes.begin() + offset + static_cast<int64_t>(want.size())),
                want)
                << field << " is not at offset " << offset;
            next = offset + size;
        }
        // Catches trailing bytes the document leaves out, which the gap check cannot see because
        // no row follows them.
        EXPECT_EQ(static_cast<size_t>(next), r.size) << "the rows do not end with the record";
        // The other direction: a field the encoder writes but no row names.
        for (const auto& [field, bytes] : r.fields) {
            EXPECT_TRUE(listed.count(field)) << "the document does not list " << field;
        }
    }
}

// Checks both ways: each row must name a catalog command by its right id, and each named id in the
// message range must have a row. Payload sizes are compared only for the commands in `fixed`; for
// others the cell may hold any text.
TEST(ProtocolDoc, CommandTableIsTheCatalog) {
    const DocTable& t = Table("commands");
    ASSERT_GE(t.header.size(), 3u);
    ASSERT_EQ(t.header[0], "Id");
    ASSERT_EQ(t.header[1], "Name");
    ASSERT_EQ(t.header[2], "Payload bytes");
    // Payloads whose size the records library fixes.
    const std::map<int64_t, size_t> fixed = {{CONNECT_SOCKET, kMmrConnectSocketSize},
                                             {INITIALIZE_PROXY, kMmrProxyVersionSize},
                                             {SET_POSITIONS, kMmrSetPositionsSize},
                                             {STOP, 0},
                                             {PAUSE, 0},
                                             {BEGINFLUSH, 0},
                                             {DESTROY_PROXY, 0}};
    std::set<int64_t> listed;
    for (const auto& row : t.rows) {
        int64_t id = 0;
        ASSERT_TRUE(Number(row[0], &id)) << row[0];
        // A null name means the id is not in the catalog. It has to be ruled out before the
        // comparison below, which would otherwise build on a null pointer.
        const char* name = MmrCommandName(static_cast<int32_t>(id));
        ASSERT_NE(name, nullptr) << "the catalog has no id " << id;
        EXPECT_EQ(row[1], name) << "id " << id;
        // insert reports false in `second` when the id is already there, which exposes a repeated
        // row.
        EXPECT_TRUE(listed.insert(id).second) << "id " << id << " listed twice";
        auto it = fixed.find(id);
        if (it != fixed.end()) {
            int64_t size = -1;
            // The cell has to be a plain number even for an empty payload: "0" passes for STOP, a
            // word such as "none" does not.
            EXPECT_TRUE(Number(row[2], &size) && size == static_cast<int64_t>(it->second))
                << name << ": the document says " << row[2] << ", the code " << it->second;
        }
    }
    // Ids in the range may be unused; those have no name and are passed over. A command added to
    // the catalog fails here until the document gets a row for it.
    for (int32_t id = kMmrMinMessageId; id <= kMmrMaxMessageId; ++id) {
        if (MmrCommandName(id) != nullptr) {
            EXPECT_TRUE(listed.count(id)) << "the document does not list " << MmrCommandName(id);
        }
    }
}

TEST(ProtocolDoc, SizesWaitsAndPacketTypesAreTheCodes) {
    // The keys are the document's labels word for word, apart from backticks, and the values are
    // the code's constants. Rewording a label means changing it in both places, while a changed
    // constant calls for an edit of the document only.
    const std::map<std::string, int64_t> sizes = {
        {"command header", kMmrCommandHeaderSize},
        {"result header", kMmrResultHeaderSize},
        {"media-type record (before the format block)", kMmrMediaTypeRecordSize},
        {"AV packet header", kMmrAvHeaderSize},
        {"CONNECT_SOCKET payload", kMmrConnectSocketSize},
        {"CONNECT_SOCKET host address field", kMmrHostAddressSize},
        {"INITIALIZE_PROXY payload", kMmrProxyVersionSize},
        {"INITIALIZE_PROXY reply", kMmrProxyReplySize},
        {"OPEN_URL reply", kMmrOpenUrlReplySize},
        {"SET_POSITIONS payload", kMmrSetPositionsSize},
        {"GUID", kMmrGuidSize},
        {"largest payload the server accepts in a result", kMmrMaxPayload},
    };
    const std::map<std::string, int64_t> waits = {
        {"command", kMmrCommandWait},
        {"long (OPEN_URL, the URL source's PAUSE)", kMmrLongWait},
        {"AV connection after CONNECT_SOCKET", kMmrAcceptWait},
        {"no wait", kMmrNoWait},
        {"until answered", kMmrWaitInfinite},
    };
    const std::map<std::string, int64_t> types = {{"AUDIO_SAMPLE", AUDIO_SAMPLE},
                                                  {"VIDEO_SAMPLE", VIDEO_SAMPLE},
                                                  {"AUDIO_END_FLUSH", AUDIO_END_FLUSH},
                                                  {"VIDEO_END_FLUSH", VIDEO_END_FLUSH},
                                                  {"END_OF_STREAM", END_OF_STREAM}};
    // Label column and number column of each table; every code value must be listed.
    struct Case {
        const char* table;
        // Zero-based columns. The packet type table puts the number first and the name second,
        // hence 1 and 0 for it below, against 0 and 1 for the other two.
        int label, number;
        const std::map<std::string, int64_t>* code;
    };
    // Each case points at one of the maps above, which outlive the loop.
    for (const Case& c : {Case{"sizes", 0, 1, &sizes}, Case{"waits", 0, 1, &waits},
                          Case{"packet_types", 1, 0, &types}}) {
        SCOPED_TRACE(c.table);
        std::set<std::string> listed;
        for (const auto& row : Table(c.table).rows) {
            // Code names inside a label lose their backticks.
            std::string label = row[c.label];
            // The table reader strips backticks only around a whole cell, so a label such as
            // "`OPEN_URL` reply" still has them here and would not match its key.
            label.erase(std::remove(label.begin(), label.end(), '`'), label.end());
            auto it = c.code->find(label);
            // Asserted because the iterator is used just below; an unknown label therefore ends
            // the test with the later tables unchecked.
            ASSERT_NE(it, c.code->end()) << "the code has no '" << label << "'";
            int64_t v = 0;
            EXPECT_TRUE(Number(row[c.number], &v)) << row[c.number];
            EXPECT_EQ(v, it->second) << label;
            listed.insert(label);
        }
        // Reports a code value with no row, and so also every value of a table that is missing
        // altogether.
        for (const auto& [label, v] : *c.code) {
            EXPECT_TRUE(listed.count(label)) << "the document does not list '" << label << "'";
        }
    }
}

// Registry key names ignore case, so both sides of a comparison go through this. The cast to
// unsigned char is needed because tolower is undefined for negative values other than EOF.
std::string Lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The sample .reg file of the deployment guide, loaded as the registry, gives the code the
// settings the guide says it gives: the AV port under the key the client link reads, the
// transports under the key the URL source filter reads.
TEST(DeployDoc, RegSampleNamesTheKeysTheCodeReads) {
    // Works in three steps: take the port key from the client link's source text, compare the
    // sample's keys with those the code uses, then load the sample and query it through the code's
    // own readers.
    const std::string doc = ReadFile(kSource + "/docs/DEPLOY-WINDOWS.md");
    const std::vector<std::string> samples = FencedBlocks(doc, "reg");
    ASSERT_EQ(samples.size(), 1u) << "DEPLOY-WINDOWS.md should hold one ```reg block";
    const std::string& sample = samples[0];

    // The port key is private to the client link; its text is read from the source.
    const std::string av = ReadFile(kSource + "/netserver/av.cpp");
    const std::string marker = "kPortKey = \"";
    const size_t at = av.find(marker);
    ASSERT_NE(at, std::string::npos) << "netserver/av.cpp no longer names kPortKey";
    // Takes the text from just after the opening quote up to the next quote. The definition must
    // keep the exact spelling of `marker`, spaces included, or the assertion above fails.
    std::string portKey =
        av.substr(at + marker.size(), av.find('"', at + marker.size()) - at - marker.size());
    std::string unescaped;
    // The text is a C++ literal as written in the source, so a backslash in the key appears
    // doubled. The first of the two is dropped and the second kept.
    for (size_t i = 0; i < portKey.size(); ++i) {
        if (!(portKey[i] == '\\' && i + 1 < portKey.size() && portKey[i + 1] == '\\'))
            unescaped += portKey[i];
    }
    portKey = unescaped;
    // The brackets are part of the search, so the whole key must match; a longer key that merely
    // begins with this one does not count.
    EXPECT_NE(Lower(sample).find("[hkey_local_machine\\" + Lower(portKey) + "]"), std::string::npos)
        << "the sample does not set the key the client link reads: " << portKey;

    // Every key of the sample is one the code reads.
    const std::string transports = Lower(src::kTransportsKey);
    // Key lines are found by a bracket at the start of a line. The two characters skipped are the
    // line feed and that bracket, and the key runs to the closing bracket.
    for (size_t p = sample.find("\n["); p != std::string::npos; p = sample.find("\n[", p + 1)) {
        std::string key = Lower(sample.substr(p + 2, sample.find(']', p) - p - 2));
        const std::string root = "hkey_local_machine\\";
        // rfind at position 0 tests for a prefix. It is asserted because the next step cuts off
        // that many characters.
        ASSERT_EQ(key.rfind(root, 0), 0u) << key;
        key = key.substr(root.size());
        // The port key must match exactly, while any key beginning with the transports key passes,
        // which lets in the subkeys beneath it.
        EXPECT_TRUE(key == Lower(portKey) || key.rfind(transports, 0) == 0)
            << "the code reads no key " << key;
    }

    // Loaded as the registry store, the sample gives the port and the transports.
    char dir[] = "/tmp/mmr-docs-XXXXXX";
    // mkdtemp replaces the X characters in place, so `dir` must be a writable array and holds the
    // real directory name from here on.
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/registry.reg";
    {
        // The inner scope closes the stream, so the file is complete on disk before anything reads
        // it.
        std::ofstream out(file, std::ios::binary);
        for (char c : sample) {
            // The extracted block has bare line feeds, and .reg files use CRLF. The stream is
            // binary so that these bytes are written unchanged.
            if (c == '\n')
                out << '\r';
            out << c;
        }
    }
    ::setenv("MMR_REGISTRY", file.c_str(), 1);
    DWORD port = 0;
    // The queries reach the sample through MMR_REGISTRY, which must be set before them. From here
    // on the checks are EXPECT, not ASSERT, so a wrong value still lets the test reach the removal
    // of its temporary file and directory.
    EXPECT_TRUE(os::QueryDword(os::RegRoot::LocalMachine, portKey, "portnumber", &port));
    EXPECT_EQ(port, 9427u);
    // The same scheme and extension are asked for twice and only the last argument differs: 0 must
    // give "http" and 2 must give "mmsh", so the sample needs both a plain and a numbered setting.
    const src::TransportSettings plain = src::ReadTransportSettings("qvmc", ".mpg", 0);
    EXPECT_EQ(plain.realTransport, "http");
    EXPECT_FALSE(plain.extensionFilter.empty());
    const src::TransportSettings numbered = src::ReadTransportSettings("qvmc", ".mpg", 2);
    EXPECT_EQ(numbered.realTransport, "mmsh");
    ::unlink(file.c_str());
    ::rmdir(dir);
}

}  // namespace
}  // namespace mmr::docs
