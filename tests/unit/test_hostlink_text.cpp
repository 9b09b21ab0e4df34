// Host text, integers and structures: EBCDIC conversion, fixed-length names, byte images.
#include "hostlink/HostText.h"

#include <gtest/gtest.h>

using namespace kestrelon::hostlink;

namespace {

// fromHex ignores the spaces and lets the hex literals be grouped by field.
QByteArray H(const char *hex) {
    return QByteArray::fromHex(hex);
}

}  // namespace

// Characters missing from CCSID 37 each become one byte 3F and read back as U+001A, so lengths
// stay equal. That holds even for a character outside the BMP, which is a surrogate pair in
// QString yet gives one byte.
TEST(HostText, Ccsid37RoundTripsAndSubstitutes) {
    const struct {
        const char *text;  // UTF-8
        const char *host;  // hex
        const char *back;  // UTF-8 read back
    } cases[] = {
        {"KESTRELO", "D2C5E2E3D9C5D3D6", "KESTRELO"},
        {"abc 09", "81828340F0F9", "abc 09"},
        {"<a>&\"/", "4C816E507F61", "<a>&\"/"},
        {"\xC3\xA9\xC3\xBC\xC2\xA2", "51DC4A", "\xC3\xA9\xC3\xBC\xC2\xA2"},  // éü¢
        // The euro sign is not in CCSID 37: one substitute byte keeps the length.
        {"A\xE2\x82\xAC" "B", "C13FC2", "A\x1A" "B"},
        {"\xF0\x9F\x98\x80!", "3F5A", "\x1A!"},  // outside the BMP as well
        {"", "", ""},
    };
    const TextCodec codec;
    for (const auto &c : cases) {
        const QString text = QString::fromUtf8(c.text);
        EXPECT_EQ(codec.ToHost(text).toHex().toUpper(), QByteArray(c.host)) << c.text;
        EXPECT_EQ(codec.FromHost(H(c.host)), QString::fromUtf8(c.back)) << c.host;
    }
    // Every byte reads back as exactly one character.
    QByteArray all;
    // All 256 byte values: none may be dropped or turned into two characters.
    for (int b = 0; b < 256; ++b)
        all.append(char(b));
    EXPECT_EQ(codec.FromHost(all).size(), 256);
}

TEST(HostText, OtherCcsidsAndUnknownOnes) {
    // CCSID 1140 has a euro byte; 819 does not and substitutes 1A rather than 3F. An unknown CCSID
    // throws at construction.
    EXPECT_EQ(TextCodec(1140).ToHost(QString::fromUtf8("\xE2\x82\xAC")), H("9F"));  // euro
    EXPECT_EQ(TextCodec(819).ToHost(QString::fromUtf8("A\xE2\x82\xAC")), H("411A"));
    EXPECT_THROW(TextCodec(99999), HostError);
}

TEST(HostText, StringConverterPadsCutsAndTrims) {
    // The converter pads with X'40' to 10 bytes and cuts longer text at 10. FromBytes keeps
    // trailing blanks unless TrimOnRead is set, and even then leading blanks stay.
    StringConverter ten(10);
    EXPECT_EQ(ten.ToBytes("QTEMP"), H("D8E3C5D4D74040404040"));
    EXPECT_EQ(ten.ToBytes("ABCDEFGHIJKL"), H("C1C2C3C4C5C6C7C8C9D1"));
    EXPECT_EQ(ten.ToBytes(""), QByteArray(10, '\x40'));
    EXPECT_EQ(ten.FromBytes(H("D8E3C5D4D74040404040")), "QTEMP     ");
    ten.TrimOnRead = true;
    EXPECT_EQ(ten.FromBytes(H("D8E3C5D4D74040404040")), "QTEMP");
    EXPECT_EQ(ten.FromBytes(H("4040C14040")), "  A");  // leading blanks stay
}

TEST(HostText, LongConverterIsBigEndian) {
    const struct {
        int32_t value;
        const char *bytes;
    } cases[] = {{11264, "00002C00"}, {1, "00000001"}, {-1, "FFFFFFFF"},
                 {0x12345678, "12345678"}, {INT32_MIN, "80000000"}};
    for (const auto &c : cases) {
        EXPECT_EQ(LongConverter::ToBytes(c.value).toHex().toUpper(), QByteArray(c.bytes));
        EXPECT_EQ(LongConverter::FromBytes(H(c.bytes)), c.value) << c.bytes;
    }
    // FromBytes requires exactly four bytes; both three and five throw.
    EXPECT_THROW(LongConverter::FromBytes(H("000001")), HostError);
    EXPECT_THROW(LongConverter::FromBytes(H("0000000001")), HostError);
}

TEST(HostText, StructureLaysFieldsEndToEnd) {
    // Fields lie end to end: a at offset 3, b at 3 + 2 + 1 = 6. SetBytes cuts or zero-pads to
    // Length(), and SetField to the field's own length. Unnamed filler counts toward Length() but
    // cannot be read, so Field("") throws.
    Structure s;
    s.AddField("", 3);  // filler
    s.AddField("a", 2);
    s.AddField("", 1);
    s.AddField("b", 4);
    EXPECT_EQ(s.Length(), 10);
    EXPECT_EQ(s.Bytes(), QByteArray(10, '\0'));

    s.SetBytes(H("00010203040506070809FFFF"));  // longer: cut
    EXPECT_EQ(s.Field("a"), H("0304"));
    EXPECT_EQ(s.Field("b"), H("06070809"));
    s.SetBytes(H("0001020304"));  // shorter: X'00' after it
    EXPECT_EQ(s.Field("a"), H("0304"));
    EXPECT_EQ(s.Field("b"), H("00000000"));

    s.SetField("b", H("AABBCCDDEE"));  // cut to the field
    s.SetField("a", H("11"));          // padded with X'00'
    EXPECT_EQ(s.Bytes(), H("000102110000AABBCCDD"));
    EXPECT_THROW(s.Field("c"), HostError);
    EXPECT_THROW(s.Field(""), HostError);
}
