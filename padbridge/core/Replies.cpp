/*
 * Builds the SOAP text of the replies sent back to the host. BuildResponseHeader writes everything
 * from the XML declaration through the Invoice block, then opens the activity element with its
 * TerminalID and SignatureID. The caller adds the return data and ends the reply with
 * BuildResponseClosing for the same activity. BuildSoapFault is the self-contained alternative to
 * that pair. Every value supplied from outside passes through ReplyValue, which trims and then
 * escapes it. SplitXmlForList and WithEmptySignatureObjects reshape a finished reply for the
 * activity list and for the reply queue.
 */
#include "padbridge/core/Replies.h"

#include "config/Settings.h"

#include <QStringBuilder>

namespace kestrelon {

// Every code unit up to and including the blank counts, so all C0 controls are trimmed: "
// \t12\r\n" gives "12". An all-blank text gives "".
QString TrimControl(const QString &text) {
    qsizetype b = 0;
    qsizetype e = text.size();
    while (b < e && text[b].unicode() <= ' ')
        ++b;
    while (e > b && text[e - 1].unicode() <= ' ')
        --e;
    return text.mid(b, e - b);
}

// Only element content is produced with this in the file, so quotes are left as they are.
QString XmlEscape(const QString &text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
            case '&':
                out += QLatin1String("&amp;");
                break;
            case '<':
                out += QLatin1String("&lt;");
                break;
            case '>':
                out += QLatin1String("&gt;");
                break;
            case '\t':
            case '\n':
            case '\r':
                out += c;
                break;
            default:
                // No XML document may hold the other control characters, not even as
                // character references.
                out += c.unicode() < 0x20 ? QChar('?') : c;
        }
    }
    return out;
}

// Trimming comes first, so control characters at either end are dropped instead of being escaped
// and kept as "?" inside the value.
QString ReplyValue(const QString &value) {
    return XmlEscape(TrimControl(value));
}

namespace {

// The tag name is always a literal in this file and is not escaped. Only the value is.
QString Element(const char *name, const QString &value) {
    const QString n = QLatin1String(name);
    return '<' + n + '>' + ReplyValue(value) + "</" + n + '>';
}

}  // namespace

QString BuildResponseHeader(const QString &service, const QString &activity,
                            const QString &sourceSystem, const QString &requestLibrary,
                            const QString &terminalId, const QString &signatureId,
                            const TInvoiceData &invoice, const QDateTime &now) {
    // The same escaped name opens the activity element below, and BuildResponseClosing must be
    // given the same activity so that the closing tag matches.
    const QString act = ReplyValue(activity);
    QString r;
    r.reserve(1024);
    r += QLatin1String("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n");
    r += QLatin1String("<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"");
    r += QLatin1String(kSoapEnvelopeNs);
    r += QLatin1String("\"><SOAP-ENV:Header>");
    r += Element("Service", service);
    r += Element("Activity", activity);
    r += Element("SourceSystem", sourceSystem);
    // The constants from here to the timestamp are fixed for every reply and do not come from the
    // request.
    r += QLatin1String("<SourceID>1000</SourceID>");
    r += QLatin1String(
        "<ISFmsgVersion>2.0</ISFmsgVersion><ActivityMsgVersion>1.0</ActivityMsgVersion>"
        "<Locale>en_US</Locale>");
    r += Element("TimeStamp", DateTimeToText(now));
    r += QLatin1String(
        "</SOAP-ENV:Header><SOAP-ENV:Body><KSTREQUEST version=\"v1.0.0\" vendor=\"kestrelon\">");
    r += Element("RequestLibrary", requestLibrary);
    r += QLatin1String("<Invoice>");
    r += Element("Batch", invoice.Batch.Read());
    r += Element("Location", invoice.Location.Read());
    r += Element("TransactionCode", invoice.TransactionCode.Read());
    r += Element("CustomerNumber", invoice.CustomerNumber.Read());
    r += QLatin1String("<TransType>R</TransType>");
    r += Element("TransactionDate", invoice.TransactionDate.Read());
    r += Element("InvoiceNumber", invoice.InvoiceNumber.Read());
    r += Element("Sequence", invoice.Sequence.Read());
    r += QLatin1String("</Invoice>");
    r += '<' + act + '>';
    r += Element("TerminalID", terminalId);
    r += Element("SignatureID", signatureId);
    return r;
}

// Closes the activity element and then the three elements opened by BuildResponseHeader.
QString BuildResponseClosing(const QString &activity) {
    return "</" + ReplyValue(activity) +
           QStringLiteral(
               ">"
               "</KSTREQUEST></SOAP-ENV:Body></SOAP-ENV:Envelope>");
}

// Has no declaration or envelope of its own. Only the error type and the description vary; the
// fault code, string and actor are fixed.
QString BuildSoapFault(const QString &errorType, const QString &errorDescription) {
    QString r;
    r += QLatin1String("<SOAP-ENV:Fault xmlns:SOAP-ENV=\"");
    r += QLatin1String(kSoapEnvelopeNs);
    r += QLatin1String(
        "\"><SOAP-ENV:faultcode>Server.generalException</SOAP-ENV:faultcode>"
        "<SOAP-ENV:faultstring>A general exception has occurred.</SOAP-ENV:faultstring>"
        "<SOAP-ENV:faultactor>RequestBroker</SOAP-ENV:faultactor>"
        "<SOAP-ENV:detail><KST:faultDetails xmlns:KST=\"");
    r += QLatin1String(kFaultDetailsNs);
    r += QLatin1String("\">");
    r += QLatin1String("<KST:errorType>") + ReplyValue(errorType) +
         QLatin1String("</KST:errorType>");
    r += QLatin1String("<KST:errorDescription>") + ReplyValue(errorDescription) +
         QLatin1String("</KST:errorDescription>");
    r += QLatin1String("</KST:faultDetails></SOAP-ENV:detail></SOAP-ENV:Fault>");
    return r;
}

QString SignatureObject(const QString &type, const QString &path, const QString &base64) {
    // In one piece: the object is large and each + would copy it again.
    return QLatin1String("<Signature><SignatureType>") % ReplyValue(type) %
           QLatin1String("</SignatureType><Path>") % ReplyValue(path) %
           QLatin1String("</Path><SigObject>") % base64 % QLatin1String("</SigObject></Signature>");
}

// The cut falls after the ">" of each "><". For example, "<a><b>x</b>" gives "<a>" and "<b>x</b>".
// A text with no "><", including an empty one, comes back as one piece.
QStringList SplitXmlForList(const QString &text) {
    QStringList pieces;
    qsizetype from = 0;
    while (true) {
        const qsizetype at = text.indexOf(QLatin1String("><"), from);
        if (at < 0)
            break;
        pieces << text.mid(from, at + 1 - from);
        from = at + 1;
    }
    pieces << text.mid(from);
    return pieces;
}

QString WithEmptySignatureObjects(const QString &reply) {
    static const QLatin1String open("<SigObject>");
    static const QLatin1String close("</SigObject>");
    QString out;
    qsizetype copied = 0;
    // The text up to and including each "<SigObject>" is copied, and copying resumes at its
    // "</SigObject>", so the closing tag stays. For example, "<SigObject>QUJD</SigObject>" becomes
    // "<SigObject></SigObject>".
    for (qsizetype at = reply.indexOf(open); at >= 0; at = reply.indexOf(open, at + 1)) {
        const qsizetype start = at + open.size();
        const qsizetype end = reply.indexOf(close, start);
        // An opening tag with no closing tag after it ends the scan, and the rest is copied
        // unchanged.
        if (end < 0)
            break;
        out += QStringView(reply).sliced(copied, start - copied);
        copied = end;
        at = end;
    }
    out += QStringView(reply).sliced(copied);
    return out;
}

}  // namespace kestrelon
