// The host side of PadBridge: registering with the host over FTP, the data-queue intake, and
// applying the setup.
#include "config/Password.h"
#include "config/Paths.h"
#include "config/Settings.h"
#include "config/TransferSecurity.h"
#include "hostlink/DataQueue.h"
#include "hostlink/Ftp.h"
#include "hostlink/HostText.h"
#include "padbridge/core/Clock.h"
#include "padbridge/core/Files.h"
#include "padbridge/core/MainForm.h"
#include "padbridge/core/PaymentJournal.h"
#include "padbridge/core/Replies.h"

#include <QFile>
#include <QHostAddress>
#include <QNetworkInterface>

#include <algorithm>
#include <stdexcept>

namespace kestrelon {

namespace {

constexpr int kRequestEntryLength = 8192;
constexpr int kReplyEntryLength = 64512;
// Entries are host text in the host connection's CCSID; no setting changes it, so it is not
// read from the settings file for every request.
const int kHostCcsid = hostlink::HostOptions().Ccsid;
constexpr const char *kQuit = "QUIT";
// While the host stays unreachable the reader tries again after a pause that grows to this.
constexpr int kFirstPauseMs = 1000;
constexpr int kLongestPauseMs = 30000;
// How long a closing program waits for its reader to take the "QUIT" entry before it cuts
// the reader's connection.
constexpr int kQuitWaitMs = 5000;

}  // namespace

QString TMainForm::LocalIPAddress() const {
    // The address the host should use: the first IPv4 address that is not a loopback one.
    for (const QHostAddress &a : QNetworkInterface::allAddresses()) {
        if (a.protocol() == QAbstractSocket::IPv4Protocol && !a.isLoopback())
            return a.toString();
    }
    return QStringLiteral("0.0.0.0");
}

hostlink::HostOptions TMainForm::HostLinkOptions() const {
    hostlink::HostOptions o;
    if (SettingsAvailable) {
        const int64_t port = Settings->ReadInteger("Transfer", "PortMapperPort", 449);
        if (port > 0 && port < 65536)
            o.PortMapperPort = uint16_t(port);
        const TransferSecurity security = ReadTransferSecurity(*Settings);
        o.Secure = security.Secure;
        o.CAFile = security.CAFile;
    }
    return o;
}

int TMainForm::FtpPort() const {
    const int64_t port = SettingsAvailable ? Settings->ReadInteger("Transfer", "FtpPort", 21) : 21;
    return port > 0 && port < 65536 ? int(port) : 21;
}

void TMainForm::AddFtpLine(const QString &line) {
    ListBox1 << line;
    log_.WriteLog(line, {});
    NotifyList();
}

void TMainForm::serverlogin(const QString &address) {
    TestStatus("serverlogin");
    TenderTagList = QString::fromLatin1(kTenderTags);
    ListBox1.clear();
    NotifyList();
    ReportedAddress = address;
    if (Host.isEmpty()) {
        if (!ui_.HasOperator()) {
            WriteLog(QStringLiteral("Not registered with the host: no host is set. Fill [Transfer] "
                                    "Host, User, PWD and DataLib in %1")
                         .arg(QString::fromLatin1(kSettingsFileName)));
            return;
        }
        SeClick();
        return;
    }

    hostlink::FtpOptions options;
    options.Host = Host;
    options.Port = FtpPort();
    options.User = Edit1;
    options.Password = Edit2;
    const TransferSecurity security =
        SettingsAvailable ? ReadTransferSecurity(*Settings) : TransferSecurity();
    options.Secure = security.Secure;
    options.CAFile = security.CAFile;
    hostlink::FtpSession ftp(options);
    ftp.Trace = [this](const QString &line) { AddFtpLine(line); };
    try {
        // Built before the log-on: a setting the host would not take stops it with nothing sent.
        const QString registration =
            hostlink::CfgSigDtaCommand(Edit1, Printer, address, HttpPort, EditTermID);
        ftp.Connect();
        ftp.ChangeDir(QStringLiteral("/QSYS.LIB/") + DataLib + QStringLiteral(".LIB"));
        try {
            ftp.Command(registration);
        } catch (const std::exception &) {
            // The host's answer to the registration is its own business.
        }
        ftp.Quit();
    } catch (const std::exception &e) {
        ftp.Quit();
        const QString message = QString::fromUtf8(e.what());
        WriteLog(message);
        ui_.MessageBox(message);
        if (message.contains(QLatin1String("rejected"))) {
            if (ui_.HasOperator())
                SeClick();
            else
                WriteLog(QStringLiteral("Not registered with the host: it refused the log-on of "
                                        "%1. Correct [Transfer] User and PWD in %2")
                             .arg(Edit1, QString::fromLatin1(kSettingsFileName)));
        }
    }
}

void TMainForm::OpenDataQueues(const QString &system, const QString &library,
                               const QString &queue) {
    {
        std::lock_guard lock(dqMutex_);
        inputQueue_.reset();
        outputQueue_.reset();
    }
    auto host = std::make_shared<hostlink::AS400System>(system, hostlink::SignOn{Edit1, Edit2},
                                                        HostLinkOptions());
    auto input = std::make_shared<hostlink::DataQueue>(host, queue, library);
    auto output =
        std::make_shared<hostlink::DataQueue>(host, hostlink::OutputQueueName(queue), library);
    struct PointerBack {
        UiPort &ui;
        ~PointerBack() { ui.Busy(false); }
    } pointerBack{ui_};
    // Whatever an earlier run left in the queues is gone; a queue that is not there yet
    // cannot be deleted, which is fine.
    try {
        input->Delete();
    } catch (const std::exception &) {
    }
    try {
        output->Delete();
    } catch (const std::exception &) {
    }
    input->Create(kRequestEntryLength);
    output->Create(kReplyEntryLength);
    std::lock_guard lock(dqMutex_);
    dqSystem_ = std::move(host);
    inputQueue_ = std::move(input);
    outputQueue_ = std::move(output);
}

void TMainForm::CreateDQThread() {
    TestStatus("CreateDQThread");
    std::lock_guard lock(dqMutex_);
    if (dqThread_.joinable()) {
        if (!dqDone_)
            return;  // one reader at a time
        dqThread_.join();  // it ended on a "QUIT" from the host
    }
    dqStop_ = false;
    dqDone_ = false;
    dqThread_ = std::thread([this] {
        ReadRequestQueue();
        {
            std::lock_guard done(dqMutex_);
            dqDone_ = true;
        }
        dqWake_.notify_all();
    });
}

bool TMainForm::PauseReader(int &pauseMs) {
    std::unique_lock lock(dqMutex_);
    const bool stopped =
        dqWake_.wait_for(lock, std::chrono::milliseconds(pauseMs), [this] { return dqStop_; });
    pauseMs = std::min(pauseMs * 2, kLongestPauseMs);
    return !stopped;
}

void TMainForm::ReportIntakeError(const QString &message) {
    WriteLog(message);
    ui_.MessageBox(message);
}

void TMainForm::ReadRequestQueue() {
    const hostlink::TextCodec codec(kHostCcsid);
    int pauseMs = kFirstPauseMs;
    while (true) {
        std::shared_ptr<hostlink::DataQueue> input;
        {
            std::lock_guard lock(dqMutex_);
            if (dqStop_)
                return;
            input = inputQueue_;
        }
        if (!input) {
            // The queues could not be opened; intake goes on as soon as the host lets it.
            try {
                OpenDataQueues(Host, DataLib, dqQueueName_);
                pauseMs = kFirstPauseMs;
            } catch (const std::exception &e) {
                ReportIntakeError(QStringLiteral("The data queues cannot be opened: %1")
                                      .arg(QString::fromUtf8(e.what())));
                if (!PauseReader(pauseMs))
                    return;
            }
            continue;
        }

        QByteArray entry;
        try {
            entry = input->Read();
        } catch (const std::exception &e) {
            {
                std::lock_guard lock(dqMutex_);
                if (dqStop_)
                    return;
                // The failed connection is gone; the next read makes a new one.
                inputQueue_ = std::make_shared<hostlink::DataQueue>(dqSystem_, input->Name(),
                                                                    input->Library());
            }
            ReportIntakeError(QStringLiteral("Reading the request queue %1 failed: %2")
                                  .arg(input->Name(), QString::fromUtf8(e.what())));
            if (!PauseReader(pauseMs))
                return;
            continue;
        }
        pauseMs = kFirstPauseMs;
        const QString text = codec.FromHost(entry);
        if (text == QLatin1String(kQuit))
            return;
        try {
            HandleThreadCompletion(text);
        } catch (const std::exception &e) {
            ReportIntakeError(QString::fromUtf8(e.what()));
            if (!PauseReader(pauseMs))
                return;
        }
    }
}

void TMainForm::HandleThreadCompletion(const QString &entry) {
    std::lock_guard lock(RequestLock);
    if (closed_)
        return;
    TestStatus("HandleThreadCompletion");
    QueueMessage = entry;

    const QString file = RequestFilePath();
    EnsureDir(MapPath(QString::fromLatin1(kTempDir)));
    const QByteArray content = entry.toUtf8();
    WriteRequestFile(file, content);

    // Queue requests log neither their text nor their reply; past the day's limit they log
    // nothing on their way either, only a summary.
    const ActivityLog::RequestLogging logging = log_.RequestMode();
    SetRadioGroup1Index(-1);
    QString reply;
    {
        const ActivityLog::QuietScope quiet(logging != ActivityLog::RequestLogging::Full);
        reply = ProcessRequest(file);
    }
    if (logging == ActivityLog::RequestLogging::Summary)
        WriteLog(RequestSummary("Queue request from " + dqQueueName_, content.size(), reply,
                                QStringLiteral("reply of %1 characters").arg(reply.size())));
    NotifyFields();
    const hostlink::TextCodec codec(kHostCcsid);
    QByteArray bytes = codec.ToHost(reply);
    if (bytes.size() > kReplyEntryLength) {
        // A signed sale's images do not fit an entry; its approval must reach the host all the
        // same, so the images go and the rest of the reply stays.
        const QString cut = WithEmptySignatureObjects(reply);
        const QByteArray shorter = codec.ToHost(cut);
        if (shorter.size() <= kReplyEntryLength) {
            WriteLog(QStringLiteral("The reply of %1 bytes is longer than the reply queue takes "
                                    "(%2 bytes): sent without its signature images, %3 bytes")
                         .arg(bytes.size())
                         .arg(kReplyEntryLength)
                         .arg(shorter.size()));
            if (Journal)
                Journal->ReplaceReply(reply, cut);
            bytes = shorter;
        }
    }
    if (bytes.size() > kReplyEntryLength) {
        // The host waits for an answer in the reply queue; one that does not fit would leave
        // it waiting for good.
        const QString message =
            QStringLiteral("The reply of %1 bytes is longer than the reply queue takes (%2 bytes)")
                .arg(bytes.size())
                .arg(kReplyEntryLength);
        WriteLog(message);
        const QString activity = QStringLiteral("Exception");
        bytes = codec.ToHost(BuildResponseHeader(QLatin1String(kService), activity,
                                                 QLatin1String(kSourceSystem), QString(),
                                                 QString(), SignatureId(), vInvDta, Clock::Now()) +
                             BuildSoapFault(QStringLiteral("ProgramError"), message) +
                             BuildResponseClosing(activity));
    }
    std::shared_ptr<hostlink::DataQueue> output;
    {
        std::lock_guard queues(dqMutex_);
        output = outputQueue_;
    }
    if (!output)
        throw std::runtime_error("The reply queue is not open");
    try {
        output->Write(bytes);
    } catch (const std::exception &e) {
        throw std::runtime_error("Writing the reply to the queue " + output->Name().toStdString() +
                                 " failed: " + e.what());
    }
}

void TMainForm::StopDQReader() {
    std::shared_ptr<hostlink::DataQueue> input;
    {
        std::lock_guard lock(dqMutex_);
        if (!dqThread_.joinable())
            return;
        dqStop_ = true;
        input = dqDone_ ? nullptr : inputQueue_;
    }
    dqWake_.notify_all();
    bool quitWritten = false;
    if (input) {
        try {
            const hostlink::TextCodec codec(kHostCcsid);
            input->Write(codec.ToHost(QString::fromLatin1(kQuit)));
            quitWritten = true;
        } catch (const std::exception &e) {
            WriteLog(QStringLiteral("Writing QUIT to the request queue failed: %1")
                         .arg(QString::fromUtf8(e.what())));
        }
    }
    // The reader takes the QUIT entry and ends; one that cannot (the host gone) has its
    // connection cut instead. A reader carrying out a request ends after it.
    {
        std::unique_lock lock(dqMutex_);
        const bool ended = quitWritten && dqWake_.wait_for(lock, std::chrono::milliseconds(kQuitWaitMs),
                                                           [this] { return dqDone_; });
        if (!ended && inputQueue_)
            inputQueue_->CancelRead();
    }
    dqThread_.join();
    std::lock_guard lock(dqMutex_);
    dqDone_ = false;
}

bool TMainForm::DQReaderRunning() {
    std::lock_guard lock(dqMutex_);
    return dqThread_.joinable() && !dqDone_;
}

void TMainForm::StartDataQueueIntake(const QString &queue) {
    {
        std::lock_guard lock(dqMutex_);
        dqQueueName_ = queue;
        inputQueue_.reset();
        outputQueue_.reset();
    }
    try {
        OpenDataQueues(Host, DataLib, queue);
    } catch (...) {
        // The reader keeps trying to open them, so intake starts once the host can be
        // reached; the error still reaches the operator.
        CreateDQThread();
        throw;
    }
    CreateDQThread();
}

void TMainForm::SeClick() {
    TestStatus("SeClick");
    if (!ui_.HasOperator()) {
        // Stopping the intake for a dialog nobody can answer would stop it for good.
        WriteLog(QStringLiteral("The setup needs an operator: edit [Transfer] Host, User, PWD, "
                                "DataLib, TransMode and DataQueue in %1 and restart PadBridge")
                     .arg(QString::fromLatin1(kSettingsFileName)));
        return;
    }
    // 1 - 3. Nothing runs on the old settings while the dialog is open.
    OnFormThread([this] { Timer2.stop(); });
    StopDQReader();
    listener_->Deactivate();
    RequestCount = 0;

    // 4. The dialog saves what the operator chose.
    const std::optional<SetupChoice> choice = ui_.OpenSetup();
    if (!choice)
        return;

    try {
        // 5.
        SettingsStore *s = Settings.get();
        Edit1 = s->ReadString("Transfer", "User", QStringLiteral("KESTRELO"));
        Printer = s->ReadString("Transfer", "Printer", QStringLiteral("*ALL"));
        Edit2 = DecodePassword(s->ReadString("Transfer", "PWD", QString()));
        Host = s->ReadString("Transfer", "Host", QString());
        DataLib = s->ReadString("Transfer", "DataLib", QStringLiteral("ZIRUVUZ"));
        TransMode = int(s->ReadInteger("Transfer", "TransMode", 0));

        if (TransMode != 0) {
            // 6. The queues opened are the ones named as typed.
            serverlogin(QStringLiteral("DTAQ(") + s->ReadString("Transfer", "DataQueue", {}));
            StartDataQueueIntake(choice->DataQueue);
        } else if (!choice->BindAddress.isEmpty() &&
                   choice->BindAddress != QLatin1String("0.0.0.0")) {
            // 7.
            HttpPort = int(s->ReadInteger("Connect", HttpPortKey, 80));
            serverlogin(choice->BindAddress);
            ApplyIntakeSecurity();
            listener_->SetBinding(choice->BindAddress, HttpPort);
            listener_->Activate();
        } else {
            // 8.
            HttpPort = int(s->ReadInteger("Connect", HttpPortKey, 80));
            ApplyIntakeSecurity();
            listener_->SetBinding(QStringLiteral("0.0.0.0"), HttpPort);
            listener_->Activate();
            serverlogin(LocalIPAddress());
        }
    } catch (const std::exception &e) {
        ui_.MessageBox(QString::fromUtf8(e.what()));
    }

    // 9.
    if (SettingBool("Transfer", "CloseBatch", false))
        SetCloseTimer();
    const QString receiptDisplay = QStringLiteral("Receipt Display");
    if (SettingBool("Transfer", "IgnoreReceipt", false)) {
        if (RadioGroup1Items.size() > 8)
            RadioGroup1Items.removeAt(8);
    } else if (RadioGroup1Items.size() == 8) {
        RadioGroup1Items << receiptDisplay;
    }
}

}  // namespace kestrelon
