#pragma once

#include "padbridge/core/InvoiceData.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

namespace kestrelon {

inline constexpr const char *kService = "eKestrelonRequest";
inline constexpr const char *kSourceSystem = "ekestrelon";
inline constexpr const char *kSoapEnvelopeNs = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr const char *kFaultDetailsNs = "urn:kestrelon:faultDetails";

// A value as it goes into a reply: blanks and control characters trimmed from both ends,
// "&", "<" and ">" escaped and any other control character but tab, CR and LF shown as "?",
// so that every reply stays a well-formed document whatever the host or the payment server
// put into the value.
QString ReplyValue(const QString &value);
QString XmlEscape(const QString &text);

// Trims characters up to and including the blank from both ends.
QString TrimControl(const QString &text);

// The head of a reply, from the XML declaration to the return-data element's SignatureID.
QString BuildResponseHeader(const QString &service, const QString &activity,
                            const QString &sourceSystem, const QString &requestLibrary,
                            const QString &terminalId, const QString &signatureId,
                            const TInvoiceData &invoice, const QDateTime &now);
QString BuildResponseClosing(const QString &activity);
QString BuildSoapFault(const QString &errorType, const QString &errorDescription);

// <Signature> with the type, the path and the file's content in base64 (already encoded).
QString SignatureObject(const QString &type, const QString &path, const QString &base64);

// The reply cut into the pieces the activity list shows: every "><" ends a piece.
QStringList SplitXmlForList(const QString &text);

// The reply with every signature object's content left out (its type and path stay): what
// still fits a reply queue entry when the images do not.
QString WithEmptySignatureObjects(const QString &reply);

}  // namespace kestrelon
