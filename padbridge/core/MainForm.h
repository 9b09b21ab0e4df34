#pragma once

#include "config/Settings.h"
#include "padbridge/core/ActivityLog.h"
#include "padbridge/core/FairMutex.h"
#include "padbridge/core/HttpListener.h"
#include "padbridge/core/InvoiceData.h"
#include "padbridge/core/PaymentJournal.h"
#include "padbridge/core/ReceiptInfo.h"
#include "padbridge/core/Records.h"
#include "padbridge/core/UiPort.h"

#include <QObject>
#include <QImage>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace pugi {
class xml_node;
}

namespace kestrelon::hostlink {
class AS400System;
class DataQueue;
struct HostOptions;
}  // namespace kestrelon::hostlink

namespace kestrelon {

class TPrinterCanvas;
class TPrinterSetupStore;

inline constexpr const char *kProgramTitle = "Kestrelon Tender Retail Server";
inline constexpr const char *kWindowCaption = "Kestrelon Pin Pad Server";
inline constexpr const char *kSettingsFileName = "QLMARK.INI";
inline constexpr const char *kSettingsUnavailable =
    "Unable to create or access the QLMARK.INI file";
inline constexpr const char *kRequestFile = "C:\\TEMP\\Tender.xml";
inline constexpr const char *kTempDir = "C:\\TEMP\\";
// The overlay printer's setup file: in the data folder when $KESTRELON_DATA names one, else in
// the working folder of the process.
inline constexpr const char *kPrinterSetupFile = "PrinterSetup.cfg";
// Shown in place of a signature that is not there; delivered beside the program.
inline constexpr const char *kPlaceholderImage = "NOSIG.BMP";
inline constexpr const char *kDefaultOutputDir = "C:\\MerchantConnectMulti\\OUT\\";
inline constexpr int kMaxRequestBody = 1 << 20;
inline constexpr const char *kServerNotStarted = "Tender Retail server needs to be started";
inline constexpr const char *kTenderTags =
    ":DSP:CRN:MRC:TRM:RCP:TAT:EXP:CRT:SWP:SEQ:DAT:TIM:INV:SEQ:AUT:NBA:PBA:";

struct ExchangeSettings {
    int connectTimeoutMs = 10000;
    int answerTimeoutMs = 300000;
};

// The values one request leaves behind that are not window state.
struct TParsedRequest {
    std::optional<QChar> Kind;
    QString RequestLibrary;
    QString TerminalID;
    QString ReturnDataName;
};

// Milliseconds from `now` to the next `at` (today, or tomorrow once it has passed).
qint64 CloseTimerInterval(const QDateTime &now, const QTime &at);

// PadBridge's state object: the main window's named controls as plain fields, its other
// fields, and its operations. A window, when there is one, only renders this state.
//
// All work on the shared state (a request, a console run, the batch close, start-up and
// close) runs under RequestLock, so requests are carried out one at a time.
class TMainForm : public QObject {
    Q_OBJECT

public:
    struct Options {
        QString exeDir;                   // folder of the program's own files (NOSIG.BMP)
        // Folder of what PadBridge writes: the settings file, the daily logs and the payment
        // journal. Empty: exeDir.
        QString dataDir;
        // The overlay printer's setup file. Empty: kPrinterSetupFile in the working folder.
        QString printerSetupFile;
        QString bindAddress = "0.0.0.0";  // where the HTTP listener binds
    };

    TMainForm(UiPort &ui, Options options, QObject *parent = nullptr);
    ~TMainForm() override;

    // ---- controls -------------------------------------------------------------------
    QString EditSigId = QStringLiteral("A000001 ");
    QStringList ComboBox1Items;
    int ComboBox1Index = -1;
    QString EditTermID;
    QString EditURL = QStringLiteral("127.0.0.1");
    QString EditPort = QStringLiteral("3858");
    QStringList ListBox1;
    QStringList RadioGroup1Items;
    QString EditCardNbr;
    QString EditExpire;
    QString StatusBar1;
    QString Edit1 = QStringLiteral("iSeries UserID");
    QString Edit2 = QStringLiteral("iSeries Password");
    QTimer Timer1;
    QTimer Timer2;

    bool Button1Visible = false;
    bool Button1Enabled = true;
    bool RadioGroup1Enabled = false;
    bool EditAmtEnabled = false;
    bool EditSigIdEnabled = false;
    bool EditCardNbrVisible = false;
    bool EditCardNbrMasked = true;
    bool EditExpireVisible = false;
    bool Label4Visible = false;
    bool Label5Visible = false;
    bool Image1Visible = false;
    bool ListBox1Visible = true;

    int RadioGroup1Index() const { return radioGroup1Index_; }
    // A different index runs RadioGroup1Click at once, as a selection change does.
    void SetRadioGroup1Index(int index);

    const QString &EditAmt() const { return editAmt_; }
    // Every change of the text runs EditAmtChange. Throws for a text that is no amount.
    void SetEditAmt(const QString &text);

    void SetEditSigId(const QString &text);

    // ---- other fields ---------------------------------------------------------------
    int RestartCount = 10;
    int RequestCount = 0;
    QString TenderTagList;
    QString GiftCardNumber;
    QString Host;
    QString DataLib = QStringLiteral("ZIRUVUZ");
    QString Printer = QStringLiteral("*ALL");
    QString OutputDir = QString::fromLatin1(kDefaultOutputDir);
    int Ratio = 30;
    bool FirstShow = true;
    QString QueueMessage;
    TReceiptInfo ReceiptInfo;
    QString ReportedAddress;  // what the host was last told to use to reach us
    bool PortEdited = false;
    QString JpegCopyPath;  // working files of the last signature retrieval
    QString ReceiptFilePath;
    QString OverlayFilePath;
    QImage SignatureBitmap;  // 24 bits per pixel once loaded; what the pages are drawn from

    // ---- process-wide state ---------------------------------------------------------
    std::unique_ptr<SettingsStore> Settings;
    bool SettingsAvailable = false;
    bool TestMode = false;
    int HttpPort = 80;
    QString HttpPortKey;
    TInvoiceData vInvDta;
    QStringList ReceiptDisplayLines;
    QStringList LastApprovedAnswer;
    // The payment journal beside the settings file; null when it could not be opened.
    std::unique_ptr<PaymentJournal> Journal;
    // Seconds within which an approved payment sent again is answered from the journal.
    int ReplayWindow = 300;
    int TransMode = 0;

    FairRecursiveMutex RequestLock;

    // ---- life events ----------------------------------------------------------------
    void FormCreate();
    void FormShow();
    void FormClose();
    bool Closed() const { return closed_; }

    void Timer1Timer();
    void Timer1Timer_Restart();
    void HideToTray();
    void RestoreFromTray();
    void ComboBox1Change();
    int ReadPrintSizing() const;

    // ---- request intake -------------------------------------------------------------
    // One HTTP request, steps 1 to 10, under the request lock.
    HttpReply IdHTTPServer1CommandGet(const RequestParameters &params);
    // The answer for a request the listener refuses before it reaches the state object.
    // The SOAP fault sent with a refused request; RefusalReply also logs it.
    static HttpReply RefusalDocument(int status, const QString &description);
    HttpReply RefusalReply(int status, const QString &description);
    void StartListener();
    // Who may connect and whether the listener speaks HTTPS, from [Connect] and [Transfer]
    // Host; the names in the list are resolved again each time.
    void ApplyIntakeSecurity();
    HttpListener &IdHTTPServer1() { return *listener_; }

    // ---- parsing, dispatch and replies ----------------------------------------------
    QString ProcessRequest(const QString &fileName);
    void WalkRequestNodes(const pugi::xml_node &first, TParsedRequest &parsed, int depth = 0);
    QString FileToBase64(const QString &path);
    void ShowXmlInList(const QString &text);
    void ClrvInvDta();
    void EditAmtChange();

    // ---- console and payment-server operations --------------------------------------
    void RadioGroup1Click();
    void Button1Click();
    void VoidTransaction(const TInvoiceData &invoice, const QString &requestLibrary,
                         QString &reply);
    void EditPortChange();
    void EditPortEnter();
    void EditPortExit();
    void StatusCheck();

    // ---- host link ------------------------------------------------------------------
    // Registers this server with the host over FTP (RCMD CFGSIGDTA).
    void serverlogin(const QString &address);
    QString LocalIPAddress() const;
    // Deletes and creates the request and reply queues. Throws.
    void OpenDataQueues(const QString &system, const QString &library, const QString &queue);
    // Opens the queues and starts the reader; when the queues cannot be opened the error
    // is thrown and the reader keeps trying.
    void StartDataQueueIntake(const QString &queue);
    // Starts the reader, which reads request entries and carries them out one by one until
    // a "QUIT" entry.
    void CreateDQThread();
    // One request entry: carried out, its reply written to the reply queue. Throws.
    void HandleThreadCompletion(const QString &entry);
    // Writes "QUIT" for the reader and waits for it to end.
    void StopDQReader();
    bool DQReaderRunning();
    // The setup dialog and what follows from it.
    void SeClick();

    // ---- update check --------------------------------------------------------------------
    // Help > Check for updates: the published version against ours; on Yes SwUpdate takes
    // over and PadBridge closes (CloseRequested).
    void Checkforupdates1Click();
    hostlink::HostOptions HostLinkOptions() const;
    int FtpPort() const;
    void BatchCloseQuestion();
    void SetCloseTimer();
    void Timer2Timer();

    // ---- payments in doubt ----------------------------------------------------------
    // The caller holds RequestLock: while a request runs, its own entry is in doubt until
    // the answer comes, and the operator must never be offered it.
    std::vector<JournalEntry> PaymentsInDoubt();
    // The operator's word, "approved" or "declined", on the payment of `key` after checking
    // the pin pad or the batch report; a resend of it is then a new payment. False when no
    // entry of that key was in doubt. Logged; the UI is told the new list.
    bool ResolvePayment(const QString &key, const QString &outcome);
    void NotifyPaymentsInDoubt();

    // ---- payment server -------------------------------------------------------------
    // One exchange; the answer lines replace the activity list. A refused connection
    // raises kServerNotStarted; any other failure is logged and shown, and the lines
    // received so far stay.
    void sendrequest(const QByteArray &record);
    void BasicResponse(QString &text);
    // The record builders with this terminal's ID and settings; each shows its name in test
    // mode, and the swipe and signature prompts tell the operator what the pin pad wants.
    QByteArray SetExtendedRequest(const QString &invoiceRef, Amount4 amount,
                                  const QString &cardNumber, const QString &expiry);
    QByteArray SetSwipeRequest(const QString &code, const QString &first, const QString &second);
    QByteArray SetSignrequest();
    QByteArray SetGiftRequest(const QString &code, Amount4 amount);
    QByteArray SetStatusrequest();
    QByteArray SetCloseBatchrequest();
    QByteArray SetReceiptDspRequest(TReceiptInfo info);
    // The signature pipeline; errors reach the caller.
    void MultiSignature();
    void SignatureCap(const QString &bitmapPath, const QString &signatureId);
    void LoadSignatureBMP(const QString &bitmapPath, const QString &signatureId);
    void BmpFooterTimeStamp(int x, int y);
    bool ConvertBmpToJpeg(const QString &bitmapPath, const QString &jpegPath);
    // The printer-ready pages of the signature.
    bool RenderOverlayPage();
    void RecptPrintClick(const QImage &bitmap);
    static void DrawBitmapStretched(TPrinterCanvas &canvas, const QRect &rect,
                                    const QImage &bitmap);
    void PrinterSetup1Click();
    std::unique_ptr<TPrinterSetupStore> PrinterSetupStore1;
    // The amount of a run, from vInvDta.
    Amount4 RunAmount() const;
    ExchangeSettings ReadExchangeSettings() const;

    // ---- helpers --------------------------------------------------------------------
    void WriteLog(const QString &text);
    ActivityLog &Log() { return log_; }
    UiPort &Ui() { return ui_; }
    void TestStatus(const char *operation);
    // The fields a window shows, copied; the caller holds RequestLock.
    TFormFields Fields() const;
    // Hands the window a fresh copy of its fields; the caller holds RequestLock.
    void NotifyFields();
    QString RequestFilePath() const;
    QString SignatureId() const;  // EditSigId trimmed
    QString MappedOutputDir() const;

    // Why start-up could not bring up the intake (the listener would not bind, the data
    // queues would not open); empty when it did. A program without an operator ends on it.
    QString IntakeFailure;
    // The kind of the last request carried out, for the log's summary of it.
    std::optional<QChar> LastRequestKind;

signals:
    // The program is to end (the update check handed over to SwUpdate).
    void CloseRequested();

private:
    QString AnswerFragment();
    void CreatePrinterSetupStore();
    void ArmListenerRestart();
    QByteArray ReceiptDisplaySequence();
    bool SettingBool(const char *section, const char *key, bool def) const;
    void NotifyList();
    // Timers belong to the thread of this object; start-up and setup may run elsewhere.
    void OnFormThread(std::function<void()> fn);

    void AddFtpLine(const QString &line);
    void ReadRequestQueue();
    bool PauseReader(int &pauseMs);
    void ReportIntakeError(const QString &message);
    // The journal's side of a request and of an exchange.
    void OpenJournal();
    // How many entries the journal wrote and how long their records waited for the disk.
    void LogJournalCost();
    QString PaymentKeyFor(QChar kind, const QString &terminal);
    int64_t JournalSent(const QString &function, Amount4 amount, const QString &card);
    void JournalAfterExchange(int64_t entry);
    // Within a host's request the outcome waits for the reply (FinishJournal); otherwise it
    // is written at once.
    void RecordOutcome(int64_t entry, JournalOutcome outcome);
    void FinishJournal(const QString &reply);
    // Logs `logLine` (when there is one) and sends the record of journal entry `entry` (0:
    // none), once the entry is on disk, and records its outcome.
    void SendJournaled(const QByteArray &record, int64_t entry, const QString &logLine = {});
    QString OutcomeUnknownReply(const TParsedRequest &parsed, const QString &description);
    void WriteRequestFile(const QString &file, const QByteArray &content);
    // One line for a request past the log's daily limit: where it came from, its size and
    // kind, and what became of it.
    QString RequestSummary(const QString &from, qsizetype requestBytes, const QString &reply,
                           const QString &outcome) const;

    UiPort &ui_;
    Options options_;
    // The data-queue intake; dqMutex_ guards these fields, not the calls on the queues.
    std::mutex dqMutex_;
    std::condition_variable dqWake_;
    std::thread dqThread_;
    bool dqStop_ = false;
    bool dqDone_ = false;
    QString dqQueueName_;
    std::shared_ptr<hostlink::AS400System> dqSystem_;
    std::shared_ptr<hostlink::DataQueue> inputQueue_;
    std::shared_ptr<hostlink::DataQueue> outputQueue_;
    ActivityLog log_;
    std::unique_ptr<HttpListener> listener_;
    int radioGroup1Index_ = 0;
    QString editAmt_ = QStringLiteral("       .  ");
    std::function<void()> timer1Handler_;
    std::atomic<bool> closed_{false};
    bool exchanged_ = false;  // the payment server answered during this request
    QByteArray journalSecret_;
    QString requestKey_;                  // the money request being carried out, if any
    std::vector<int64_t> requestEntries_;  // its journal entries
    bool outcomeUnknown_ = false;          // one of them has an answer nobody knows
    // Outcomes of its exchanges, written with its reply in one go: until then a crash leaves
    // the entries in doubt, the safe side.
    std::vector<std::pair<int64_t, JournalOutcome>> pendingOutcomes_;
    bool inRequest_ = false;
    bool awaitJournal_ = false;  // the record about to leave waits for its entry's flush
    // The activity list's lines as the window was last given them: each line and its masked
    // copy.
    QList<std::pair<QString, QString>> maskedList_;
    QImage loadedImage_;      // the image LoadSignatureBMP is working on
    std::thread batchThread_;
};

}  // namespace kestrelon
