/*
 * Turns one SOAP request file from the host into the XML reply string. pugixml parses the file,
 * and WalkRequestNodes walks the body's elements recursively, storing the kind, terminal, library,
 * invoice, gift card and receipt-display data in TParsedRequest and the form's members;
 * ProcessRequest then picks a reply by that kind. A payment that has a journal key is first
 * checked against the journal, which can refuse a repeat whose outcome is unknown or answer it
 * with the stored approved reply. Any std::exception becomes a ProgramError reply, and every path
 * ends in FinishJournal.
 */
#include "config/Paths.h"
#include "padbridge/core/Clock.h"
#include "padbridge/core/Files.h"
#include "padbridge/core/MainForm.h"
#include "padbridge/core/PaymentJournal.h"
#include "padbridge/core/Replies.h"

#include <QFile>
#include <QStringBuilder>

#include <pugixml.hpp>

#include <optional>
#include <stdexcept>

namespace kestrelon {

namespace {

// Nesting beyond this is no request of ours; stopping keeps a hostile document from
// exhausting the stack.
constexpr int kMaxDepth = 200;

// CDATA counts as text too, so a CardNumber written as a CDATA section reads the same as plain
// text.
bool IsText(const pugi::xml_node &n) {
    return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata;
}

// An element holds text when its only content is text.
bool HoldsText(const pugi::xml_node &n) {
    // Any second child node, text or element, makes this false: <A>x<B/></A> does not hold text.
    const pugi::xml_node first = n.first_child();
    return first && IsText(first) && !first.next_sibling();
}

// The element's text: all text below it, in document order.
QString Text(const pugi::xml_node &n) {
    // A single text child is answered directly; mixed content falls through to the walk below.
    if (HoldsText(n))
        return QString::fromUtf8(n.first_child().value());
    std::string all;
    // The walk is iterative rather than recursive, so deep nesting costs no stack. It descends to
    // a first child when there is one, and otherwise climbs toward n until it finds a node with a
    // next sibling.
    for (pugi::xml_node d = n.first_child(); d;) {
        if (IsText(d))
            all += d.value();
        if (d.first_child()) {
            d = d.first_child();
            continue;
        }
        // The climb stops at n itself, and reaching n means the subtree is done. For
        // <n><a>x</a></n>, after x the walk climbs to a, then to n, and ends.
        while (d && !d.next_sibling() && d != n)
            d = d.parent();
        if (!d || d == n)
            break;
        d = d.next_sibling();
    }
    return QString::fromUtf8(all.c_str());
}

QString ChildText(const pugi::xml_node &n, const char *name) {
    const pugi::xml_node c = n.child(name);
    // A missing child gives an empty, null QString rather than throwing.
    return c ? Text(c) : QString();
}

}  // namespace

QString TMainForm::ProcessRequest(const QString &fileName) {
    TestStatus("ProcessRequest");
    TParsedRequest parsed;
    QString reply;
    // These are cleared before anything can throw, so even a request that fails to parse carries
    // nothing from the previous request into FinishJournal.
    requestKey_.clear();
    requestEntries_.clear();
    pendingOutcomes_.clear();
    inRequest_ = true;
    outcomeUnknown_ = false;
    try {
        ListBox1.clear();
        GiftCardNumber.clear();
        // exchanged_ starts false; AnswerFragment reads the activity list only if something during
        // this request sets it.
        exchanged_ = false;

        QFile f(fileName);
        if (!f.open(QIODevice::ReadOnly))
            throw std::runtime_error("Cannot read " + fileName.toStdString() + ": " +
                                     f.errorString().toStdString());
        const QByteArray bytes = f.readAll();
        pugi::xml_document doc;
        const pugi::xml_parse_result res = doc.load_buffer(bytes.constData(), size_t(bytes.size()));
        // The parser's byte offset and description end up in the ProgramError reply built by the
        // catch below.
        if (!res)
            throw std::runtime_error(std::string("XML parse error at offset ") +
                                     std::to_string(res.offset) + ": " + res.description());

        const pugi::xml_node root = doc.document_element();
        pugi::xml_node node = root.first_child();
        if (!node)
            throw std::runtime_error("The document element has no child");
        // Only direct children of the document element are checked, and the Body name is matched
        // with its prefix literally. A body under another prefix is not walked, so the kind stays
        // unset and the request gets the invalid-request reply; two bodies are both walked into
        // the same parsed state.
        for (; node; node = node.next_sibling()) {
            if (std::string_view(node.name()) == "SOAP-ENV:Body") {
                // An empty body or wrapper is rejected rather than treated as an empty request.
                const pugi::xml_node wrapper = node.first_child();
                if (!wrapper)
                    throw std::runtime_error("SOAP-ENV:Body has no child");
                const pugi::xml_node first = wrapper.first_child();
                if (!first)
                    throw std::runtime_error("Element " + std::string(wrapper.name()) +
                                             " has no child");
                WalkRequestNodes(first, parsed);
            }
        }

        WriteLog(QStringLiteral("LISTBOX"));

        // An absent kind becomes QChar(), which matches no branch below and so gets the
        // invalid-request reply.
        const QChar kind = parsed.Kind.value_or(QChar());
        // A payment the host sends again: answered from the journal when it was approved,
        // refused while its first try has no known outcome. Nothing then goes to the pin pad.
        std::optional<QString> fromJournal;
        // An activation, or a redemption of a card swiped at the pin pad, names no card: two
        // of them for the same amount are two payments, never a retry of one another.
        const bool namesItsPayment =
            kind != 'A' &&
            !(kind == 'R' && (GiftCardNumber.trimmed().isEmpty() ||
                              GiftCardNumber.trimmed().compare(QLatin1String("MANUAL"),
                                                               Qt::CaseInsensitive) == 0));
        // Only C, M, V, A and R are keyed, so signatures, balances and receipt displays never
        // touch the journal here. Without a Journal the key stays empty and both lookups below are
        // skipped.
        if (Journal && (kind == 'C' || kind == 'M' || kind == 'V' || kind == 'A' || kind == 'R'))
            requestKey_ = PaymentKeyFor(kind, parsed.TerminalID);
        if (!requestKey_.isEmpty() && namesItsPayment) {
            const QDateTime now = Clock::Now();
            if (const std::optional<JournalEntry> doubt = Journal->InDoubt(requestKey_)) {
                fromJournal = OutcomeUnknownReply(
                    parsed,
                    QStringLiteral("This payment was sent to the pin pad at %1 and its outcome is "
                                   "not known. Check the pin pad's last transaction or the batch "
                                   "report before charging again, then have it resolved in "
                                   "PadBridge (padbridge --resolve %2 approved|declined).")
                        .arg(doubt->time.toString(QStringLiteral("HH:mm:ss")), requestKey_));
                WriteLog(QStringLiteral("Payment %1 sent again while its outcome is unknown: "
                                        "refused with OutcomeUnknown")
                             .arg(requestKey_));
            } else if (ReplayWindow > 0) {
                // The cutoff is ReplayWindow seconds before now; a window of zero or less skips
                // the replay lookup entirely.
                const std::optional<JournalEntry> done =
                    Journal->Approved(requestKey_, now.addSecs(-ReplayWindow));
                // An approval stored with an empty reply is not replayed, and the request runs as
                // new.
                if (done && !done->reply.isEmpty()) {
                    fromJournal = done->reply;
                    WriteLog(QStringLiteral("answered from the journal: same as the approved "
                                            "request of %1")
                                 .arg(done->time.toString(QStringLiteral("HH:mm:ss"))));
                }
            }
        }
        // Both lambdas read parsed and vInvDta when they are called, not when they are defined, so
        // the header shows what the branch's earlier steps left there; the clock is read at that
        // moment too.
        auto head = [&](const QString &activity, const QString &library, const QString &sigId) {
            return BuildResponseHeader(QLatin1String(kService), activity,
                                       QLatin1String(kSourceSystem), library, parsed.TerminalID,
                                       sigId, vInvDta, Clock::Now());
        };
        auto sigObject = [&](const char *type, const QString &path) {
            // Each signature object embeds the file's contents as Base64.
            return SignatureObject(QLatin1String(type), path, FileToBase64(path));
        };
        const QString temp = MapPath(QString::fromLatin1(kTempDir));

        // A journal answer replaces every kind branch below.
        if (fromJournal) {
            reply = *fromJournal;
        } else if (kind == 'C' || kind == 'M') {
            parsed.ReturnDataName = QStringLiteral("BankCardReturnData");
            // C selects index 1 and M selects 2, and this happens before AnswerFragment runs;
            // every branch that builds a fragment keeps that order.
            SetRadioGroup1Index(kind == 'C' ? 1 : 2);
            const QString sig = SignatureId();
            const QString fragment = AnswerFragment();
            // One by one, so the activity list shows them in this order.
            const QString bmp = sigObject("BMP", MappedOutputDir() + sig + ".BMP");
            const QString oly = sigObject("OLY", temp + sig + ".OLY");
            // Built in one piece: the objects are large and each + would copy them again.
            reply = head(parsed.ReturnDataName, parsed.RequestLibrary, sig) % fragment %
                    QLatin1String("<SignatureObjects>") % bmp % oly %
                    QLatin1String("</SignatureObjects>") %
                    BuildResponseClosing(parsed.ReturnDataName);
        } else if (kind == 'S') {
            parsed.ReturnDataName = QStringLiteral("SignatureReturnData");
            SetRadioGroup1Index(3);
            const QString sig = SignatureId();
            const QString bmp = sigObject("BMP", MappedOutputDir() + sig + ".BMP");
            const QString oly = sigObject("OLY", temp + sig + ".OLY");
            QString jpg;
            // The JPEG and receipt objects are optional. Each is added only when its path is set
            // and FindFileNoCase finds the file; otherwise it adds an empty string.
            if (!JpegCopyPath.isEmpty() && !FindFileNoCase(JpegCopyPath).isEmpty())
                jpg = sigObject("JPG", JpegCopyPath);
            QString prn;
            if (!ReceiptFilePath.isEmpty() && !FindFileNoCase(ReceiptFilePath).isEmpty())
                prn = sigObject("PRN", ReceiptFilePath);
            reply = head(parsed.ReturnDataName, parsed.RequestLibrary, sig) %
                    QLatin1String("<SignatureObjects>") % bmp % oly % jpg % prn %
                    QLatin1String("</SignatureObjects>") %
                    BuildResponseClosing(parsed.ReturnDataName);
        } else if (kind == 'A' || kind == 'B' || kind == 'R') {
            parsed.ReturnDataName = QStringLiteral("GiftCardReturnData");
            // A maps to 4, B to 5 and R to 6. Gift headers carry no request library and no
            // signature id.
            SetRadioGroup1Index(kind == 'A' ? 4 : kind == 'B' ? 5 : 6);
            const QString fragment = AnswerFragment();
            reply = head(parsed.ReturnDataName, QString(), QString()) + fragment +
                    BuildResponseClosing(parsed.ReturnDataName);
        } else if (kind == 'D') {
            // The display goes ahead only when the option list has exactly nine items. Either way
            // this branch sets no reply, so a D request returns an empty string unless the outcome
            // became unknown.
            if (RadioGroup1Items.size() == 9) {
                ClrvInvDta();
                parsed.ReturnDataName = QStringLiteral("ReceiptDisplay");
                // A Clear request with no LineItem still counts as one line.
                if (ReceiptInfo.Clear && ReceiptInfo.LineCount == 0)
                    ReceiptInfo.LineCount = 1;
                SetRadioGroup1Index(8);
            }
        } else if (kind == 'V') {
            // VoidTransaction gets a copy taken just before the call, not vInvDta itself, and
            // writes the reply through its last argument.
            const TInvoiceData copy = vInvDta;
            VoidTransaction(copy, parsed.RequestLibrary, reply);
        } else {
            // This covers an unset kind and a gift request whose Function was not Activate,
            // Balance or Redeem, so its kind is still G.
            const QString activity = QStringLiteral("XMLRequest");
            reply = head(activity, parsed.RequestLibrary, SignatureId()) +
                    BuildSoapFault(QStringLiteral("RequestValidation"),
                                   QStringLiteral("Request is Invalid")) +
                    BuildResponseClosing(activity);
        }
    } catch (const std::exception &e) {
        const QString message = QString::fromUtf8(e.what());
        try {
            WriteLog(message);
        } catch (const std::exception &) {
            // a full disk must not cost the host its answer
        }
        // A failure before any branch chose a name, such as a parse error, is answered as
        // Exception; a failure inside a branch keeps that branch's name.
        if (parsed.ReturnDataName.isEmpty())
            parsed.ReturnDataName = QStringLiteral("Exception");
        // The error reply is built from scratch, so any partial reply from the failed branch is
        // discarded.
        reply = BuildResponseHeader(QLatin1String(kService), parsed.ReturnDataName,
                                    QLatin1String(kSourceSystem), parsed.RequestLibrary,
                                    parsed.TerminalID, SignatureId(), vInvDta, Clock::Now()) +
                BuildSoapFault(QStringLiteral("ProgramError"), message) +
                BuildResponseClosing(parsed.ReturnDataName);
        ShowXmlInList(reply);
    }
    // The pin pad's answer was lost before it said anything: the host must not take the
    // missing DSP for a decline and charge again.
    if (outcomeUnknown_)
        reply = OutcomeUnknownReply(
            parsed, QStringLiteral("The payment server's answer ended before it said whether the "
                                   "payment was approved. Check the pin pad's last transaction "
                                   "or the batch report before charging again."));
    // The outcome-unknown replacement happens before this call. The journal therefore records the
    // reply the host actually gets, even when that replacement overrode a journal answer or an
    // error reply.
    FinishJournal(reply);
    // A lost answer shows in the window at once, not at its next look at the journal.
    if (outcomeUnknown_) {
        try {
            NotifyPaymentsInDoubt();
        } catch (const std::exception &e) {
            WriteLog(QString::fromUtf8(e.what()));
        }
    }
    outcomeUnknown_ = false;
    // This is set on every path, errors included, and stays unset when no kind was found.
    LastRequestKind = parsed.Kind;
    NotifyList();
    return reply;
}

QString TMainForm::AnswerFragment() {
    // A run that ended before the payment server ("Amount is ZERO") leaves only the request's
    // own lines in the activity list; they are no answer and must not be read as one.
    QString fragment;
    if (exchanged_)
        BasicResponse(fragment);
    else
        fragment = QStringLiteral("<Receipt></Receipt>");
    return fragment;
}

void TMainForm::WalkRequestNodes(const pugi::xml_node &first, TParsedRequest &parsed, int depth) {
    // Each level of recursion adds one to depth. Past kMaxDepth the walk throws, and the whole
    // request gets a ProgramError reply.
    if (depth > kMaxDepth)
        throw std::runtime_error("The request is nested too deeply");
    for (pugi::xml_node node = first; node; node = node.next_sibling()) {
        const std::string_view name = node.name();
        // kind is read before this node's own tag can change it, so a Function counts only when
        // BankCardRequest or GiftCardRequest came earlier in document order. For
        // <BankCardRequest><Function>VOID</Function></BankCardRequest>, the walk gives C and then
        // V.
        const QChar kind = parsed.Kind.value_or(QChar());
        const bool holds = HoldsText(node);

        if (name == "SignatureRequest") {
            parsed.Kind = 'S';
        } else if (name == "BankCardRequest") {
            parsed.Kind = 'C';
        } else if (name == "GiftCardRequest") {
            parsed.Kind = 'G';
        } else if (name == "ReceiptDisplay") {
            parsed.Kind = 'D';
            // Each ReceiptDisplay element starts the display over, resetting the title, status,
            // nine lines and collected line list.
            ClearReceiptLines(ReceiptInfo);
            ReceiptDisplayLines.clear();
        } else if (name == "Function" && holds && kind == 'C' &&
                   Text(node).trimmed() == QLatin1String("Manual")) {
            // Manual and VOID only refine C. Once the kind is M or V, later Functions are ignored,
            // and any other text leaves the kind as C.
            parsed.Kind = 'M';
        } else if (name == "Function" && holds && kind == 'C' &&
                   Text(node).trimmed() == QLatin1String("VOID")) {
            parsed.Kind = 'V';
        } else if (name == "Function" && holds && kind == 'G') {
            const QString f = Text(node).trimmed();
            if (f == QLatin1String("Activate"))
                parsed.Kind = 'A';
            else if (f == QLatin1String("Balance"))
                parsed.Kind = 'B';
            else if (f == QLatin1String("Redeem"))
                parsed.Kind = 'R';
        } else if (name == "CardNumber" && holds && (kind == 'R' || kind == 'B' || kind == 'A')) {
            // The card number is stored only after Function has set A, B or R, so a CardNumber
            // placed before Function is ignored.
            GiftCardNumber = Text(node).trimmed();
        } else if (name == "RequestLibrary" && holds) {
            parsed.RequestLibrary = Text(node);
        } else if (name == "TerminalID") {
            // A TerminalID that holds anything but plain text resets the terminal to empty, and a
            // later TerminalID overwrites an earlier one.
            parsed.TerminalID = holds ? Text(node) : QString();
        } else if (name == "Amount" && (kind == 'A' || kind == 'R')) {
            // Unlike most fields, this one does not require plain text: Text() joins all the text
            // below the element.
            vInvDta.Amount.Store(Text(node));
        } else if (name == "SignatureID") {
            SetEditSigId(Text(node));
        } else if (name == "Title" && holds && kind == 'D') {
            ReceiptInfo.Title = Text(node);
        } else if (name == "Status" && holds && kind == 'D') {
            ReceiptInfo.Status = Text(node);
        } else if (name == "Clear" && holds && kind == 'D') {
            ReceiptInfo.Clear = Text(node) == QLatin1String("Yes");
        } else if (name == "LineItem" && kind == 'D') {
            const QString type = ChildText(node, "LineType");
            const QString line = ChildText(node, "Line");
            ReceiptDisplayLines << type + line;
            // Only the first nine LineItems reach ReceiptInfo; all of them still go to
            // ReceiptDisplayLines.
            if (ReceiptInfo.LineCount < 9) {
                ++ReceiptInfo.LineCount;
                // An empty line type shows as a blank.
                AddReceiptLine(ReceiptInfo.Lines, ReceiptInfo.LineCount, line,
                               type.isEmpty() ? QChar(' ') : type[0]);
            }
        }

        // Invoice is read through its named children and never walked into. A missing field stores
        // empty, and TransactionCode keeps only its first character.
        if (name == "Invoice") {
            vInvDta.Batch.Store(ChildText(node, "Batch"));
            vInvDta.CustomerNumber.Store(ChildText(node, "CustomerNumber"));
            vInvDta.InvoiceNumber.Store(ChildText(node, "InvoiceNumber"));
            vInvDta.TransactionDate.Store(ChildText(node, "TransactionDate"));
            vInvDta.Location.Store(ChildText(node, "Location"));
            vInvDta.Amount.Store(ChildText(node, "Amount"));
            vInvDta.Authorization.Store(ChildText(node, "Authorization"));
            vInvDta.Sequence.Store(ChildText(node, "Sequence"));
            vInvDta.TransactionCode.Store(ChildText(node, "TransactionCode").left(1));
            // The first 12 characters are taken before commas are removed, so "1,234,567.89"
            // becomes "1234567.89".
            SetEditAmt(vInvDta.Amount.Read().left(12).remove(','));
            ListBox1 << QStringLiteral("Batch   = ") + ChildText(node, "Batch")
                     << QStringLiteral("Loc     = ") + ChildText(node, "Location")
                     << QStringLiteral("tran    = ") + ChildText(node, "TransactionCode")
                     << QStringLiteral("Date    = ") + ChildText(node, "TransactionDate")
                     << QStringLiteral("Invoice = ") + ChildText(node, "InvoiceNumber")
                     << QStringLiteral("Customer= ") + ChildText(node, "CustomerNumber")
                     << QStringLiteral("Amount  = ") + ChildText(node, "Amount")
                     << QStringLiteral("InvAmount= ") + ChildText(node, "InvoiceAmount")
                     << QStringLiteral("Cash    = ") + ChildText(node, "CashBack");
        } else {
            // Every other element must have content, so an empty element such as <Line/> rejects
            // the whole request. An element whose first child is text is a leaf; otherwise the
            // walk descends, which is how LineItem's LineType and Line children are also checked.
            const pugi::xml_node child = node.first_child();
            if (!child)
                throw std::runtime_error("Element " + std::string(name) + " has no content");
            if (!IsText(child))
                WalkRequestNodes(child, parsed, depth + 1);
        }
    }
}

}  // namespace kestrelon
