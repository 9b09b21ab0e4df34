#pragma once

// The host servers' data streams as bytes: every request built and every reply read here,
// without sockets, so each format is checked byte for byte. A data stream starts with a
// 20-byte header (total length, header ID, server ID, instance, correlation, template
// length, request/reply ID), then a fixed template, then length/code-point items.

#include "hostlink/HostSystem.h"
#include "hostlink/HostText.h"
#include "hostlink/Program.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>

namespace kestrelon::hostlink {

constexpr uint16_t kServerDataQueue = 0xE007;
constexpr uint16_t kServerRemoteCommand = 0xE008;
constexpr uint16_t kServerSignOn = 0xE009;

// Longest reply we accept: a whole user space and its header with room to spare. Anything
// longer is a broken stream, not data.
constexpr int kMaxStreamLength = 1 << 20;

uint16_t ServerId(Service service);

// The port mapper: the service's name in ASCII; the reply is '+' and a 4-byte port. The secure
// servers' names end in "-s".
QByteArray PortMapperRequest(Service service, bool secure = false);
// The port IBM ships each server on, used when the port mapper cannot be reached.
uint16_t DefaultServicePort(Service service, bool secure);
// Throws HostError for a refusal or a reply that is not 5 bytes.
uint16_t ParsePortMapperReply(const QByteArray &reply);

struct StreamHeader {
    uint32_t Length = 0;
    uint16_t ServerId = 0;
    uint16_t TemplateLength = 0;
    uint16_t ReplyId = 0;
};
// Throws HostError unless `stream` is at least a header and its length field matches.
StreamHeader ReadHeader(const QByteArray &stream);

// ---- Sign-on server ----

QByteArray SignOnAttributesRequest(const QByteArray &clientSeed);

struct SignOnAttributes {
    uint32_t ReturnCode = 0;
    uint32_t ServerVersion = 0;
    int ServerLevel = 0;
    int PasswordLevel = -1;  // -1: not announced
    QByteArray ServerSeed;
};
SignOnAttributes ParseSignOnAttributesReply(const QByteArray &reply);

// `userId` is the 10-byte EBCDIC profile name; the substitute is 8 bytes (DES) or 20 (SHA-1).
QByteArray SignOnInfoRequest(const QByteArray &userId, const QByteArray &substitute,
                             int serverLevel);
// The return code (0 when the sign-on was accepted).
uint32_t ParseSignOnInfoReply(const QByteArray &reply);

// ---- Start-up of the other servers: random seeds, then start server ----

QByteArray ExchangeSeedsRequest(uint16_t serverId, const QByteArray &clientSeed);
struct SeedsReply {
    uint32_t ReturnCode = 0;
    QByteArray ServerSeed;
};
SeedsReply ParseExchangeSeedsReply(const QByteArray &reply);

QByteArray StartServerRequest(uint16_t serverId, const QByteArray &userId,
                              const QByteArray &substitute);
uint32_t ParseStartServerReply(const QByteArray &reply);

// What a sign-on return code means, for the message of a refused sign-on.
QString SignOnReturnCodeText(uint32_t returnCode);

// ---- Password substitutes ----

// The profile name as the substitutes take it: 10 bytes of CCSID 37 below password level 2,
// 20 bytes of UTF-16BE from level 2. Upper case, blank-padded. Throws HostError when longer
// than 10 characters.
QByteArray UserIdBytes(const QString &user, int passwordLevel);
// Below level 2: upper case, "Q" before a leading digit, 10 bytes of CCSID 37 (throws when
// longer); from level 2: UTF-16BE as typed.
QByteArray PasswordBytes(const QString &password, int passwordLevel);
// The 8-byte DES substitute (levels 0 and 1) from the 10-byte user and password images.
QByteArray DesPasswordSubstitute(const QByteArray &userId, const QByteArray &password,
                                 const QByteArray &clientSeed, const QByteArray &serverSeed);
// The 20-byte SHA-1 substitute (levels 2 and 3) from the UTF-16BE user and password images.
QByteArray ShaPasswordSubstitute(const QByteArray &userId, const QByteArray &password,
                                 const QByteArray &clientSeed, const QByteArray &serverSeed);
// The substitute for the level, from the plain profile name and password.
QByteArray PasswordSubstitute(const QString &user, const QString &password, int passwordLevel,
                              const QByteArray &clientSeed, const QByteArray &serverSeed);

// ---- Data queue server ----

QByteArray DqExchangeAttributesRequest();
// A keyless FIFO queue, public authority *LIBCRTAUT, no sender information, not forced to
// storage. `name`, `library` 10 bytes each, `description` 50 bytes, all host text.
QByteArray DqCreateRequest(const QByteArray &name, const QByteArray &library,
                           int maxEntryLength, const QByteArray &description);
QByteArray DqDeleteRequest(const QByteArray &name, const QByteArray &library);
QByteArray DqWriteRequest(const QByteArray &name, const QByteArray &library,
                          const QByteArray &entry);
// `waitSeconds` -1 waits until an entry arrives.
QByteArray DqReadRequest(const QByteArray &name, const QByteArray &library, int waitSeconds);

constexpr uint16_t kDqReplyAttributes = 0x8000;
constexpr uint16_t kDqReplyCommon = 0x8002;
constexpr uint16_t kDqReplyRead = 0x8003;
constexpr uint16_t kDqOk = 0xF000;
constexpr uint16_t kDqNoEntry = 0xF006;

struct DqReply {
    uint16_t ReplyId = 0;
    uint16_t ReturnCode = kDqOk;  // of a common reply
    QByteArray Message;           // host text of a common reply: message ID, then text
    bool HasEntry = false;        // of a read reply
    QByteArray Entry;
};
DqReply ParseDqReply(const QByteArray &reply);

// ---- Remote command / program call server ----

QByteArray RcExchangeAttributesRequest(int ccsid);
struct RcAttributes {
    uint16_t ReturnCode = 0;
    int Ccsid = 0;
    int DataStreamLevel = 0;
};
RcAttributes ParseRcExchangeAttributesReply(const QByteArray &reply);

// One parameter of a call: its length on the host and, for input, its bytes (padded with
// X'00' or cut to the length here).
struct CallParameter {
    Direction Dir = Direction::Input;
    int Length = 0;
    QByteArray Input;
};
// `program` and `library` are 10 bytes of host text each.
QByteArray RcCallProgramRequest(const QByteArray &program, const QByteArray &library,
                                const QList<CallParameter> &parameters);

struct HostMessage {
    QString Id;
    QString Text;
    int Severity = 0;
};
struct CallReply {
    uint16_t ReturnCode = 0;
    QList<QByteArray> Outputs;  // one per parameter; empty for input parameters
    QList<HostMessage> Messages;
};
// Throws HostError for a reply that does not match the parameters or its own lengths.
CallReply ParseRcCallProgramReply(const QByteArray &reply, const QList<CallParameter> &parameters,
                                  const TextCodec &codec);
QString RcReturnCodeText(uint16_t returnCode);

}  // namespace kestrelon::hostlink
