// The payment server side of PadBridge: the exchange, the answer interpretation, the
// transaction flows, the console's port check and the daily batch close.
#include "config/Paths.h"
#include "padbridge/core/Answers.h"
#include "padbridge/core/Clock.h"
#include "padbridge/core/Exchange.h"
#include "padbridge/core/MainForm.h"
#include "padbridge/core/Replies.h"

#include <QThread>

#include <stdexcept>

namespace kestrelon {

namespace {

// The button comes back however the run ends, and the window hears of it.
struct ButtonReenable {
    TMainForm &form;
    // Runs on every exit from the enclosing scope, including the early return for a zero amount
    // and any exception from a request.
    ~ButtonReenable() {
        form.Button1Enabled = true;
        form.NotifyFields();
    }
};

// Only spaces are removed; for example "1234 5678" becomes "1234 5678" without its blank,
// "12345678", and a record of blanks becomes empty.
QString WithoutBlanks(QString s) {
    return s.remove(' ');
}

}  // namespace

bool TMainForm::SettingBool(const char *section, const char *key, bool def) const {
    // Gives def when settings are unavailable or the pointer is null.
    return SettingsAvailable && Settings ? Settings->ReadBool(section, key, def) : def;
}

ExchangeSettings TMainForm::ReadExchangeSettings() const {
    ExchangeSettings e;
    if (SettingsAvailable && Settings) {
        // Both values are in seconds. Only 1 to 3600 is taken, so 30 becomes 30000 ms, while 0 or
        // 7200 keeps the default from ExchangeSettings; 3600 s, or 3,600,000 ms, still fits in an
        // int.
        const int64_t connect = Settings->ReadInteger("PadBridge", "ConnectTimeout", 10);
        const int64_t answer = Settings->ReadInteger("PadBridge", "AnswerTimeout", 300);
        if (connect > 0 && connect <= 3600)
            e.connectTimeoutMs = int(connect * 1000);
        if (answer > 0 && answer <= 3600)
            e.answerTimeoutMs = int(answer * 1000);
    }
    return e;
}

// Clears ListBox1 and fills it again from the answer. The first callback runs once connected and
// the second runs for each answer line. An ExchangeRefused becomes
// runtime_error(kServerNotStarted), which StatusCheck recognises by its text. An ExchangeFailed is
// logged, shown and absorbed, so ListBox1 keeps whatever lines arrived.
void TMainForm::sendrequest(const QByteArray &record) {
    TestStatus("sendrequest");
    ExchangeOptions o;
    o.host = EditURL.trimmed();
    o.port = PortFromText(EditPort);
    const ExchangeSettings timeouts = ReadExchangeSettings();
    o.connectTimeoutMs = timeouts.connectTimeoutMs;
    o.answerTimeoutMs = timeouts.answerTimeoutMs;
    ListBox1.clear();
    exchanged_ = true;
    try {
        // The window follows the answer line by line: the pin pad may take minutes.
        ExchangeRecord(
            o, record,
            [this] {
                // The journal's entry was flushed while the connection was made; the record
                // leaves only once it is on disk.
                if (awaitJournal_) {
                    // Cleared before the wait so one journal entry is waited for only once, even
                    // if the callback runs again.
                    awaitJournal_ = false;
                    Journal->WaitDurable();
                }
                // The empty line is the first thing added after a connection, ahead of any answer
                // line.
                ListBox1 << QString();
                NotifyList();
            },
            [this](const QString &line) {
                ListBox1 << line;
                NotifyList();
            });
    } catch (const ExchangeRefused &e) {
        WriteLog(QString::fromUtf8(e.what()));
        NotifyList();
        throw std::runtime_error(kServerNotStarted);
    } catch (const ExchangeFailed &e) {
        const QString message = QString::fromUtf8(e.what());
        WriteLog(message);
        ui_.MessageBox(message);
    }
    NotifyList();
}

// ReadAnswer interprets ListBox1, treating items 4 to 7 as gift answers. On approval the whole
// answer is copied to LastApprovedAnswer, which VoidTransaction later checks.
void TMainForm::BasicResponse(QString &text) {
    StatusBar1 = QStringLiteral("BasicResponse");
    ui_.StatusText(StatusBar1);
    const int item = radioGroup1Index_;
    const AnswerReading r = ReadAnswer(
        ListBox1, item >= 4 && item <= 7, TenderTagList,
        [this] {
            try {
                MultiSignature();
            } catch (const std::exception &) {
                // a failed pick-up must not cost the host its answer
            }
        },
        [this](const QString &shown) {
            StatusBar1 = shown;
            ui_.StatusText(shown);
        });
    text += r.fragment;
    if (r.approved)
        LastApprovedAnswer = ListBox1;
    NotifyList();
}

// Gift codes D3 and Y3 with the card number "MANUAL" first ask the pad for a number with SK1. The
// text after "CRN:", up to 30 characters, is taken from the last answer line that has it. An empty
// record comes back when the number is too short.
QByteArray TMainForm::SetGiftRequest(const QString &code, Amount4 amount) {
    if ((code == QLatin1String("D3") || code == QLatin1String("Y3")) &&
        GiftCardNumber.toUpper() == QLatin1String("MANUAL")) {
        sendrequest(SetSwipeRequest(QStringLiteral("SK1"), QStringLiteral("1"), {}));
        for (const QString &line : ListBox1) {
            const qsizetype at = line.indexOf(QLatin1String("CRN:"));
            if (at >= 0)
                GiftCardNumber = line.mid(at + 4, 30);
        }
        // For example "1234 5678 9012 345" has 15 characters without blanks, so no record is made
        // and Button1Click sends nothing.
        if (WithoutBlanks(GiftCardNumber).size() < 16)
            return {};
        sendrequest(SetSwipeRequest(QStringLiteral("SM1"), QStringLiteral("Thank You"), {}));
    }
    return GiftRecord(code, GiftCardNumber, amount, EditTermID);
}

QByteArray TMainForm::SetExtendedRequest(const QString &invoiceRef, Amount4 amount,
                                         const QString &cardNumber, const QString &expiry) {
    TestStatus("SetExtendedRequest");
    return kestrelon::SetExtendedRequest(invoiceRef, amount, cardNumber, expiry, EditTermID,
                                         SettingBool("Transfer", "DebitCards", false),
                                         SettingBool("Transfer", "DebitReturns", false),
                                         Clock::Now());
}

QByteArray TMainForm::SetSwipeRequest(const QString &code, const QString &first,
                                      const QString &second) {
    TestStatus("SetSwipeRequest");
    StatusBar1 = QStringLiteral("Swipe Card");
    ui_.StatusText(StatusBar1);
    return kestrelon::SetSwipeRequest(code, first, second, EditTermID);
}

QByteArray TMainForm::SetSignrequest() {
    TestStatus("SetSignrequest");
    StatusBar1 = QStringLiteral("Sign pinpad");
    ui_.StatusText(StatusBar1);
    return kestrelon::SetSignrequest(EditTermID);
}

QByteArray TMainForm::SetStatusrequest() {
    TestStatus("SetStatusrequest");
    return kestrelon::SetStatusrequest(EditTermID);
}

QByteArray TMainForm::SetCloseBatchrequest() {
    TestStatus("SetCloseBatchrequest");
    return kestrelon::SetCloseBatchrequest(EditTermID);
}

QByteArray TMainForm::SetReceiptDspRequest(TReceiptInfo info) {
    TestStatus("SetReceiptDspRequest");
    return kestrelon::SetReceiptDspRequest(info, EditTermID);
}

Amount4 TMainForm::RunAmount() const {
    // Takes the first 12 characters and drops commas, so "1,234.50" is parsed as "1234.50"; text
    // that does not parse throws.
    const QString text = vInvDta.Amount.Read().left(12).remove(',');
    Amount4 amount = 0;
    if (!ParseAmount(text, amount))
        throw std::runtime_error("Invalid amount \"" + text.toStdString() + "\"");
    return amount;
}

void TMainForm::Button1Click() {
    TestStatus("Button1Click");
    Image1Visible = false;
    ListBox1Visible = true;
    ui_.SignatureHidden();
    Button1Enabled = false;
    ButtonReenable reenable{*this};
    NotifyFields();
    // radioGroup1Index_ picks the flow for both switches below: bank card 0 to 2, signature 3,
    // gift 4 to 7, receipt display 8.
    const int item = radioGroup1Index_;

    Amount4 amount = 0;
    // Only these items move a stated amount; the others keep 0, which the journal receives for
    // them.
    if (item == 1 || item == 2 || item == 4 || item == 6 || item == 7) {
        amount = RunAmount();
        if (amount == 0) {
            ui_.MessageBox(QStringLiteral("Amount is ZERO"));
            EditAmtEnabled = true;
            return;
        }
    }

    QByteArray record;
    switch (item) {
        case 0:
        case 1:
        case 2:
            if (item == 2) {
                // A keyed transaction sends the card number "key" with no expiry.
                EditCardNbr = QStringLiteral("key");
                EditExpire.clear();
            }
            StatusBar1 = QStringLiteral("Processing Bank Card Request");
            ui_.StatusText(StatusBar1);
            record = SetExtendedRequest(InvoiceRef(vInvDta), amount, EditCardNbr, EditExpire);
            break;
        case 3:
            record = SetSignrequest();
            break;
        case 4:
        case 5:
            // A "MANUAL" marker survives so SetGiftRequest can ask the pad, and in TestMode any
            // number survives.
            if (GiftCardNumber.toUpper() != QLatin1String("MANUAL") && !TestMode)
                GiftCardNumber.clear();
            record =
                SetGiftRequest(item == 4 ? QStringLiteral("23") : QStringLiteral("D3"), amount);
            break;
        case 6:
        case 7:
            record =
                SetGiftRequest(item == 6 ? QStringLiteral("83") : QStringLiteral("Y3"), amount);
            break;
        case 8:
            record = ReceiptDisplaySequence();
            break;
        default:
            break;
    }

    // An empty record, or one made only of blanks (for example SetGiftRequest's empty result), is
    // neither journaled nor sent.
    if (!WithoutBlanks(QString::fromLatin1(record)).isEmpty()) {
        // A record that can move money is in the journal before it leaves; its entry goes
        // to the disk while the record is logged and the connection made.
        static const char *const kFunctions[] = {nullptr,    "BankCard", "Keyed",  nullptr,
                                                 "Activate", nullptr,    "Redeem", "Reload"};
        // Only items with a name in kFunctions (1, 2, 4, 6, 7) get a journal entry, and the others
        // pass 0. Gift items record GiftCardNumber and the rest record EditCardNbr.
        const int64_t entry =
            item >= 1 && item <= 7 && kFunctions[item]
                ? JournalSent(QLatin1String(kFunctions[item]), amount,
                              item >= 4 ? GiftCardNumber : EditCardNbr)
                : 0;
        // Gift records carry the card number in a field of their own and are never logged.
        SendJournaled(record, entry,
                      record.size() < 2 || record[1] != '3'
                          ? QStringLiteral("Tender Request ") + LoggableRecord(record)
                          : QString());
    }
    WriteLog(QStringLiteral("LISTBOX"));

    QString unused;
    switch (item) {
        case 0:
        case 1:
        case 2:
        case 5:
        case 6:
        case 7:
            BasicResponse(unused);
            // Cleared after each answer so a later run does not carry this card number into its
            // record.
            GiftCardNumber.clear();
            break;
        case 3: {
            // The loop walks a copy, so anything MultiSignature does to ListBox1 cannot disturb
            // it.
            const QStringList lines = ListBox1;
            for (const QString &line : lines)
                if (line.contains(QLatin1String("SP:SIGNATURE CAPTURED")) && EditCardNbr.isEmpty())
                    MultiSignature();
            break;
        }
        case 4: {
            bool approved = false;
            // Any line with DSP:APPROVED approves the activation. A CRN line without the masking
            // '*' sets GiftCardNumber from its fifth character on.
            for (const QString &line : ListBox1) {
                approved |= line.contains(QLatin1String("DSP:APPROVED"));
                if (line.contains(QLatin1String("CRN:")) && !line.contains('*'))
                    GiftCardNumber = line.mid(4);
            }
            if (approved)
                BasicResponse(unused);
            else
                SetRadioGroup1Index(7);  // not activated: load the card instead, at once
            break;
        }
        default:
            break;
    }
}

QByteArray TMainForm::ReceiptDisplaySequence() {
    QByteArray record = SetReceiptDspRequest(ReceiptInfo);
    if (ReceiptDisplayLines.size() <= 9)
        return record;
    sendrequest(record);
    auto reset = [this] {
        ReceiptInfo.LineCount = 0;
        for (QString &line : ReceiptInfo.Lines)
            line = QStringLiteral("0") + QString(40, ' ');
    };
    ReceiptInfo.Clear = false;
    reset();
    for (qsizetype i = 9; i < ReceiptDisplayLines.size(); ++i) {
        const QString &entry = ReceiptDisplayLines[i];
        ++ReceiptInfo.LineCount;
        AddReceiptLine(ReceiptInfo.Lines, ReceiptInfo.LineCount, entry.mid(1, 40),
                       entry.isEmpty() ? QChar(' ') : entry[0]);
        if (ReceiptInfo.LineCount == 9) {
            sendrequest(SetReceiptDspRequest(ReceiptInfo));
            reset();
        }
    }
    return SetReceiptDspRequest(ReceiptInfo);
}

void TMainForm::VoidTransaction(const TInvoiceData &invoice, const QString &requestLibrary,
                                QString &reply) {
    TestStatus("VoidTransaction");
    const QString amountText = invoice.Amount.Read().left(12).remove(',');
    Amount4 amount = 0;
    if (!ParseAmount(amountText, amount))
        throw std::runtime_error("Invalid amount \"" + amountText.toStdString() + "\"");
    const QString ref = InvoiceRef(invoice);
    const QString bareAmount = WithoutBlanks(amountText);

    int count = 0;
    // A void needs count to be exactly 3, for example one AMT line with the amount, one INV line
    // with the reference and one DSP:APPROVED line. A line matching twice or a repeated line makes
    // the count differ, and the void is refused.
    for (const QString &line : LastApprovedAnswer) {
        if (line.contains(QLatin1String("AMT:")) && line.contains(bareAmount))
            ++count;
        if (line.contains(QLatin1String("INV:")) && line.contains(ref))
            ++count;
        if (line.contains(QLatin1String("DSP:APPROVED")))
            ++count;
    }

    const QDateTime now = Clock::Now();
    if (count == 3) {
        QByteArray record = SetExtendedRequest(ref, amount, EditCardNbr, EditExpire);
        // The void is the extended request for the same reference and amount, with its first two
        // bytes set to "R0".
        record.replace(0, 2, "R0");
        WriteLog(QStringLiteral("Tender Request ") + LoggableRecord(record));
        SendJournaled(record, JournalSent(QStringLiteral("Void"), amount, EditCardNbr));
        WriteLog(QStringLiteral("LISTBOX"));
        QString fragment;
        BasicResponse(fragment);
        const QString activity = QStringLiteral("VoidTransaction");
        reply = BuildResponseHeader(QLatin1String(kService), activity, QLatin1String(kSourceSystem),
                                    {}, EditTermID, {}, vInvDta, now) +
                fragment + BuildResponseClosing(activity);
        return;
    }
    const QString activity = QStringLiteral("XMLRequest");
    // Any other count gives a RequestValidation fault naming the reference and amount instead of
    // sending anything.
    reply = BuildResponseHeader(QLatin1String(kService), activity, QLatin1String(kSourceSystem),
                                requestLibrary, EditTermID, SignatureId(), vInvDta, now) +
            BuildSoapFault(QStringLiteral("RequestValidation"),
                           ref + " for " + amountText + " was not the last approved transaction") +
            BuildResponseClosing(activity);
}

// ---------------------------------------------------------------------------------------
// Console

void TMainForm::EditPortChange() {
    // Set on each change and cleared on entry, so leaving the field triggers a status request only
    // after an edit.
    PortEdited = true;
}
void TMainForm::EditPortEnter() {
    PortEdited = false;
}

void TMainForm::EditPortExit() {
    if (!PortEdited)
        return;
    // RequestLock keeps this request from overlapping the batch close in Timer2Timer.
    std::lock_guard lock(RequestLock);
    sendrequest(SetStatusrequest());  // a refused connection leaves PortEdited set
    PortEdited = false;
}

void TMainForm::StatusCheck() {
    const QByteArray record = SetStatusrequest();
    WriteLog(QString::fromLatin1(record));
    try {
        sendrequest(record);
    } catch (const std::exception &e) {
        const QString message = QString::fromUtf8(e.what());
        // Only the not-started message is logged, while every failure is shown to the operator.
        if (message == QLatin1String(kServerNotStarted))
            WriteLog(message);
        ui_.MessageBox(message);
    }
}

// ---------------------------------------------------------------------------------------
// Batch close

qint64 CloseTimerInterval(const QDateTime &now, const QTime &at) {
    // For example, at 10:00 with 23:59:59 the wait is 13 h 59 min 59 s, 50,399,000 ms. Once the
    // time has passed today, the target moves to tomorrow, and at the exact time it is 0.
    QDateTime target(now.date(), at);
    if (now > target)
        target = target.addDays(1);
    return now.msecsTo(target);
}

void TMainForm::BatchCloseQuestion() {
    const QDateTime now = Clock::Now();
    const QDateTime last = Settings->ReadDateTime("Transfer", "BatchDateTime", now);
    // The difference is taken as a magnitude, so a stored date in the future also counts. A
    // missing setting defaults to now, giving 0 hours and no question; for example 30 hours ago
    // gives 30 and asks.
    if (std::llabs(last.secsTo(now)) / 3600 < 24)
        return;
    const QString question = QStringLiteral("Last Batch close was on ") + DateTimeToText(last) +
                             '\n' + QStringLiteral("Do you want to close the current batch now?");
    if (ui_.Question(question, false))
        Timer2Timer();
}

void TMainForm::SetCloseTimer() {
    // A timer is started from its own thread, so calls from elsewhere are posted there and return.
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(
            this, [this] { SetCloseTimer(); }, Qt::QueuedConnection);
        return;
    }
    TestStatus("SetCloseTimer");
    Timer2.stop();
    const QTime at = SettingsAvailable
                         ? Settings->ReadTime("Transfer", "BatchTime", QTime(23, 59, 59))
                         : QTime(23, 59, 59);
    Timer2.start(int(CloseTimerInterval(Clock::Now(), at)));
}

void TMainForm::Timer2Timer() {
    std::lock_guard lock(RequestLock);
    if (closed_)
        return;
    TestStatus("Timer2Timer");
    // Stopping happens only on the form's thread; elsewhere SetCloseTimer's posted call restarts
    // the timer anyway.
    if (QThread::currentThread() == thread())
        Timer2.stop();
    try {
        sendrequest(SetCloseBatchrequest());
    } catch (const std::exception &) {
        // the close is lost for today; the attempt is still recorded below
    }
    // The date is written even when the close failed, so BatchCloseQuestion counts the attempt.
    if (SettingsAvailable) {
        try {
            Settings->WriteDateTime("Transfer", "BatchDateTime", Clock::Now());
        } catch (const std::exception &e) {
            ui_.MessageBox(QString::fromUtf8(e.what()));
        }
    }
    // Rearms the timer for the next configured close time.
    SetCloseTimer();
}

}  // namespace kestrelon
