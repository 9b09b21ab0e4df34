/*
 * Builds every request data stream for the sign-on, data queue and remote command servers as
 * big-endian bytes, and reads their replies with bounds checks. Each request starts with Header,
 * which writes the total length the caller has already worked out, so the template fields and
 * items appended after it must add up to exactly that number. A reply first passes ReadHeader,
 * whose length field must equal the byte count. Reply then checks the reply ID and returns a
 * Reader that throws HostError on any read past the end, and WalkItems steps through the trailing
 * items. A Reader keeps a reference to the reply, so the reply buffer must outlive it.
 */
#include "hostlink/HostStreams.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace kestrelon::hostlink {

namespace {

void Put8(QByteArray &out, unsigned v) {
    out.append(char(v & 0xFF));
}

void Put16(QByteArray &out, unsigned v) {
    out.append(char((v >> 8) & 0xFF));
    out.append(char(v & 0xFF));
}

void Put32(QByteArray &out, uint32_t v) {
    out.append(char(v >> 24));
    out.append(char(v >> 16));
    out.append(char(v >> 8));
    out.append(char(v));
}

// The 20-byte header; the two bytes of the header ID carry client and server attributes in
// the start-up streams and are zero elsewhere.
QByteArray Header(int length, uint16_t serverId, int templateLength, uint16_t requestId,
                  unsigned clientAttributes = 0) {
    QByteArray h;
    h.reserve(length);
    // Byte layout: length at 0, client attributes at 4, zero at 5, server ID at 6, instance at 8,
    // correlation at 12, template length at 16, request ID at 18.
    Put32(h, uint32_t(length));
    Put8(h, clientAttributes);
    Put8(h, 0);
    Put16(h, serverId);
    Put32(h, 0);  // instance
    Put32(h, 0);  // correlation
    Put16(h, unsigned(templateLength));
    Put16(h, requestId);
    return h;
}

// A length/code-point item.
void PutItem(QByteArray &out, uint16_t codePoint, const QByteArray &data) {
    // The 4-byte length counts itself and the code point, so a 4-byte payload gives a length of
    // 10.
    Put32(out, uint32_t(6 + data.size()));
    Put16(out, codePoint);
    out += data;
}

// `bytes` cut or padded to `length` with `fill`: the fixed fields of the templates.
QByteArray Fixed(const QByteArray &bytes, int length, char fill) {
    // Longer input is cut to `length`, and shorter input is padded with `fill` up to `length`.
    QByteArray out = bytes.left(length);
    if (out.size() < length)
        out.append(QByteArray(length - out.size(), fill));
    return out;
}

// Bounds-checked reading of a reply; every read past the end is a broken stream.
class Reader {
public:
    Reader(const QByteArray &data, const char *what) : data_(data), what_(what) {}
    void Need(qsizetype offset, qsizetype count) const {
        // Testing count against size minus offset, after offset is known to lie within the data,
        // avoids the overflow that offset + count could hit with a huge count from the stream.
        if (offset < 0 || count < 0 || offset > data_.size() || count > data_.size() - offset)
            throw HostError(std::string("The host's ") + what_ + " reply is cut short");
    }
    unsigned U8(qsizetype at) const {
        Need(at, 1);
        return uint8_t(data_[at]);
    }
    unsigned U16(qsizetype at) const {
        Need(at, 2);
        return unsigned(uint8_t(data_[at])) << 8 | uint8_t(data_[at + 1]);
    }
    uint32_t U32(qsizetype at) const {
        Need(at, 4);
        return uint32_t(uint8_t(data_[at])) << 24 | uint32_t(uint8_t(data_[at + 1])) << 16 |
               uint32_t(uint8_t(data_[at + 2])) << 8 | uint8_t(data_[at + 3]);
    }
    QByteArray Bytes(qsizetype at, qsizetype count) const {
        Need(at, count);
        return data_.mid(at, count);
    }
    qsizetype Size() const { return data_.size(); }
    // Every parse failure goes through here or Need, so callers see only HostError, worded with
    // the reply's name.
    [[noreturn]] void Fail(const std::string &why) const {
        throw HostError(std::string("The host's ") + what_ + " reply is not understood: " + why);
    }

private:
    const QByteArray &data_;
    const char *what_;
};

// ReadHeader throws first when the length field disagrees with the buffer, so the ID is only
// checked on a stream of the right size.
Reader Reply(const QByteArray &reply, uint16_t expectedId, const char *what) {
    const StreamHeader h = ReadHeader(reply);
    Reader r(reply, what);
    if (h.ReplyId != expectedId) {
        char id[8];
        std::snprintf(id, sizeof id, "%04X", h.ReplyId);
        r.Fail(std::string("reply ID ") + id);
    }
    return r;
}

// Walks the length/code-point items from `offset` to the end; `visit` gets the code point,
// the offset of the data and its length.
template <typename Visit>
void WalkItems(const Reader &r, qsizetype offset, Visit visit) {
    // Stops once fewer than 6 bytes remain, so 1 to 5 trailing bytes are passed over without
    // error. Example: an item at 24 with length 14 calls visit(cp, 30, 8), and the next item is
    // read at 38.
    while (offset + 6 <= r.Size()) {
        const uint32_t ll = r.U32(offset);
        if (ll < 6 || ll > uint32_t(r.Size() - offset))
            r.Fail("item length " + std::to_string(ll));
        visit(r.U16(offset + 4), offset + 6, qsizetype(ll) - 6);
        offset += qsizetype(ll);
    }
}

std::string Hex(uint32_t value, int digits) {
    char text[16];
    // The width comes from `digits`, so Hex(0x8001, 4) gives "0x8001".
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

}  // namespace

uint16_t ServerId(Service service) {
    switch (service) {
    case Service::SignOn:
        return kServerSignOn;
    case Service::DataQueue:
        return kServerDataQueue;
    case Service::RemoteCommand:
        return kServerRemoteCommand;
    }
    // Reached only for a value outside the three named services.
    return 0;
}

QByteArray PortMapperRequest(Service service, bool secure) {
    QByteArray name;
    switch (service) {
    case Service::SignOn:
        name = "as-signon";
        break;
    case Service::DataQueue:
        name = "as-dtaq";
        break;
    case Service::RemoteCommand:
        name = "as-rmtcmd";
        break;
    }
    // The name is plain ASCII with no terminator; the secure variant only appends "-s".
    return secure ? name + "-s" : name;
}

uint16_t DefaultServicePort(Service service, bool secure) {
    switch (service) {
    case Service::SignOn:
        // Each secure port is the plain port plus 1000.
        return secure ? 9476 : 8476;
    case Service::DataQueue:
        return secure ? 9472 : 8472;
    case Service::RemoteCommand:
        return secure ? 9475 : 8475;
    }
    return 0;
}

uint16_t ParsePortMapperReply(const QByteArray &reply) {
    // The reply must be exactly 5 bytes: '+' and then the port as a big-endian 32-bit number at
    // offsets 1 to 4.
    if (reply.size() != 5)
        throw HostError("The port mapper's reply is not understood");
    if (reply[0] != '+')
        throw HostError("The port mapper does not know the service");
    const Reader r(reply, "port mapper");
    const uint32_t port = r.U32(1);
    if (port == 0 || port > 65535)
        throw HostError("The port mapper gave the port " + std::to_string(port));
    return uint16_t(port);
}

StreamHeader ReadHeader(const QByteArray &stream) {
    const Reader r(stream, "data stream");
    // Checked before any field is read, so a short stream gets this message rather than the
    // Reader's generic one.
    if (stream.size() < 20)
        throw HostError("The host's data stream is shorter than its header");
    StreamHeader h;
    h.Length = r.U32(0);
    h.ServerId = uint16_t(r.U16(6));
    h.TemplateLength = uint16_t(r.U16(16));
    h.ReplyId = uint16_t(r.U16(18));
    // The caller must pass exactly one whole stream; trailing bytes from a following stream make
    // this throw.
    if (h.Length != uint32_t(stream.size()))
        throw HostError("The host's data stream has the length " + std::to_string(h.Length) +
                        " in a stream of " + std::to_string(stream.size()) + " bytes");
    return h;
}

QByteArray SignOnAttributesRequest(const QByteArray &clientSeed) {
    // 52 = 20 header + 10 (version item) + 8 (level item) + 14 (8-byte seed item); the template is
    // empty.
    QByteArray s = Header(52, kServerSignOn, 0, 0x7003);
    QByteArray version;
    Put32(version, 1);
    PutItem(s, 0x1101, version);
    QByteArray level;
    Put16(level, 2);
    PutItem(s, 0x1102, level);
    PutItem(s, 0x1103, Fixed(clientSeed, 8, '\0'));
    return s;
}

SignOnAttributes ParseSignOnAttributesReply(const QByteArray &reply) {
    const Reader r = Reply(reply, 0xF003, "sign-on attributes");
    SignOnAttributes a;
    // The return code sits in the first 4 template bytes. A nonzero code returns at once, without
    // the seed check below.
    a.ReturnCode = r.U32(20);
    if (a.ReturnCode != 0)
        return a;
    WalkItems(r, 24, [&](unsigned cp, qsizetype at, qsizetype n) {
        switch (cp) {
        case 0x1101:
            a.ServerVersion = r.U32(at);
            break;
        case 0x1102:
            a.ServerLevel = int(r.U16(at));
            break;
        case 0x1103:
            a.ServerSeed = r.Bytes(at, n);
            break;
        case 0x1119:
            // When the host sends no 0x1119 item, PasswordLevel keeps its default of -1.
            a.PasswordLevel = int(r.U8(at));
            break;
        default:
            break;
        }
    });
    // A missing seed item leaves ServerSeed empty, so it fails here the same way as a seed of the
    // wrong size.
    if (a.ServerSeed.size() != 8)
        r.Fail("no server seed");
    return a;
}

QByteArray SignOnInfoRequest(const QByteArray &userId, const QByteArray &substitute,
                             int serverLevel) {
    // From server level 5 an extra one-byte item 0x1128 is added, which adds 7 bytes to the
    // length.
    const bool errorMessages = serverLevel >= 5;
    // 20 header + 1 template byte + 10 CCSID item + 6 plus the substitute + 16 user ID item. An
    // 8-byte substitute at level 5 gives 20 + 1 + 10 + 14 + 16 + 7 = 68.
    const int length = 20 + 1 + 10 + 6 + int(substitute.size()) + 16 + (errorMessages ? 7 : 0);
    QByteArray s = Header(length, kServerSignOn, 1, 0x7004);
    // The substitute's size alone picks the type byte: 1 for 8 bytes, 3 for any other size.
    Put8(s, substitute.size() == 8 ? 1 : 3);  // DES or SHA-1 substitute
    QByteArray ccsid;
    Put32(ccsid, 1200);
    PutItem(s, 0x1113, ccsid);
    PutItem(s, 0x1105, substitute);
    PutItem(s, 0x1104, Fixed(userId, 10, '\x40'));
    if (errorMessages)
        PutItem(s, 0x1128, QByteArray(1, '\x01'));
    return s;
}

uint32_t ParseSignOnInfoReply(const QByteArray &reply) {
    return Reply(reply, 0xF004, "sign-on").U32(20);
}

QByteArray ExchangeSeedsRequest(uint16_t serverId, const QByteArray &clientSeed) {
    // 28 = 20 header + the 8-byte seed template. The value 1 goes into header byte 4.
    QByteArray s = Header(28, serverId, 8, 0x7001, 1);  // 1: we can do SHA-1 substitutes
    s += Fixed(clientSeed, 8, '\0');
    return s;
}

SeedsReply ParseExchangeSeedsReply(const QByteArray &reply) {
    const Reader r = Reply(reply, 0xF001, "random seed");
    SeedsReply s;
    s.ReturnCode = r.U32(20);
    // The seed at 24 to 31 is read only on success. On a refusal it stays empty and no seed bytes
    // are required.
    if (s.ReturnCode == 0)
        s.ServerSeed = r.Bytes(24, 8);
    return s;
}

QByteArray StartServerRequest(uint16_t serverId, const QByteArray &userId,
                              const QByteArray &substitute) {
    // 44 = 20 header + 2 template bytes + 6 item header for the substitute + 16 user ID item.
    QByteArray s = Header(44 + int(substitute.size()), serverId, 2, 0x7002, 2);  // 2: job info
    Put8(s, substitute.size() == 8 ? 1 : 3);
    Put8(s, 1);  // send a reply
    PutItem(s, 0x1105, substitute);
    PutItem(s, 0x1104, Fixed(userId, 10, '\x40'));
    return s;
}

uint32_t ParseStartServerReply(const QByteArray &reply) {
    return Reply(reply, 0xF002, "start server").U32(20);
}

QString SignOnReturnCodeText(uint32_t rc) {
    switch (rc) {
    case 0x00020001:
        return QStringLiteral("user profile unknown");
    case 0x00020002:
        return QStringLiteral("user profile disabled");
    case 0x00020003:
        return QStringLiteral("user profile does not match");
    case 0x0003000B:
        return QStringLiteral("password incorrect");
    case 0x0003000C:
        return QStringLiteral("password incorrect, the profile is disabled at the next failure");
    case 0x0003000D:
        return QStringLiteral("password expired");
    case 0x0003000E:
        return QStringLiteral("password stored in a form too old for this sign-on");
    case 0x00030010:
        return QStringLiteral("password is *NONE");
    default:
        break;
    }
    // Codes not listed above are classed by their high 16 bits. For example 0x00040007 gives
    // "general security error", and 0x00020004 falls to "refused".
    switch (rc & 0xFFFF0000) {
    case 0x00010000:
        return QStringLiteral("error in the request data");
    case 0x00040000:
        return QStringLiteral("general security error");
    case 0x00060000:
        return QStringLiteral("authentication token error");
    default:
        return QStringLiteral("refused");
    }
}

QByteArray DqExchangeAttributesRequest() {
    // 26 = 20 header + 6 template (4-byte version, 2-byte level).
    QByteArray s = Header(26, kServerDataQueue, 6, 0x0000);
    Put32(s, 1);  // client version
    Put16(s, 0);  // data stream level
    return s;
}

QByteArray DqCreateRequest(const QByteArray &name, const QByteArray &library, int maxEntryLength,
                           const QByteArray &description) {
    // The 80-byte template is 10 + 10 + 4 + 1 + 1 + 1 + 2 + 1 + 50.
    QByteArray s = Header(100, kServerDataQueue, 80, 0x0003);
    s += Fixed(name, 10, '\x40');
    s += Fixed(library, 10, '\x40');
    Put32(s, uint32_t(maxEntryLength));
    Put8(s, 0xF4);  // public authority *LIBCRTAUT
    Put8(s, 0xF0);  // no sender information
    Put8(s, 0xF0);  // first in, first out
    Put16(s, 0);    // no key
    Put8(s, 0xF0);  // not forced to storage at every write
    s += Fixed(description, 50, '\x40');
    return s;
}

QByteArray DqDeleteRequest(const QByteArray &name, const QByteArray &library) {
    // 40 = 20 header + the two 10-byte names.
    QByteArray s = Header(40, kServerDataQueue, 20, 0x0004);
    s += Fixed(name, 10, '\x40');
    s += Fixed(library, 10, '\x40');
    return s;
}

QByteArray DqWriteRequest(const QByteArray &name, const QByteArray &library,
                          const QByteArray &entry) {
    // 48 = 20 header + 22 template (10 + 10 + 1 + 1) + 6 item header, plus the entry bytes.
    QByteArray s = Header(48 + int(entry.size()), kServerDataQueue, 22, 0x0005);
    s += Fixed(name, 10, '\x40');
    s += Fixed(library, 10, '\x40');
    Put8(s, 0xF0);  // no key
    Put8(s, 0xF1);  // reply wanted
    PutItem(s, 0x5001, entry);
    return s;
}

QByteArray DqReadRequest(const QByteArray &name, const QByteArray &library, int waitSeconds) {
    // The 28-byte template is 10 + 10 + 1 + 2 + 4 + 1.
    QByteArray s = Header(48, kServerDataQueue, 28, 0x0002);
    s += Fixed(name, 10, '\x40');
    s += Fixed(library, 10, '\x40');
    Put8(s, 0xF0);  // no key
    Put16(s, 0);    // no key search order
    // A wait of -1 is sent as 0xFFFFFFFF.
    Put32(s, uint32_t(waitSeconds));
    Put8(s, 0xF0);  // remove the entry, no peek
    return s;
}

DqReply ParseDqReply(const QByteArray &reply) {
    // This does not use Reply because three reply IDs are valid here. The ID picks the layout, and
    // any other ID fails.
    const StreamHeader h = ReadHeader(reply);
    const Reader r(reply, "data queue");
    DqReply d;
    d.ReplyId = h.ReplyId;
    switch (h.ReplyId) {
    case kDqReplyAttributes:
        break;
    case kDqReplyCommon:
        d.ReturnCode = uint16_t(r.U16(20));
        // The message item is optional. It is read only when the reply holds at least its 6-byte
        // item header at 22, and its length is checked against the bytes from 22 on.
        if (reply.size() >= 28) {
            const uint32_t ll = r.U32(22);
            if (ll < 6 || ll > uint32_t(reply.size() - 22))
                r.Fail("message length " + std::to_string(ll));
            d.Message = r.Bytes(28, qsizetype(ll) - 6);
        }
        break;
    case kDqReplyRead:
        // Requires the whole fixed part before the items at 58. Only the first 0x5001 item becomes
        // the entry, and with none HasEntry stays false.
        r.Need(0, 58);  // sender information lies before the items
        WalkItems(r, 58, [&](unsigned cp, qsizetype at, qsizetype n) {
            if (cp == 0x5001 && !d.HasEntry) {
                d.HasEntry = true;
                d.Entry = r.Bytes(at, n);
            }
        });
        break;
    default:
        r.Fail("reply ID " + Hex(h.ReplyId, 4));
    }
    return d;
}

QByteArray RcExchangeAttributesRequest(int ccsid) {
    // 34 = 20 header + 14 template (4-byte CCSID, 4 language bytes, 4-byte version, 2-byte level).
    QByteArray s = Header(34, kServerRemoteCommand, 14, 0x1001);
    Put32(s, uint32_t(ccsid));
    s += QByteArray("\xF2\xF9\xF2\xF4", 4);  // language 2924 (English), as EBCDIC digits
    Put32(s, 1);                             // client version
    Put16(s, 0);  // data stream level 0: every server level understands us
    return s;
}

RcAttributes ParseRcExchangeAttributesReply(const QByteArray &reply) {
    const Reader r = Reply(reply, 0x8001, "remote command attributes");
    RcAttributes a;
    a.ReturnCode = uint16_t(r.U16(20));
    // A reply shorter than 36 bytes leaves Ccsid and DataStreamLevel at 0, and only the return
    // code is read.
    if (reply.size() >= 36) {
        a.Ccsid = int(r.U32(22));
        a.DataStreamLevel = int(r.U16(34));
    }
    return a;
}

QByteArray RcCallProgramRequest(const QByteArray &program, const QByteArray &library,
                                const QList<CallParameter> &parameters) {
    QByteArray items;
    for (const CallParameter &p : parameters) {
        // A negative length is treated as 0. Output-only parameters send their length but no
        // bytes.
        const int length = std::max(0, p.Length);
        const QByteArray input =
            p.Dir == Direction::Output ? QByteArray() : Fixed(p.Input, length, '\0');
        // The 12-byte item header is a 4-byte length, 2-byte code point, 4-byte parameter length
        // and 2-byte usage.
        Put32(items, uint32_t(12 + input.size()));
        Put16(items, 0x1103);
        Put32(items, uint32_t(length));
        Put16(items, 10 + unsigned(p.Dir));  // 11 input, 12 output, 13 both; never compressed
        items += input;
    }
    // 43 = 20 header + 23 template (10 program, 10 library, 1 message option, 2 parameter count).
    // One 4-byte input parameter makes a 16-byte item, for 59 in all.
    QByteArray s = Header(43 + int(items.size()), kServerRemoteCommand, 23, 0x1003);
    s += Fixed(program, 10, '\x40');
    s += Fixed(library, 10, '\x40');
    Put8(s, 0);  // up to ten messages back, in the format every server level writes
    Put16(s, unsigned(parameters.size()));
    s += items;
    return s;
}

CallReply ParseRcCallProgramReply(const QByteArray &reply, const QList<CallParameter> &parameters,
                                  const TextCodec &codec) {
    // A failed call comes back as 0x9003, laid out as the normal reply 0x8003.
    const bool failed = ReadHeader(reply).ReplyId == 0x9003;
    // The header is read once to pick the expected ID and again inside Reply. A 0x9003 reply with
    // a zero return code is rejected below.
    const Reader r = Reply(reply, failed ? 0x9003 : 0x8003, "program call");
    CallReply c;
    c.ReturnCode = uint16_t(r.U16(20));
    if (failed && c.ReturnCode == 0)
        r.Fail("a failure reply without a return code");
    if (c.ReturnCode == 0) {
        // Output items follow the return code in parameter order, one for each parameter that is
        // not input-only. Input parameters get an empty placeholder, so Outputs lines up index for
        // index with `parameters`.
        qsizetype at = 24;
        for (const CallParameter &p : parameters) {
            if (p.Dir == Direction::Input) {
                c.Outputs.append(QByteArray());
                continue;
            }
            const uint32_t ll = r.U32(at);
            // A parameter of length 10 whose item has length 20 carries 8 data bytes, which Fixed
            // pads to 10.
            if (ll < 12 || ll > uint32_t(r.Size() - at))
                r.Fail("parameter length " + std::to_string(ll));
            // Trailing X'00' may be left off by the host; the parameter keeps its length.
            c.Outputs.append(Fixed(r.Bytes(at + 12, qsizetype(ll) - 12), std::max(0, p.Length), '\0'));
            at += qsizetype(ll);
        }
        return c;
    }
    // On failure, the message count is at 22 and the messages follow from 24.
    const unsigned count = r.Size() >= 24 ? r.U16(22) : 0;
    qsizetype at = 24;
    for (unsigned i = 0; i < count; ++i) {
        const uint32_t ll = r.U32(at);
        if (ll < 6 || ll > uint32_t(r.Size() - at))
            r.Fail("message length " + std::to_string(ll));
        const unsigned cp = r.U16(at + 4);
        HostMessage m;
        qsizetype p = at + 6;
        if (cp == 0x1102) {
            // The 0x1102 layout: a 7-byte ID at p, severity at p+9, substitution length at p+31,
            // text length at p+33, and the text after the substitution data at p+35.
            m.Id = codec.FromHost(r.Bytes(p, 7));
            m.Severity = int(r.U16(p + 9));
            const unsigned substitution = r.U16(p + 31);
            const unsigned text = r.U16(p + 33);
            m.Text = codec.FromHost(r.Bytes(p + 35 + substitution, text));
        } else if (cp == 0x1106) {
            // The 0x1106 layout: after the CCSIDs and a 2-byte severity come five fields, each a
            // 4-byte length followed by its bytes, read in order by `field`.
            p += 8;  // text and substitution CCSIDs
            m.Severity = int(r.U16(p));
            p += 2;
            const auto field = [&]() {
                const uint32_t n = r.U32(p);
                if (n > uint32_t(r.Size()))
                    r.Fail("message field length " + std::to_string(n));
                QByteArray b = r.Bytes(p + 4, qsizetype(n));
                p += 4 + qsizetype(n);
                return b;
            };
            field();  // message type
            m.Id = codec.FromHost(field());
            field();  // message file
            field();  // its library
            m.Text = codec.FromHost(field());
        }
        // A message with any other code point leaves both ID and text empty and is dropped. Either
        // way the next message is found from `ll`, not from how far the fields read.
        if (!m.Id.isEmpty() || !m.Text.isEmpty())
            c.Messages.append(m);
        at += qsizetype(ll);
    }
    return c;
}

QString RcReturnCodeText(uint16_t rc) {
    switch (rc) {
    case 0x0100:
        return QStringLiteral("limited user");
    case 0x0101:
    case 0x0102:
    case 0x0103:
        return QStringLiteral("attributes not accepted");
    case 0x0200:
    case 0x0201:
    case 0x0202:
    case 0x0203:
    case 0x0205:
    case 0x0301:
    case 0x0302:
        return QStringLiteral("request not accepted");
    case 0x0204:
        return QStringLiteral("host resource error");
    case 0x0300:
    case 0x0304:
        return QStringLiteral("exit program error");
    case 0x0303:
        return QStringLiteral("too many parameters");
    case 0x0305:
        return QStringLiteral("exit program denied the request");
    case 0x0500:
        return QStringLiteral("program not found");
    case 0x0501:
        return QStringLiteral("program failed");
    default:
        // Unlisted codes come back as four hex digits, so 0x0401 gives "return code 0401".
        return QStringLiteral("return code %1").arg(rc, 4, 16, QLatin1Char('0'));
    }
}

}  // namespace kestrelon::hostlink
