/*
 * Drives the receipt program and reports through the RcptUi port: every change to fields_ is
 * passed on whole by Changed. FormShow logs on with serverlogin, then either lists the remote
 * receipt folder into the grid (list mode) or fetches and prints the receipt named on the command
 * line (print mode). A row picked in the list goes through StringGrid1Click and BitBtn1Click to
 * the same pair, serverGetReceipt then PrintReceiptFile, which share the open copy held in
 * fetched_. The FTP session lives in the IdFTP1 slot; EndFtp ends it after start-up, on close and
 * after setup.
 */
#include "rcptbridge/core/RcptMain.h"

#include "config/Password.h"
#include "config/Paths.h"
#include "config/TransferSecurity.h"
#include "print/Cups.h"
#include "print/Printer.h"

#include <QFileInfo>
#include <QProcess>
#include <QTemporaryFile>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace kestrelon::rcpt {

using hostlink::FtpStatus;

namespace {

// The settings section holding host, port, logon and data library.
const QString kTransfer = QStringLiteral("Transfer");

}  // namespace

// Transferring falls through to return current, so progress reports never overwrite the status
// line; Connected, for example, gives "Connected..." whatever was shown before.
QString StatusLineText(FtpStatus status, const QString &text, const QString &current) {
    switch (status) {
    case FtpStatus::Resolving:
        return QStringLiteral("Resolving...");
    case FtpStatus::Connecting:
        return QStringLiteral("Connecting...");
    case FtpStatus::Connected:
        return QStringLiteral("Connected...");
    case FtpStatus::Disconnecting:
        return QStringLiteral("Disconnecting...");
    case FtpStatus::Disconnected:
        return QStringLiteral("Disconnected...");
    case FtpStatus::Text:
        return text;
    case FtpStatus::Transferring:
        break;
    }
    return current;
}

// An empty settingsPath falls back to QLMARK.INI in ExeDir. Any argument switches on print mode,
// with the first taken as the remote receipt path; later ones are ignored.
TRcptForm::TRcptForm(RcptUi &ui, const QStringList &arguments, const QString &settingsPath)
    : ui_(ui),
      settings_(settingsPath.isEmpty() ? ExeDir() + QStringLiteral("QLMARK.INI") : settingsPath) {
    if (!arguments.isEmpty()) {
        ReceiptFileName = arguments.first();
        printMode_ = true;
    }
}

TRcptForm::~TRcptForm() {
    EndFtp();
}

void TRcptForm::Changed() {
    ui_.FieldsChanged(fields_);
}

void TRcptForm::AddMemo(const QString &line) {
    fields_.Memo1.append(line);
    Changed();
}

void TRcptForm::FormShow() {
    // Both the "C:\TMP" made here and the "C:\tmp" of the local copy: one folder on the
    // original's file system, so one spelling here.
    EnsureDir(QFileInfo(MapPath(QString::fromLatin1(kLocalReceipt))).path());
    // OK stays disabled until a receipt row is picked in the list.
    fields_.OkEnabled = false;
    Changed();
    try {
        if (!printMode_) {
            // List mode clears any name, so NMFTP1Connect lists the folder instead of fetching.
            ReceiptFileName.clear();
            serverlogin();
            NMFTP1Connect();
        } else {
            serverlogin();
            serverGetReceipt();
            PrintReceiptFile(LocalReceiptPath);
        }
    } catch (const std::exception &e) {
        // Any failure sets exit code 1 and is shown as an error; only print mode also writes it to
        // the memo.
        exitCode_ = 1;
        const QString why = QString::fromUtf8(e.what());
        if (printMode_)
            AddMemo(QStringLiteral("Receipt not printed: ") + why);
        ui_.ShowError(why);
    }
    // The connection ends on both the success and the error path; print mode then closes the
    // window, which ends the program.
    EndFtp();
    if (printMode_)
        ui_.CloseWindow();
}

// The password is stored encoded and is decoded here. User and data library get fixed defaults
// when the settings lack them.
void TRcptForm::ReadLogon() {
    fields_.Edit1 = settings_.ReadString(kTransfer, QStringLiteral("User"), QStringLiteral("KESTRELO"));
    fields_.Edit2 = DecodePassword(settings_.ReadString(kTransfer, QStringLiteral("PWD"), QString()));
    dataLibrary_ =
        settings_.ReadString(kTransfer, QStringLiteral("DataLib"), QStringLiteral("ZIRUVUZ"));
}

void TRcptForm::serverlogin() {
    fields_.Memo1.clear();
    Changed();
    host_ = settings_.ReadString(kTransfer, QStringLiteral("Host"), QString()).trimmed();
    // An empty host opens the setup dialog once, unless this call comes from Setup1Click
    // (settingUp_), which would otherwise open the dialog again. The host is read again because
    // the dialog saves to the same file.
    if (host_.isEmpty() && !settingUp_) {
        Setup1Click();
        host_ = settings_.ReadString(kTransfer, QStringLiteral("Host"), QString()).trimmed();
    }
    if (host_.isEmpty())
        throw std::runtime_error(
            QStringLiteral("No host is set: choose the AS/400 in Setup, or set [Transfer] Host in %1")
                .arg(settings_.FilePath())
                .toStdString());
    ReadLogon();
    Changed();

    // An earlier session is ended before a new one replaces it in the slot.
    EndFtp();
    hostlink::FtpOptions options;
    options.Host = host_;
    const int64_t port = settings_.ReadInteger(kTransfer, QStringLiteral("FtpPort"), 21);
    // A port outside 1 to 65535, say 0 or 70000, falls back to 21.
    options.Port = port > 0 && port <= 65535 ? int(port) : 21;
    options.User = fields_.Edit1;
    options.Password = fields_.Edit2;
    const TransferSecurity security = ReadTransferSecurity(settings_);
    options.Secure = security.Secure;
    options.CAFile = security.CAFile;
    auto session = std::make_shared<hostlink::FtpSession>(options);
    // Protocol lines go to the memo. Sent lines pass through IdLogDebug1Send, which masks the
    // password.
    session->TraceLine = [this](bool sent, const QString &line) {
        if (sent)
            IdLogDebug1Send(line);
        else
            IdLogDebug1Receive(line);
    };
    // Every status change updates the status line; a disconnect also adds a memo line.
    session->Status = [this](FtpStatus status, const QString &text) {
        IdFTP1Status(status, text);
        if (status == FtpStatus::Disconnected)
            IdFTP1Disconnected();
    };
    // The session goes into the slot before Connect, so EndFtp, AbortTransfers and FtpConnected
    // can reach it while it connects.
    IdFTP1.Set(session);
    session->Connect();
    // A folder that cannot be entered throws here and fails the whole log-on.
    session->ChangeDir(QString::fromLatin1(kReceiptFolder));
}

void TRcptForm::NMFTP1Connect() {
    fields_.Memo1 = QStringList{QStringLiteral("Connected")};
    // The user ID and password fields are hidden once connected.
    fields_.LogonShown = false;
    Changed();
    const std::shared_ptr<hostlink::FtpSession> ftp = IdFTP1.Get();
    if (!ftp)
        return;
    try {
        ftp->ChangeDir(QString::fromLatin1(kReceiptFolder));
    } catch (const std::exception &) {
        // serverlogin has just been there; the listing below says whatever went wrong
    }
    try {
        // A name already set means fetch instead of list. Its errors end up in the catch below and
        // are not passed to the caller.
        if (!ReceiptFileName.isEmpty()) {
            serverGetReceipt();
            return;
        }
        fields_.ListShown = true;
        fields_.StringGrid1.clear();
        // ListRow restarts at 1, so the first receipt row lands at index 0 of the grid.
        ListRow = 1;
        Changed();
        const QStringList lines = ftp->List();
        for (const QString &line : lines)
            NMFTP1ListItem(line);
        LocalReceiptPath = MapPath(QString::fromLatin1(kLocalReceipt));
        Changed();
    } catch (const std::exception &e) {
        // The list keeps what was added so far; the status line says why it stopped.
        exitCode_ = 1;
        fields_.StatusBar1 = QString::fromUtf8(e.what());
        Changed();
    }
}

void TRcptForm::NMFTP1ListItem(const QString &line) {
    // A line that names no receipt uses up no row, so ListRow counts receipt rows only: a total
    // line followed by two .rcp lines gives rows 1 and 2.
    const std::optional<ReceiptListing> row = ParseListingLine(line);
    if (!row)
        return;
    // Row ListRow of the grid; the header row is not kept here.
    while (fields_.StringGrid1.size() < ListRow)
        fields_.StringGrid1.append(ReceiptListing{});
    // When ListRow is one past the last row, as after a restart on an empty grid, the loop above
    // appends exactly one blank row and this fills it; a larger ListRow would leave blank rows in
    // between.
    fields_.StringGrid1[ListRow - 1] = *row;
    ++ListRow;
}

void TRcptForm::serverGetReceipt() {
    // Set on every fetch, so print mode gets the path even though NMFTP1Connect never ran.
    LocalReceiptPath = MapPath(QString::fromLatin1(kLocalReceipt));
    const std::shared_ptr<hostlink::FtpSession> ftp = IdFTP1.Get();
    if (!ftp)
        throw hostlink::FtpError("FTP download: not connected");
    const QFileInfo local(LocalReceiptPath);
    if (!EnsureDir(local.path()))
        throw std::runtime_error(
            QStringLiteral("Cannot create the folder %1").arg(local.path()).toStdString());
    // Fetched under a name of its own and renamed when complete: a fetch that fails leaves
    // the last good copy as it was, and nobody ever reads half a receipt.
    auto copy = std::make_unique<QTemporaryFile>(local.path() + QStringLiteral("/.Receipt.XXXXXX"));
    // While auto-removal is on, a throw in any step below deletes the partial file and the earlier
    // copy stays untouched.
    copy->setAutoRemove(true);
    if (!copy->open())
        throw std::runtime_error(QStringLiteral("Cannot create a file in %1: %2")
                                     .arg(local.path(), copy->errorString())
                                     .toStdString());
    ftp->Get(ReceiptFileName, *copy, kMaxReceiptBytes);
    // Flushed before the rename, so bytes still buffered by the QFile are in the file when it
    // takes the final name.
    if (!copy->flush())
        throw std::runtime_error(QStringLiteral("Cannot write %1: %2")
                                     .arg(copy->fileName(), copy->errorString())
                                     .toStdString());
    // POSIX rename replaces an existing target in one step, so a reader sees either the old
    // receipt or the new one. QFile::rename would refuse a target that already exists.
    if (::rename(QFile::encodeName(copy->fileName()).constData(),
                 QFile::encodeName(LocalReceiptPath).constData()) != 0)
        throw std::runtime_error(QStringLiteral("Cannot replace %1: %2")
                                     .arg(LocalReceiptPath, QString::fromLocal8Bit(std::strerror(errno)))
                                     .toStdString());
    // The name now belongs to the renamed file: nothing to remove any more.
    copy->setAutoRemove(false);
    // The file stays open in fetched_, so PrintReceiptFile reads these exact bytes even if the
    // path is replaced in the meantime.
    fetched_ = std::move(copy);
}

void TRcptForm::PrintReceiptFile(const QString &path) {
    const int64_t index = settings_.ReadInteger(QStringLiteral("Receipt"), QStringLiteral("PrintIndex"), -1);
    TPrinter &printer = GlobalPrinter();
    // A stored index outside the int range becomes INT_MAX instead of wrapping; -1 is used when no
    // index is stored.
    printer.SetCurrentIndex(index < INT_MIN || index > INT_MAX ? INT_MAX : int(index));
    // The job goes to the queue named by the chosen printer's device.
    const QString queue = printer.ReadDevice().Device;

    QFile named(path);
    QFile *source = &named;
    // When path is the file just fetched, the open copy is read from its start instead of being
    // reopened by name. Any other path is opened read-only.
    if (fetched_ && QFileInfo(path) == QFileInfo(LocalReceiptPath)) {
        source = fetched_.get();
        source->seek(0);
    } else if (!named.open(QIODevice::ReadOnly)) {
        throw std::runtime_error(
            QStringLiteral("Cannot read %1: %2").arg(path, named.errorString()).toStdString());
    }

    // The spooler refuses a document without bytes; the host's empty file is no failure of
    // ours, but nor is it a printed receipt.
    if (source->size() == 0) {
        AddMemo(QStringLiteral("Receipt %1 is empty: nothing was sent to the printer")
                    .arg(QFileInfo(ReceiptFileName.isEmpty() ? path : ReceiptFileName).fileName()));
        return;
    }
    // The job takes the file's base name. Bytes go out in kPrintBlock pieces until read returns 0;
    // a failed read throws before Finish is reached.
    cups::RawJob job(queue, QFileInfo(path).fileName());
    QByteArray block(kPrintBlock, Qt::Uninitialized);
    for (;;) {
        const qint64 n = source->read(block.data(), kPrintBlock);
        if (n < 0)
            throw std::runtime_error(QStringLiteral("Cannot read %1: %2")
                                         .arg(path, source->errorString())
                                         .toStdString());
        if (n == 0)
            break;
        job.Write(block.constData(), size_t(n));
    }
    job.Finish();
    // This line is added only after Finish returns.
    AddMemo(QStringLiteral("Receipt Printed"));
}

void TRcptForm::StringGrid1Click(int row) {
    // Rows count from 1, as in the grid; a row outside the list is ignored.
    if (row < 1 || row > fields_.StringGrid1.size())
        return;
    selectedRow_ = row;
    const QString name = fields_.StringGrid1[row - 1].Name;
    // The selection is stored even for a name without ".rcp", but only such a name enables OK.
    if (!name.contains(QLatin1String(".rcp")))
        return;
    fields_.OkEnabled = true;
    fields_.StatusBar1 = QStringLiteral("Selected File ") + name;
    Changed();
}

void TRcptForm::BitBtn1Click() {
    if (selectedRow_ < 1 || selectedRow_ > fields_.StringGrid1.size())
        return;
    const QString name = fields_.StringGrid1[selectedRow_ - 1].Name;
    // Without a Yes nothing happens; the headless port always answers No.
    if (!ui_.Question(QStringLiteral("Print Receipt ") + name + QStringLiteral(" now?")))
        return;
    try {
        // Logs on again when the session has dropped since the list was filled.
        if (!FtpConnected())
            serverlogin();
        fields_.ListShown = false;
        Changed();
        // The remote path is the receipt folder plus the name exactly as the grid holds it.
        ReceiptFileName = QString::fromLatin1(kReceiptFolder) + QLatin1Char('/') + name;
        serverGetReceipt();
        PrintReceiptFile(LocalReceiptPath);
    } catch (const std::exception &e) {
        // An error here hides the list so the memo with the reason shows, and it does not change
        // the exit code.
        fields_.ListShown = false;
        AddMemo(QStringLiteral("Receipt not printed: ") + QString::fromUtf8(e.what()));
    }
}

void TRcptForm::BitBtn2Click() {
    EndFtp();
    ui_.CloseWindow();
}

void TRcptForm::Exit1Click() {
    BitBtn2Click();
}

void TRcptForm::FormClose() {
    EndFtp();
}

void TRcptForm::Setup1Click() {
    settingUp_ = true;
    // Reset clears settingUp_ on every way out, including a throw.
    struct Reset {
        bool &flag;
        ~Reset() { flag = false; }
    } reset{settingUp_};
    // A cancelled dialog returns here with nothing sent to the host.
    if (!ui_.OpenSetup())
        return;
    // Without a stored name, the printer name is the user name in upper case followed by "RCP".
    const QString printerName = settings_.ReadString(
        QStringLiteral("Printer"), QStringLiteral("Name"), UserName().toUpper() + QStringLiteral("RCP"));
    // Where the host is to start this program for a receipt.
    const QString programPath = ExePath();
    // The old session ends so the new log-on uses the host and logon just saved.
    EndFtp();
    host_ = settings_.ReadString(kTransfer, QStringLiteral("Host"), QString()).trimmed();
    ReadLogon();
    Changed();
    // Both lines are built before the log-on: a setting the host would not take stops the
    // setup with nothing sent.
    const QString library = hostlink::UaSetLiblCommand(dataLibrary_);
    const QString printer = hostlink::CfgRcpPrtCommand(fields_.Edit1, printerName, programPath);
    // settingUp_ is still set, so serverlogin will not open the dialog again; an empty host makes
    // it throw instead.
    if (!FtpConnected())
        serverlogin();
    const std::shared_ptr<hostlink::FtpSession> ftp = IdFTP1.Get();
    // The library command goes first, then the printer command, in the same session, which ends
    // right after.
    ftp->Command(library);
    ftp->Command(printer);
    EndFtp();
}

void TRcptForm::PrintHelp1Click() {
    // Started detached, so the form does not wait for the help viewer.
    QProcess::startDetached(QStringLiteral("xdg-open"), {QString::fromLatin1(kHelpAddress)});
}

void TRcptForm::IdFTP1Status(FtpStatus status, const QString &text) {
    const QString shown = StatusLineText(status, text, fields_.StatusBar1);
    // The form only reports a change when the shown text differs, which keeps repeated status
    // reports from each causing a render.
    if (shown == fields_.StatusBar1)
        return;
    fields_.StatusBar1 = shown;
    Changed();
}

void TRcptForm::IdFTP1Disconnected() {
    AddMemo(QStringLiteral("Indy FTP disconnected"));
}

void TRcptForm::IdLogDebug1Receive(const QString &text) {
    AddMemo(text);
}

void TRcptForm::IdLogDebug1Send(const QString &text) {
    // Any sent line containing "PASS " is logged masked, so the memo never shows the password.
    AddMemo(text.contains(QLatin1String("PASS ")) ? QStringLiteral("PASS ******") : text);
}

void TRcptForm::AbortTransfers() {
    IdFTP1.Abort();
}

bool TRcptForm::FtpConnected() const {
    const std::shared_ptr<hostlink::FtpSession> ftp = IdFTP1.Get();
    // False when the slot is empty or the session reports that it is not connected.
    return ftp && ftp->Connected();
}

void TRcptForm::EndFtp() {
    IdFTP1.End();
}

}  // namespace kestrelon::rcpt
