#pragma once

// RcptBridge's state object: the receipt window's fields and its named operations. It fetches
// printer-ready receipts from the host's FTP server and sends them unchanged to the receipt
// printer, either the one named on the command line (print mode) or one the operator picks
// from the host's list (list mode). Every operation runs on one thread at a time.

#include "config/Settings.h"
#include "hostlink/Ftp.h"
#include "rcptbridge/core/RcptUi.h"

#include <QFile>
#include <QString>
#include <QStringList>

#include <memory>

namespace kestrelon::rcpt {

inline constexpr const char *kProgramTitle = "Kestrelon Thermal Print Server";
inline constexpr const char *kWindowCaption = "Kestrelon Receipt";
inline constexpr const char *kReceiptFolder = "/Kestrelon/ProdData/Receipt";
inline constexpr const char *kLocalReceipt = "C:\\tmp\\Receipt.rcp";
inline constexpr const char *kHelpAddress = "https://www.kestrelon.com/help/receipt-printing";
// Receipts go to the spooler in pieces of this size.
inline constexpr int kPrintBlock = 16384;
// The most a receipt fetched from the host may hold: a long receipt with its logo is a few
// hundred kilobytes, and a larger file is no receipt this printer should get.
inline constexpr qint64 kMaxReceiptBytes = qint64(16) << 20;

// The text of the status line after `status`: the first five states have their own words, a
// message comes as it is, and anything later (a transfer under way) leaves `current`.
QString StatusLineText(hostlink::FtpStatus status, const QString &text, const QString &current);

class TRcptForm {
public:
    // `arguments` without the program's name; the first, when there is one, is the remote
    // path of the receipt to print. The settings file is QLMARK.INI beside the program unless
    // another is named.
    TRcptForm(RcptUi &ui, const QStringList &arguments, const QString &settingsPath = QString());
    ~TRcptForm();
    TRcptForm(const TRcptForm &) = delete;
    TRcptForm &operator=(const TRcptForm &) = delete;

    // The start-up sequence: log on, then print the named receipt and close, or list the
    // receipt folder. Errors are reported here; ExitCode tells how print mode ended.
    void FormShow();
    // Logs on to the host's FTP server and changes to the receipt folder. Throws.
    void serverlogin();
    // Fills the list from the receipt folder.
    void NMFTP1Connect();
    void NMFTP1ListItem(const QString &line);
    // Fetches ReceiptFileName to LocalReceiptPath, at most kMaxReceiptBytes of it. Throws,
    // leaving an earlier copy as it was.
    void serverGetReceipt();
    // Sends the file raw to the receipt printer and adds "Receipt Printed". Throws.
    void PrintReceiptFile(const QString &path);
    // A click on row `row` of the list (1 is the first receipt; 0 the header).
    void StringGrid1Click(int row);
    // OK: confirms and prints the selected receipt.
    void BitBtn1Click();
    // Cancel, and the menu's Exit: ends the FTP connection and closes the window.
    void BitBtn2Click();
    void Exit1Click();
    void FormClose();
    // The Setup menu: the setup dialog, then the host is told the library and the printer.
    // Throws.
    void Setup1Click();
    void PrintHelp1Click();
    // The program's default report of an error that ended an operation.
    void ReportError(const QString &text) { ui_.ShowError(text); }
    void IdFTP1Status(hostlink::FtpStatus status, const QString &text);
    void IdFTP1Disconnected();
    void IdLogDebug1Receive(const QString &text);
    void IdLogDebug1Send(const QString &text);

    // From another thread: the FTP step that runs gives up at once (the window is closing).
    void AbortTransfers();

    bool PrintMode() const { return printMode_; }
    // 0 once print mode printed its receipt; 1 when it failed. 0 in list mode.
    int ExitCode() const { return exitCode_; }
    QString ReceiptFileName;
    QString LocalReceiptPath;
    int ListRow = 1;
    const TRcptFields &Fields() const { return fields_; }
    SettingsStore &Settings() { return settings_; }

private:
    void Changed();
    void AddMemo(const QString &line);
    bool FtpConnected() const;
    // Sends QUIT when connected and disconnects; never throws.
    void EndFtp();
    void ReadLogon();
    int SelectedRow() const { return selectedRow_; }

    RcptUi &ui_;
    SettingsStore settings_;
    bool printMode_ = false;
    int exitCode_ = 0;
    TRcptFields fields_;
    int selectedRow_ = -1;
    QString host_;
    QString dataLibrary_;
    bool settingUp_ = false;
    hostlink::FtpSessionSlot IdFTP1;
    // The copy just fetched, kept open: another RcptBridge may replace the file by name
    // before this one has printed it.
    std::unique_ptr<QFile> fetched_;
};

}  // namespace kestrelon::rcpt
