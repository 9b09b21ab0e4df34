// The host servers' data streams byte for byte, the replies we read (and refuse), and the
// password substitutes for fixed profiles, passwords and seeds.
#include "hostlink/HostStreams.h"

#include <gtest/gtest.h>

using namespace kestrelon::hostlink;

namespace {

// QByteArray::fromHex skips characters that are not hex digits, so the spaces that group the
// literals into fields are ignored: "0000 E009" gives four bytes.
QByteArray H(const char *hex) {
    return QByteArray::fromHex(hex);
}

// A reply: the header with its length filled in, then the rest.
QByteArray Stream(uint16_t server, uint16_t replyId, const QByteArray &rest, int templateLength = 0) {
    // The header is 20 bytes, all big-endian: a 4-byte total length that counts the header itself,
    // two zero bytes, the 2-byte server, eight zero bytes, the 2-byte template length and the
    // 2-byte reply ID. A 4-byte rest therefore gives a length of 24. The length bytes come from
    // LongConverter::ToBytes, which the text tests check is big-endian.
    QByteArray s = LongConverter::ToBytes(int32_t(20 + rest.size())) + H("0000");
    s += char(server >> 8);
    s += char(server & 0xFF);
    s += H("0000000000000000");
    // templateLength stays 0 except in the data-queue read replies, which pass 38: the two bytes
    // plus the 36 of sender information that come before the items.
    s += char(templateLength >> 8);
    s += char(templateLength & 0xFF);
    s += char(replyId >> 8);
    s += char(replyId & 0xFF);
    return s + rest;
}

// With fixed seeds every expected request and substitute can be reproduced. kClientSeed appears
// unchanged as the last 8 bytes of the attributes and exchange-seeds requests.
const QByteArray kClientSeed = H("0102030405060708");
const QByteArray kServerSeed = H("1112131415161718");
// Each name is a 10-byte field padded with X'40', the form in which the request builders take
// user, queue and library names.
const QByteArray kKestrelo = H("D2C5E2E3D9C5D3D6 4040");  // KESTRELO in CCSID 37
const QByteArray kPadq = H("D7C1C4D8 404040404040");     // PADQ
const QByteArray kZiruvuz = H("E9C9D9E4E5E4E9 404040");  // ZIRUVUZ

}  // namespace

// Each service is checked in both its plain and its secure form. The mapper request is the bare
// service name, and in every row the secure default port is the plain one plus 1000.
TEST(HostStreams, PortMapper) {
    const struct {
        Service service;
        bool secure;
        const char *name;
        uint16_t shipped;
    } services[] = {
        {Service::SignOn, false, "as-signon", 8476},
        {Service::DataQueue, false, "as-dtaq", 8472},
        {Service::RemoteCommand, false, "as-rmtcmd", 8475},
        {Service::SignOn, true, "as-signon-s", 9476},
        {Service::DataQueue, true, "as-dtaq-s", 9472},
        {Service::RemoteCommand, true, "as-rmtcmd-s", 9475},
    };
    for (const auto &s : services) {
        EXPECT_EQ(PortMapperRequest(s.service, s.secure), s.name);
        EXPECT_EQ(DefaultServicePort(s.service, s.secure), s.shipped) << s.name;
    }
    // A valid reply is the byte 0x2B and then exactly four bytes of port: 0x00002114 is 8468. The
    // refused inputs are a different first byte, three or five port bytes, a zero port and
    // 0x00010000, which is 65536 and beyond a 16-bit port.
    EXPECT_EQ(ParsePortMapperReply(H("2B 00002114")), 8468);
    for (const char *bad : {"2D 00000000", "2B 000021", "2B 0000211400", "2B 00000000", "2B 00010000"})
        EXPECT_THROW(ParsePortMapperReply(H(bad)), HostError) << bad;
}

// Requests use the same 20-byte header layout as Stream. Each item after it is a 4-byte length
// (counting itself and the code), a 2-byte code and the data. For example, 0000000E 1103 plus the
// 8-byte seed is 4 + 2 + 8 = 14. The total 0x34 = 52 is 20 + 10 + 8 + 14.
TEST(HostStreams, SignOnRequestsByteForByte) {
    EXPECT_EQ(SignOnAttributesRequest(kClientSeed),
              H("00000034 0000 E009 00000000 00000000 0000 7003"
                "0000000A 1101 00000001  00000008 1102 0002  0000000E 1103 0102030405060708"));
    // At level 5 the head grows to 21 bytes (the trailing 01), and a 7-byte 1128 item is appended:
    // 21 + 10 + 14 + 16 + 7 = 68 = 0x44.
    const QByteArray des = H("8C1EA475EAA22BDC");
    // A server at level 5 or later is asked for its messages as well.
    EXPECT_EQ(SignOnInfoRequest(kKestrelo, des, 5),
              H("00000044 0000 E009 00000000 00000000 0001 7004 01"
                "0000000A 1113 000004B0  0000000E 1105 8C1EA475EAA22BDC"
                "00000010 1104 D2C5E2E3D9C5D3D64040  00000007 1128 01"));
    // A 20-byte substitute at level 4 gives a 1105 item of 4 + 2 + 20 = 26 = 0x1A bytes and no
    // 1128 item, so the total is 21 + 10 + 26 + 16 = 73. Byte 20, the one after the header, is 03
    // here instead of 01. The 1105 item starts at 21 + 10 = 31.
    const QByteArray sha(20, '\x5A');
    const QByteArray old = SignOnInfoRequest(kKestrelo, sha, 4);
    EXPECT_EQ(old.size(), 73);
    EXPECT_EQ(old.left(4), H("00000049"));
    EXPECT_EQ(old.at(20), '\x03');
    EXPECT_EQ(old.mid(31, 6), H("0000001A 1105"));

    // The seed follows the header raw, without an item wrapper: 20 + 8 = 0x1C. The template length
    // is 8.
    EXPECT_EQ(ExchangeSeedsRequest(kServerDataQueue, kClientSeed),
              H("0000001C 0100 E007 00000000 00000000 0008 7001 0102030405060708"));
    // Two single bytes (03, 01) follow the header, then the 26-byte substitute item and the
    // 16-byte user item: 20 + 2 + 26 + 16 = 64 = 0x40.
    EXPECT_EQ(StartServerRequest(kServerRemoteCommand, kKestrelo, sha),
              H("00000040 0200 E008 00000000 00000000 0002 7002 03 01 0000001A 1105") + sha +
                  H("00000010 1104 D2C5E2E3D9C5D3D64040"));
}

TEST(HostStreams, SignOnReplies) {
    // After the header comes a 4-byte return code, then items in any order. The level, password
    // level and seed are read from the 1102, 1119 and 1103 items, and the version from 1101. The
    // 111F item is present but nothing about it is asserted.
    const QByteArray attributes = Stream(
        0xE009, 0xF003,
        H("00000000 0000000A 1101 00070500  00000008 1102 0005  0000000E 1103 1112131415161718"
          "00000007 1119 02  00000016 111F 00000000 D8E9E2D6E2C9C7D540404040"));
    const SignOnAttributes a = ParseSignOnAttributesReply(attributes);
    EXPECT_EQ(a.ReturnCode, 0u);
    EXPECT_EQ(a.ServerVersion, 0x00070500u);
    EXPECT_EQ(a.ServerLevel, 5);
    EXPECT_EQ(a.PasswordLevel, 2);
    EXPECT_EQ(a.ServerSeed, kServerSeed);

    // A reply holding only a return code yields that code unchanged; a 1114 item after a zero code
    // leaves the result 0.
    EXPECT_EQ(ParseSignOnInfoReply(Stream(0xE009, 0xF004, H("0003000B"))), 0x0003000Bu);
    EXPECT_EQ(ParseSignOnInfoReply(Stream(0xE009, 0xF004, H("00000000 0000000A 1114 00000025"))), 0u);
    const SeedsReply s = ParseExchangeSeedsReply(Stream(0xE007, 0xF001, H("00000000 1112131415161718")));
    EXPECT_EQ(s.ServerSeed, kServerSeed);
    EXPECT_EQ(ParseStartServerReply(Stream(0xE008, 0xF002, H("00020001"))), 0x00020001u);
    // Only a substring is checked, so the text may grow without breaking the test.
    EXPECT_TRUE(SignOnReturnCodeText(0x0003000B).contains("password incorrect"));

    // Broken replies: each must be refused, none may read past its end.
    enum Parser { Attributes, Info, Seeds };
    // Each broken reply is tagged with the parser that must refuse it, so one loop covers all
    // three. Refusal means throwing HostError, not returning partial fields.
    const struct {
        Parser parser;
        QByteArray bytes;
    } broken[] = {
        {Info, H("0000001400000000")},                                        // shorter than a header
        {Info, Stream(0xE009, 0xF004, H("00000000")).left(23)},               // length field lies
        {Info, Stream(0xE009, 0xF003, H("00000000"))},                        // wrong reply ID
        {Attributes, Stream(0xE009, 0xF003, H("00000000 00000005 1101"))},    // item shorter than itself
        {Attributes, Stream(0xE009, 0xF003, H("00000000 000000FF 1103 1112"))},  // item past the end
        {Attributes, Stream(0xE009, 0xF003, H("00000000 0000000A 1102 0005"))},  // no seed
        {Attributes, Stream(0xE009, 0xF003, H("00000000 0000000A 1103 11121314"))},  // a 4-byte seed
        {Attributes, Stream(0xE009, 0xF003, H("000000"))},                    // return code cut
        {Seeds, Stream(0xE007, 0xF001, H("00000000 11121314"))},              // seed cut short
    };
    for (const auto &b : broken) {
        // The lambda lets EXPECT_THROW wrap a single expression; the switch runs exactly one
        // parser per entry, and its result is discarded because only the throw matters.
        const auto parse = [&] {
            switch (b.parser) {
            case Attributes:
                ParseSignOnAttributesReply(b.bytes);
                break;
            case Info:
                ParseSignOnInfoReply(b.bytes);
                break;
            case Seeds:
                ParseExchangeSeedsReply(b.bytes);
                break;
            }
        };
        EXPECT_THROW(parse(), HostError) << b.bytes.toHex().constData();
    }
}

// The expected lengths show that levels 0 and 1 yield 8-byte substitutes and levels 2 and 3 yield
// 20-byte ones. At levels 0 and 1 user and password are upper-cased. At level 3 only the user is
// upper-cased: "kestrelo" matches "KESTRELO" at level 2, while "Secret1" and "SECRET1" give
// different results.
TEST(HostStreams, PasswordSubstitutes) {
    // Derived from the algorithm with an independent DES (Python's cryptography package); IBM's
    // Toolbox computes the same substitutes for these seeds.
    const struct {
        const char *user;
        const char *password;
        int level;
        const char *serverSeed;
        const char *substitute;
    } cases[] = {
        {"KESTRELO", "SECRET1", 0, "1112131415161718", "8C1EA475EAA22BDC"},
        {"kestrelo", "secret1", 1, "1112131415161718", "8C1EA475EAA22BDC"},  // upper-cased
        {"ABCDEFGHIJ", "PASSWORD10", 0, "1112131415161718", "423738EE9109D8DC"},  // folded, two tokens
        {"KESTRELO", "1234", 0, "1112131415161718", "B5A656C0CAD9D581"},    // stored as Q1234
        {"KESTRELO", "SECRET1", 0, "FFFFFFFFFFFFFFFF", "2D24EA86DDA96E95"},  // seed + 1 carries out
        {"KESTRELO", "Secret1", 2, "1112131415161718", "CCADDD76D6A0FE4FD996B9DC90718067584FB045"},
        {"kestrelo", "Secret1", 3, "1112131415161718", "CCADDD76D6A0FE4FD996B9DC90718067584FB045"},
        {"KESTRELO", "SECRET1", 2, "1112131415161718", "8763968E01CC72B651352618D4857FEC1C56D3D8"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(PasswordSubstitute(c.user, c.password, c.level, kClientSeed, H(c.serverSeed))
                      .toHex()
                      .toUpper(),
                  QByteArray(c.substitute))
            << c.user << " " << c.password << " level " << c.level;
    }
    // At level 2 each of the 10 positions of the user field takes two bytes, 20 in all, and the
    // name is upper-cased.
    EXPECT_EQ(UserIdBytes("kestrelo", 2).toHex().toUpper(),
              QByteArray("004B00450053005400520045004C004F00200020"));
    // The prefix byte described in the "stored as Q1234" case comes first; the remaining bytes pad
    // the password to 10.
    EXPECT_EQ(PasswordBytes("1234", 0), H("D8F1F2F3F4 4040404040"));
    // Eleven characters do not fit the 10-byte field at levels 0 and 1, so both calls throw. From
    // level 2 on they are accepted at two bytes each, 22 in all.
    EXPECT_THROW(UserIdBytes("ELEVENCHARS", 0), HostError);
    EXPECT_THROW(PasswordBytes("ELEVENCHARS", 1), HostError);
    EXPECT_EQ(PasswordBytes("ELEVENCHARS", 2).size(), 22);  // long passwords from level 2 on
}

TEST(HostStreams, DataQueueRequestsByteForByte) {
    // In these requests the template length covers the fixed part after the 20-byte header, and
    // items come after it. Here 0x1A = 26 = 20 + 6 and the template is 6.
    EXPECT_EQ(DqExchangeAttributesRequest(),
              H("0000001A 0000 E007 00000000 00000000 0006 0000 00000001 0000"));
    const QByteArray description = QByteArray(50, '\x40');
    // 100 = 20 + 10 + 10 + 4 (0x2000 = 8192, the maximum entry length passed) + 3 + 2 + 1 + 50;
    // the template is 0x50 = 80 = 100 − 20.
    EXPECT_EQ(DqCreateRequest(kPadq, kZiruvuz, 8192, description),
              H("00000064 0000 E007 00000000 00000000 0050 0003") + kPadq + kZiruvuz +
                  H("00002000 F4 F0 F0 0000 F0") + description);
    EXPECT_EQ(DqDeleteRequest(kPadq, kZiruvuz),
              H("00000028 0000 E007 00000000 00000000 0014 0004") + kPadq + kZiruvuz);
    // The template 0x16 = 22 covers the two names and F0F1. The 10-byte 5001 item holding the
    // entry is outside it: 20 + 22 + 10 = 52 = 0x34.
    EXPECT_EQ(DqWriteRequest(kPadq, kZiruvuz, H("D8E4C9E3")),
              H("00000034 0000 E007 00000000 00000000 0016 0005") + kPadq + kZiruvuz +
                  H("F0 F1 0000000A 5001 D8E4C9E3"));
    // A wait of −1 is written as its 32-bit two's complement, FFFFFFFF. The template is 28 = 20 +
    // 1 + 2 + 4 + 1, and the total is 48 = 0x30.
    EXPECT_EQ(DqReadRequest(kPadq, kZiruvuz, -1),
              H("00000030 0000 E007 00000000 00000000 001C 0002") + kPadq + kZiruvuz +
                  H("F0 0000 FFFFFFFF F0"));
}

TEST(HostStreams, DataQueueReplies) {
    // Two bytes, then 36 of sender information, then the items.
    const QByteArray sender = H("0000") + QByteArray(36, '\x40');
    // The template length 38 (2 + 36) tells the parser where the items start; the 5001 item holds
    // the entry.
    DqReply r = ParseDqReply(Stream(0xE007, 0x8003, sender + H("0000000A 5001 D8E4C9E3"), 38));
    EXPECT_EQ(r.ReplyId, kDqReplyRead);
    EXPECT_TRUE(r.HasEntry);
    EXPECT_EQ(r.Entry, H("D8E4C9E3"));
    // A 5001 item of length 6 is only its length and code, so zero data bytes follow.
    r = ParseDqReply(Stream(0xE007, 0x8003, sender + H("00000006 5001"), 38));
    EXPECT_TRUE(r.HasEntry);  // an empty entry is still an entry
    EXPECT_TRUE(r.Entry.isEmpty());

    // A 0x8002 reply is a 2-byte return code and, optionally, a 1101 item with the message text:
    // 0x0D = 13 = 6 + 7 text bytes.
    r = ParseDqReply(Stream(0xE007, 0x8002, H("F001 0000000D 1101 C3D7C6F9F8F7F0")));
    EXPECT_EQ(r.ReturnCode, 0xF001);
    EXPECT_EQ(TextCodec().FromHost(r.Message), "CPF9870");
    EXPECT_EQ(ParseDqReply(Stream(0xE007, 0x8002, H("F000"))).ReturnCode, kDqOk);
    EXPECT_EQ(ParseDqReply(Stream(0xE007, 0x8000, H("00000001"))).ReplyId, kDqReplyAttributes);

    // Each of these must throw HostError. The first gives 32 bytes after the header where the
    // sender block alone needs 38.
    const QByteArray broken[] = {
        Stream(0xE007, 0x8003, sender.left(30)),                      // no room for the sender
        Stream(0xE007, 0x8003, sender + H("000000FF 5001 D8")),       // entry past the end
        Stream(0xE007, 0x8002, H("F001 000000FF 1101 C3")),           // message past the end
        Stream(0xE007, 0x8002, H("F001 00000002 1101 C3")),           // message shorter than itself
        Stream(0xE007, 0x8002, H("F0")),                              // no return code
        Stream(0xE007, 0x9999, H("F000")),                            // unknown reply
    };
    for (const QByteArray &b : broken)
        EXPECT_THROW(ParseDqReply(b), HostError) << b.toHex().constData();
}

TEST(HostStreams, ProgramCallByteForByte) {
    // Data is cut or padded with X'00' to the declared length. Each direction maps to its own
    // usage code: Input 000B, Output 000C, InputOutput 000D.
    const QList<CallParameter> params = {
        {Direction::Input, 4, H("00002C00")},
        {Direction::Output, 6, {}},
        {Direction::InputOutput, 3, H("AA")},     // padded to its length
        {Direction::Input, 2, H("01020304")},     // cut to its length
    };
    const QByteArray program = H("D8E4E2D9E3E5E4E2 4040");  // QUSRTVUS
    const QByteArray library = H("D8E2E8E2 404040404040");  // QSYS
    // The 37 passed in appears as 00000025. The template is 0x0E = 14, and the total is 20 + 14 =
    // 0x22.
    EXPECT_EQ(RcExchangeAttributesRequest(37),
              H("00000022 0000 E008 00000000 00000000 000E 1001 00000025 F2F9F2F4 00000001 0000"));
    // The template is 0x17 = 23 = 20 + 20 + 1 + 2, with 0004 the parameter count. Each item has
    // length, code 1103, the 4-byte declared length, usage and data; the output parameter sends no
    // data, so its item is 12 bytes. Total: 40 + 3 + 16 + 12 + 15 + 14 = 100 = 0x64.
    EXPECT_EQ(RcCallProgramRequest(program, library, params),
              H("00000064 0000 E008 00000000 00000000 0017 1003") + program + library +
                  H("00 0004"
                    "00000010 1103 00000004 000B 00002C00"
                    "0000000C 1103 00000006 000C"
                    "0000000F 1103 00000003 000D AA0000"
                    "0000000E 1103 00000002 000B 0102"));

    // Outputs come back for output parameters only, in order; the host may leave off
    // trailing X'00', which the parameter gets back.
    const CallReply ok = ParseRcCallProgramReply(
        Stream(0xE008, 0x8003,
               H("0000 0000  00000012 1103 00000006 000C 010203040506"
                 "0000000D 1103 00000003 000D BB")),
        params, TextCodec());
    EXPECT_EQ(ok.ReturnCode, 0);
    ASSERT_EQ(ok.Outputs.size(), 4);
    EXPECT_EQ(ok.Outputs[1], H("010203040506"));
    EXPECT_EQ(ok.Outputs[2], H("BB0000"));
    EXPECT_TRUE(ok.Outputs[0].isNull());

    // A failed call: its messages, the old format (0x1102) and the newer one (0x1106).
    const QByteArray id = TextCodec().ToHost("CPF9801");
    const QByteArray text = TextCodec().ToHost("Object not found.");
    QByteArray old = H("1102") + id + H("F1F5 0028") + QByteArray(20, '\x40') + H("0002") +
                     char(0) + char(text.size()) + H("C1C2") + text;
    // Each message carries a 4-byte length prefix that counts itself, hence the + 4.
    old = LongConverter::ToBytes(int32_t(old.size() + 4)) + old;
    QByteArray newer = H("1106 00000025 00000025 001E 00000002 F1F5") +
                       LongConverter::ToBytes(7) + id + LongConverter::ToBytes(0) +
                       LongConverter::ToBytes(0) + LongConverter::ToBytes(int32_t(text.size())) +
                       text + LongConverter::ToBytes(0) + LongConverter::ToBytes(0);
    newer = LongConverter::ToBytes(int32_t(newer.size() + 4)) + newer;
    const CallReply failed =
        ParseRcCallProgramReply(Stream(0xE008, 0x9003, H("0500 0002") + old + newer), params, TextCodec());
    EXPECT_EQ(failed.ReturnCode, 0x0500);
    ASSERT_EQ(failed.Messages.size(), 2);
    for (const HostMessage &m : failed.Messages) {
        EXPECT_EQ(m.Id, "CPF9801");
        EXPECT_EQ(m.Text, "Object not found.");
    }
    EXPECT_EQ(failed.Messages[0].Severity, 40);
    EXPECT_EQ(failed.Messages[1].Severity, 30);
    // Some servers send the failure under the normal reply ID.
    EXPECT_EQ(ParseRcCallProgramReply(Stream(0xE008, 0x8003, H("0501 0001") + old), params, TextCodec())
                  .Messages.size(),
              1);

    // Among these, "2nd missing" has one output item for two output parameters, and "failure
    // without code" is a 0x9003 reply whose return code is 0.
    const QByteArray broken[] = {
        Stream(0xE008, 0x8003, H("0000 0000 00000012 1103 00000006 000C 0102")),  // output cut
        Stream(0xE008, 0x8003, H("0000 0000 00000008 1103 00000006")),            // item too short
        Stream(0xE008, 0x8003, H("0000 0000 00000012 1103 00000006 000C 010203040506")),  // 2nd missing
        Stream(0xE008, 0x8003, H("0500 0001 000000FF 1102 C3")),                  // message cut
        Stream(0xE008, 0x8003, H("0500 0001 00000010 1106 00000025 00000025 001E")),  // fields cut
        Stream(0xE008, 0x8001, H("0000 0000")),                                   // wrong reply
        Stream(0xE008, 0x9003, H("0000 0000")),                                   // failure without code
    };
    for (const QByteArray &b : broken)
        EXPECT_THROW(ParseRcCallProgramReply(b, params, TextCodec()), HostError) << b.toHex().constData();

    // The CCSID comes from 00000025 = 37 and the stream level from 000A = 10.
    const RcAttributes a = ParseRcExchangeAttributesReply(
        Stream(0xE008, 0x8001, H("0000 00000025 F2F9F2F4 00000001 000A")));
    EXPECT_EQ(a.Ccsid, 37);
    EXPECT_EQ(a.DataStreamLevel, 10);
}
