#include "padbridge/core/MainForm.h"

#include "config/Password.h"
#include "config/Paths.h"
#include "padbridge/core/Clock.h"
#include "padbridge/core/EditMasks.h"
#include "padbridge/core/Files.h"
#include "padbridge/core/LogText.h"
#include "padbridge/core/PaymentJournal.h"
#include "padbridge/core/Replies.h"
#include "print/PrinterSetupStore.h"

#include <QDir>
#include <QFile>
#include <QThread>

#include <algorithm>
#include <map>
#include <cstring>
#include <stdexcept>

namespace kestrelon {

namespace {

const QStringList kTransactionItems = {
    QStringLiteral("Basic request"),   QStringLiteral("Swipe"),
    QStringLiteral("Manual"),          QStringLiteral("Signature"),
    QStringLiteral("Gift Activate"),   QStringLiteral("Gift Balance"),
    QStringLiteral("Gift Redeem"),     QStringLiteral("Gift Reload"),
    QStringLiteral("Receipt Display"),
};

TMainForm::Options WithDefaults(TMainForm::Options options) {
    if (options.dataDir.isEmpty())
        options.dataDir = options.exeDir;
    if (options.printerSetupFile.isEmpty())
        options.printerSetupFile = QString::fromLatin1(kPrinterSetupFile);
    return options;
}

}  // namespace

TMainForm::TMainForm(UiPort &ui, Options options, QObject *parent)
    : QObject(parent), ui_(ui), options_(WithDefaults(std::move(options))), log_(options_.dataDir) {
    RadioGroup1Items = kTransactionItems;
    Timer1.setInterval(400);
    Timer2.setInterval(90000);
    Timer1.setSingleShot(false);
    timer1Handler_ = [this] { Timer1Timer(); };
    connect(&Timer1, &QTimer::timeout, this, [this] {
        if (timer1Handler_)
            timer1Handler_();
    });
    // The batch close waits for a running request, so it must not hold up the event loop.
    connect(&Timer2, &QTimer::timeout, this, [this] {
        Timer2.stop();
        if (batchThread_.joinable())
            batchThread_.join();
        batchThread_ = std::thread([this] { Timer2Timer(); });
    });

    HttpListener::Limits limits;
    limits.maxBody = kMaxRequestBody;
    listener_ = std::make_unique<HttpListener>(
        [this](const RequestParameters &p) { return IdHTTPServer1CommandGet(p); },
        [](int status, const QString &text) { return RefusalDocument(status, text); },
        // The activity log locks on its own; the listener's lines carry no activity list.
        [this](const QString &text) { log_.WriteLog(text, {}); }, limits);
}

TMainForm::~TMainForm() {
    listener_->Deactivate();
    StopDQReader();
    if (batchThread_.joinable())
        batchThread_.join();
}

// ---------------------------------------------------------------------------------------
// Life events

void TMainForm::FormCreate() {
    FirstShow = true;
    // The window's printer setup component, as its definition configures it. A machine
    // without a default printer must still start; the overlay then waits for its setup.
    CreatePrinterSetupStore();
    try {
        PrinterSetupStore1->Loaded();
    } catch (const std::exception &e) {
        WriteLog(QStringLiteral("Printer setup: %1").arg(QString::fromUtf8(e.what())));
    }
    GiftCardNumber.clear();
    LastApprovedAnswer.clear();
    ReceiptDisplayLines.clear();
    ClearReceiptLines(ReceiptInfo);
}

void TMainForm::FormShow() {
    std::lock_guard lock(RequestLock);
    TestStatus("FormShow");
    EnsureDir(MapPath(QString::fromLatin1(kTempDir)));
    if (!FirstShow)
        return;
    FirstShow = false;

    // 2. Settings.
    Settings = std::make_unique<SettingsStore>(options_.dataDir + QLatin1String(kSettingsFileName));
    SettingsAvailable = Settings->Open();
    if (!SettingsAvailable) {
        ui_.MessageBox(QString::fromLatin1(kSettingsUnavailable));
        WriteLog(QString::fromLatin1(kSettingsUnavailable));
    }
    if (SettingsAvailable) {
        const SettingsStore::Tightening t = Settings->TightenPermissions();
        if (t.done)
            WriteLog(QStringLiteral("The settings file %1 could be read by other accounts; it "
                                    "is now readable by its owner only")
                         .arg(Settings->FilePath()));
        else if (t.error)
            WriteLog(QStringLiteral("The settings file %1 can be read by other accounts and "
                                    "its permissions cannot be changed: %2")
                         .arg(Settings->FilePath(), QString::fromLocal8Bit(strerror(t.error))));
    }

    // 3. Read them, in the order the program always has.
    SettingsStore *s = Settings.get();
    if (SettingsAvailable) {
        HttpPortKey = UserName() + QStringLiteral("Port");
        HttpPort = int(s->ReadInteger("Connect", HttpPortKey, 80));
        if (HttpPort == 0) {
            HttpPort = 80;
            s->WriteInteger("Connect", HttpPortKey, 80);
        }
        EditURL = s->ReadString("PadBridge", "URL", QStringLiteral("127.0.0.1"));
        EditPort = s->ReadString("PadBridge", "Port", QStringLiteral("3858"));
        EditTermID = s->ReadString("PadBridge", "TermID", QString());
        Ratio = int(s->ReadInteger("Size", "Ratio", 30));
        OutputDir = s->ReadString("PadBridge", "OutputDir", QString::fromLatin1(kDefaultOutputDir));
        // Said once, for whoever wonders why the setting and the paths in replies differ.
        if (!OutputDir.endsWith('\\') && !OutputDir.endsWith('/'))
            WriteLog(QStringLiteral("OutputDir \"%1\" does not end with a folder separator: it "
                                    "is taken as the folder %2")
                         .arg(OutputDir, MappedOutputDir()));
        TestMode = s->ReadBool("PadBridge", "TestMode", false);
        // 0 turns the limit off; a day of a busy lane logs some 60 MB.
        log_.SetDailyLimit(
            std::clamp<int64_t>(s->ReadInteger("Log", "MaxDailyMB", 200), 0, 1 << 20) << 20);
        Host = s->ReadString("Transfer", "Host", QString());
        Edit1 = s->ReadString("Transfer", "User", QStringLiteral("KESTRELO"));
        Printer = s->ReadString("Transfer", "Printer", QStringLiteral("*ALL"));
        Edit2 = DecodePassword(s->ReadString("Transfer", "PWD", QString()));
        DataLib = s->ReadString("Transfer", "DataLib", QStringLiteral("ZIRUVUZ"));
        if (s->ReadBool("Transfer", "IgnoreReceipt", false) && RadioGroup1Items.size() > 8)
            RadioGroup1Items.removeAt(8);
        RestartCount = int(s->ReadInteger("Transfer", "RestartCount", 10));
        if (RestartCount == 10)
            s->WriteInteger("Transfer", "RestartCount", 10);
    }

    // The journal before anything can reach the pin pad: it says which payments are in doubt
    // and holds the last approved answer, which a void needs.
    OpenJournal();

    // 4. Counters and the print sizing list.
    RequestCount = 0;
    ComboBox1Items.clear();
    for (int p = 20; p <= 100; ++p)
        ComboBox1Items << QString::number(p) + '%';
    ComboBox1Index = (Ratio >= 20 && Ratio <= 100) ? Ratio - 20 : -1;

    // 5. Console controls follow the test mode.
    Button1Visible = TestMode;
    RadioGroup1Enabled = TestMode;
    EditAmtEnabled = TestMode;
    EditSigIdEnabled = TestMode;
    EditCardNbrVisible = TestMode;
    EditCardNbrMasked = !TestMode;
    EditExpireVisible = TestMode;
    Label4Visible = EditCardNbrVisible;
    Label5Visible = EditExpireVisible;
    NotifyFields();

    // 6. Intake mode. An error here ends the start-up sequence and reaches the operator.
    try {
        const QString queue =
            SettingsAvailable ? s->ReadString("Transfer", "DataQueue", {}) : QString();
        TransMode = SettingsAvailable ? int(s->ReadInteger("Transfer", "TransMode", 0)) : 0;
        if (TransMode != 0) {
            serverlogin(QStringLiteral("DTAQ(") + queue);
        } else {
            try {
                StartListener();
            } catch (const std::exception &e) {
                IntakeFailure = QString::fromUtf8(e.what());
                throw;
            }
            serverlogin(LocalIPAddress());
        }

        // 7, 8. Clean invoice, old working files gone.
        ClrvInvDta();
        const QDateTime now = Clock::Now();
        const QString temp = MapPath(QString::fromLatin1(kTempDir));
        PurgeOldFiles(temp + "*.oly", 10, now);
        PurgeOldFiles(temp + "*.jpg", 10, now);
        PurgeOldFiles(temp + "*.prn", 10, now);
        PurgeOldFiles(MappedOutputDir() + "*.bmp", 10, now);
        PurgeOldFiles(options_.dataDir + "*.log", 15, now);

        // 9. First contact with the payment server.
        StatusCheck();

        // 10. Data-queue intake replaces the listener.
        if (TransMode != 0) {
            Host = s->ReadString("Transfer", "Host", QString());
            DataLib = s->ReadString("Transfer", "DataLib", QStringLiteral("ZIRUVUZ"));
            const QString dataQueue = s->ReadString("Transfer", "DataQueue", {});
            listener_->Deactivate();
            try {
                StartDataQueueIntake(dataQueue);
            } catch (const std::exception &e) {
                IntakeFailure = QStringLiteral("The data queues cannot be opened: %1")
                                    .arg(QString::fromUtf8(e.what()));
                throw;
            }
        }

        // 11. Batch close.
        if (SettingsAvailable && s->ReadBool("Transfer", "CloseBatch", false)) {
            BatchCloseQuestion();
            SetCloseTimer();
        } else {
            OnFormThread([this] { Timer2.stop(); });
        }

        // 12. Hide after start-up when asked to.
        if (SettingsAvailable && s->ReadBool("Transfer", "Minimize", false)) {
            OnFormThread([this] {
                timer1Handler_ = [this] { Timer1Timer(); };
                Timer1.start(400);
            });
        }
    } catch (const std::exception &e) {
        ui_.MessageBox(QString::fromUtf8(e.what()));
    }
    NotifyFields();
}

void TMainForm::FormClose() {
    // Stop taking new requests first; the one being carried out still gets its reply.
    listener_->Deactivate();
    StopDQReader();
    Timer2.stop();
    if (batchThread_.joinable())
        batchThread_.join();
    std::lock_guard lock(RequestLock);
    if (closed_)
        return;
    closed_ = true;
    LogJournalCost();
    LastApprovedAnswer.clear();
    ReceiptDisplayLines.clear();
    if (SettingsAvailable) {
        try {
            Settings->WriteStrings({{"PadBridge", "URL", EditURL},
                                    {"PadBridge", "Port", EditPort},
                                    {"PadBridge", "TermID", EditTermID},
                                    {"Size", "Ratio", QString::number(Ratio)}});
        } catch (const std::exception &e) {
            ui_.MessageBox(QString::fromUtf8(e.what()));
        }
    }
    Timer1.stop();
    Timer2.stop();
}

void TMainForm::Timer1Timer() {
    Timer1.stop();
    HideToTray();
}

void TMainForm::Timer1Timer_Restart() {
    Timer1.stop();
    if (closed_)
        return;
    listener_->Deactivate();
    QThread::msleep(30);
    try {
        listener_->Activate();
    } catch (const std::exception &e) {
        ui_.MessageBox(QString::fromUtf8(e.what()));
        WriteLog(QString::fromUtf8(e.what()));
    }
}

void TMainForm::HideToTray() {
    ui_.HideToTray();
}

void TMainForm::RestoreFromTray() {
    ui_.RestoreFromTray();
}

void TMainForm::ComboBox1Change() {
    Ratio = ReadPrintSizing();
}

int TMainForm::ReadPrintSizing() const {
    // No item selected reads as 0: the overlay then carries no image, and 0 is what goes
    // back to the settings.
    if (ComboBox1Index < 0 || ComboBox1Index >= ComboBox1Items.size())
        return 0;
    QString text = ComboBox1Items[ComboBox1Index];
    const qsizetype percent = text.indexOf('%');
    if (percent >= 0)
        text.remove(percent, 1);
    return text.toInt();
}

// ---------------------------------------------------------------------------------------
// Request intake

void TMainForm::StartListener() {
    if (SettingsAvailable) {
        // A host on a slow line may need longer; nobody needs minutes for a header.
        HttpListener::Limits limits = listener_->GetLimits();
        limits.headerSeconds =
            int(std::clamp<int64_t>(Settings->ReadInteger("PadBridge", "HeaderTimeout", 10), 1, 300));
        limits.bodySeconds =
            int(std::clamp<int64_t>(Settings->ReadInteger("PadBridge", "BodyTimeout", 30), 1, 3600));
        listener_->SetLimits(limits);
    }
    ApplyIntakeSecurity();
    listener_->SetBinding(options_.bindAddress, HttpPort);
    if (HttpPort != 80 && SettingsAvailable) {
        listener_->SetBinding(options_.bindAddress,
                              int(Settings->ReadInteger("Connect", HttpPortKey, HttpPort)));
    }
    try {
        listener_->Activate();
    } catch (const std::exception &) {
        listener_->Activate();  // a second failure reaches the operator
    }
}

void TMainForm::ApplyIntakeSecurity() {
    // Without a settings file nobody named the host: only this machine gets in.
    SettingsStore *s = SettingsAvailable ? Settings.get() : nullptr;
    const auto read = [s](const char *section, const char *key) {
        return s ? s->ReadString(section, key, QString()).trimmed() : QString();
    };
    const IntakeAllowList allow = BuildIntakeAllowList(
        read("Connect", "AllowFrom"), read("Transfer", "Host"), ResolveHostName);
    for (const QString &note : allow.notes)
        WriteLog(note);
    WriteLog(QStringLiteral("HTTP requests are taken from %1")
                 .arg(allow.list.AllowsEveryone() ? QStringLiteral("every peer ([Connect] "
                                                                   "AllowFrom=*)")
                                                  : allow.list.Describe().join(QStringLiteral(", "))));
    listener_->SetAllowList(std::make_shared<const PeerAllowList>(allow.list));

    // Relative to the folder of the settings file naming them.
    const auto file = [&](const char *key) {
        const QString path = read("Connect", key);
        return path.isEmpty() || QDir::isAbsolutePath(path) ? path : options_.dataDir + path;
    };
    listener_->SetTls({file("TlsCertificate"), file("TlsKey"), file("TlsClientCA")});
}

QString TMainForm::RequestFilePath() const {
    return MapPath(QString::fromLatin1(kRequestFile));
}

HttpReply TMainForm::IdHTTPServer1CommandGet(const RequestParameters &params) {
    std::lock_guard lock(RequestLock);
    if (closed_)
        return RefusalReply(503, QStringLiteral("PadBridge is closing"));
    TestStatus("IdHTTPServer1CommandGet");

    // 1, 2. Fresh invoice and no selection, so the request's own selection runs.
    ClrvInvDta();
    EditAmtEnabled = false;
    SetRadioGroup1Index(-1);

    // Past the day's log limit a request is one summary line: nothing of it, nor of what
    // carrying it out logs, reaches the log.
    const ActivityLog::RequestLogging logging = log_.RequestMode();

    // 3, 4. The request file holds exactly this request: the decoded form entries side by
    // side, or the text as sent. The log gets it as one line.
    const bool form = params.formEncoded && !params.entries.empty();
    QByteArray content;
    QByteArray logged;
    if (form) {
        qsizetype size = 0;
        for (const QByteArray &entry : params.entries)
            size += entry.size() + 1;
        content.reserve(size);
        logged.reserve(size);
        for (const QByteArray &entry : params.entries) {
            content += entry;
            if (!logged.isEmpty())
                logged += '&';
            logged += entry;
        }
    } else {
        content = params.raw;
    }
    const QString file = RequestFilePath();
    EnsureDir(MapPath(QString::fromLatin1(kTempDir)));
    WriteRequestFile(file, content);
    if (logging == ActivityLog::RequestLogging::Full)
        WriteLog(LoggableRequest(QString::fromUtf8(form ? logged : content)));

    // 5 - 9.
    EditCardNbr.clear();
    EditExpire.clear();
    QString reply;
    {
        const ActivityLog::QuietScope quiet(logging != ActivityLog::RequestLogging::Full);
        reply = ProcessRequest(file);
    }
    if (reply.isEmpty())
        reply = QStringLiteral("No Data");
    HttpReply result;
    result.body = reply.toUtf8();
    if (reply == QLatin1String("No Data"))
        result.contentType = "text/plain; charset=utf-8";
    if (logging == ActivityLog::RequestLogging::Full)
        WriteLog(LoggableReply(reply));
    else if (logging == ActivityLog::RequestLogging::Summary)
        WriteLog(RequestSummary("HTTP request from " + QString::fromStdString(params.peer),
                                content.size(), reply,
                                QStringLiteral("reply 200, %1 bytes").arg(result.body.size())));

    // 10. Restart bookkeeping.
    if (RadioGroup1Items.size() > 8)
        ++RequestCount;
    if (RequestCount >= RestartCount && RadioGroup1Index() == 8) {
        RequestCount = 0;
        ArmListenerRestart();
    }
    NotifyFields();
    return result;
}

void TMainForm::WriteRequestFile(const QString &file, const QByteArray &content) {
    // Gift card numbers travel in clear in requests: the file is the account's alone, and a
    // link planted at its name is removed, never written through.
    OverwritePrivateFile(file, content);
}

void TMainForm::ArmListenerRestart() {
    QMetaObject::invokeMethod(
        this,
        [this] {
            timer1Handler_ = [this] { Timer1Timer_Restart(); };
            Timer1.start(5);
        },
        Qt::QueuedConnection);
}

HttpReply TMainForm::RefusalDocument(int status, const QString &description) {
    // Built from a cleared invoice: a refused request must not wait for the request lock.
    TInvoiceData cleared;
    cleared.Clear();
    HttpReply r;
    r.status = status;
    const QString activity = QStringLiteral("XMLRequest");
    r.body = (BuildResponseHeader(QLatin1String(kService), activity, QLatin1String(kSourceSystem),
                                  {}, {}, {}, cleared, Clock::Now()) +
              BuildSoapFault(QStringLiteral("RequestValidation"), description) +
              BuildResponseClosing(activity))
                 .toUtf8();
    return r;
}

HttpReply TMainForm::RefusalReply(int status, const QString &description) {
    HttpReply r = RefusalDocument(status, description);
    try {
        log_.WriteLog(QStringLiteral("Request refused (HTTP %1): %2").arg(status).arg(description),
                      {});
    } catch (const std::exception &) {
        // the refusal itself must still reach the client
    }
    return r;
}

// ---------------------------------------------------------------------------------------
// Window fields with change handlers

void TMainForm::SetRadioGroup1Index(int index) {
    if (index < -1 || index >= int(RadioGroup1Items.size()))
        index = -1;
    if (index == radioGroup1Index_)
        return;
    radioGroup1Index_ = index;
    RadioGroup1Click();
}

void TMainForm::SetEditAmt(const QString &text) {
    QString shaped;
    if (!ShapeAmount(text, shaped))
        throw std::runtime_error("Invalid amount \"" + text.toStdString() + "\"");
    editAmt_ = shaped;
    EditAmtChange();
}

void TMainForm::EditAmtChange() {
    vInvDta.Amount.Store(editAmt_);
}

void TMainForm::SetEditSigId(const QString &text) {
    EditSigId = ShapeSignatureId(text);
}

QString TMainForm::SignatureId() const {
    return EditSigId.trimmed();
}

QString TMainForm::MappedOutputDir() const {
    // OutputDir names a folder with or without its separator: the pin pad software writes
    // into it, and the pick-up, the reply's paths and the purge all go through here. Empty, it
    // would be the root folder, whose bitmaps the start-up would purge.
    QString dir = MapPath(OutputDir.trimmed().isEmpty() ? QString::fromLatin1(kDefaultOutputDir)
                                                        : OutputDir);
    if (!dir.endsWith('/'))
        dir += '/';
    return dir;
}

void TMainForm::ClrvInvDta() {
    TestStatus("ClrvInvDta");
    vInvDta.Clear();
    SetEditAmt(vInvDta.Amount.Read());
}

// ---------------------------------------------------------------------------------------
// Console

void TMainForm::RadioGroup1Click() {
    const int index = radioGroup1Index_;
    const bool cardItem = index == 0 || index == 1 || index == 2 || index >= 4;
    EditCardNbrVisible = TestMode && cardItem;
    EditExpireVisible = EditCardNbrVisible;
    if (index == 1 || index == 2 || index >= 4) {
        EditCardNbr.clear();
        EditExpire.clear();
    }
    if (TestMode && ReceiptInfo.LineCount == 0 && index == 8) {
        ClearReceiptLines(ReceiptInfo);
        ReceiptInfo.Title = QStringLiteral("Test Mode Receipt Display");
        ReceiptInfo.Status = QStringLiteral("Status = Testing");
        ReceiptInfo.Clear = true;
        for (int i = 1; i <= 9; ++i) {
            ++ReceiptInfo.LineCount;
            if (i <= 3)
                AddReceiptLine(ReceiptInfo.Lines, i,
                               QStringLiteral("this is my total line ") + QString::number(i),
                               QChar('0' + i));
            else
                AddReceiptLine(ReceiptInfo.Lines, i,
                               QStringLiteral("this is my line ") + QString::number(i), '0');
        }
    }
    Label4Visible = EditCardNbrVisible;
    Label5Visible = EditExpireVisible;
    Image1Visible = false;
    ListBox1Visible = true;
    ui_.SignatureHidden();
    NotifyFields();
    if (index > 0)
        Button1Click();
}


// ---------------------------------------------------------------------------------------
// Helpers

void TMainForm::WriteLog(const QString &text) {
    log_.WriteLog(text, ListBox1);
}

QString TMainForm::RequestSummary(const QString &from, qsizetype requestBytes, const QString &reply,
                                  const QString &outcome) const {
    static const std::map<char16_t, const char *> kinds = {
        {u'S', "SignatureRequest"},        {u'C', "BankCardRequest"},
        {u'M', "BankCardRequest Manual"},  {u'V', "BankCardRequest VOID"},
        {u'G', "GiftCardRequest"},         {u'A', "GiftCardRequest Activate"},
        {u'B', "GiftCardRequest Balance"}, {u'R', "GiftCardRequest Redeem"},
        {u'D', "ReceiptDisplay"}};
    const auto kind = LastRequestKind ? kinds.find(LastRequestKind->unicode()) : kinds.end();
    QString text = QStringLiteral("%1, %2 bytes, %3: %4")
                       .arg(from)
                       .arg(requestBytes)
                       .arg(kind != kinds.end() ? QString::fromLatin1(kind->second)
                                                : QStringLiteral("no known request"),
                            outcome);
    static const QLatin1String open("<KST:errorType>");
    const qsizetype at = reply.indexOf(open);
    if (at >= 0) {
        const qsizetype end = reply.indexOf(u'<', at + open.size());
        text += QStringLiteral(", fault ") + reply.mid(at + open.size(), end - at - open.size());
    }
    return text;
}

void TMainForm::TestStatus(const char *operation) {
    if (!TestMode)
        return;
    StatusBar1 = QString::fromLatin1(operation);
    ui_.StatusText(StatusBar1);
}

void TMainForm::NotifyList() {
    // The list follows the answer line by line, before the answer is read and its card line
    // masked: a window never shows a card number in clear, not even for that moment.
    // Lines already masked are not scanned again: the list grows a line at a time while an
    // answer comes in, and masking it all for each line cost more than the exchange.
    QStringList shown;
    shown.reserve(ListBox1.size());
    for (qsizetype i = 0; i < ListBox1.size(); ++i) {
        const QString &line = ListBox1[i];
        if (i < maskedList_.size() && maskedList_[i].first == line) {
            shown << maskedList_[i].second;
        } else {
            maskedList_.resize(i);
            maskedList_.push_back({line, MaskCardNumbers(line)});
            shown << maskedList_.back().second;
        }
    }
    maskedList_.resize(ListBox1.size());
    ui_.ActivityListChanged(shown);
}

TFormFields TMainForm::Fields() const {
    TFormFields f;
    f.EditSigId = EditSigId;
    f.EditAmt = editAmt_;
    f.EditTermID = EditTermID;
    f.EditURL = EditURL;
    f.EditPort = EditPort;
    f.EditCardNbr = EditCardNbr;
    f.EditExpire = EditExpire;
    f.ComboBox1Items = ComboBox1Items;
    f.ComboBox1Index = ComboBox1Index;
    f.RadioGroup1Items = RadioGroup1Items;
    f.RadioGroup1Index = radioGroup1Index_;
    f.TestMode = TestMode;
    f.Button1Visible = Button1Visible;
    f.Button1Enabled = Button1Enabled;
    f.RadioGroup1Enabled = RadioGroup1Enabled;
    f.EditAmtEnabled = EditAmtEnabled;
    f.EditSigIdEnabled = EditSigIdEnabled;
    f.EditCardNbrVisible = EditCardNbrVisible;
    f.EditCardNbrMasked = EditCardNbrMasked;
    f.EditExpireVisible = EditExpireVisible;
    f.Label4Visible = Label4Visible;
    f.Label5Visible = Label5Visible;
    return f;
}

void TMainForm::NotifyFields() {
    ui_.FieldsChanged(Fields());
}

void TMainForm::OnFormThread(std::function<void()> fn) {
    if (QThread::currentThread() == thread())
        fn();
    else
        QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

QString TMainForm::FileToBase64(const QString &path) {
    const QString text = FileBase64(path);
    ListBox1 << text;
    ListBox1Visible = true;
    Image1Visible = false;
    ui_.SignatureHidden();
    return text;
}

void TMainForm::ShowXmlInList(const QString &text) {
    ListBox1 << SplitXmlForList(text);
    NotifyList();
}

}  // namespace kestrelon
