#pragma once

// SwUpdate's state object: the updater window's fields and its named operations. It asks the
// update host for the published version of a program file and, when that is newer than the
// running one and the download proves itself (signed by a trusted key, or, with no key
// installed, whole by the host's own size), puts it in the old one's place; OK starts the
// program again. Every operation runs on one thread at a time.

#include "config/Settings.h"
#include "hostlink/Ftp.h"
#include "swupdate/core/UpdUi.h"
#include "swupdate/core/UpdateSignature.h"

#include <QtCore/qnamespace.h>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace kestrelon::swupdate {

inline constexpr const char *kWindowCaption = "Kestrelon Software Update";
inline constexpr const char *kDefaultVersion = "1.0.2.2";
// Where the version file's copy goes; the file name follows.
inline constexpr const char *kLocalFolder = "C:\\tmp\\";

// The lines a logged block adds to the log: the block split at carriage returns (a line feed
// right after one belongs to it), without the line that carries the password, each with
// ">>- " when sent or "<<- " when received.
QStringList LogBlockLines(const QString &block, bool sent);

// The status line's text for an FTP status: words of its own for the first five, a message as
// it comes; nothing for a transfer under way.
QString StatusText(hostlink::FtpStatus status, const QString &text);

class TUpdForm {
public:
    // `arguments` without the program's name: the target and its running version. The
    // settings file is QLMARK.INI beside the program unless another is named.
    TUpdForm(UpdUi &ui, const QStringList &arguments, const QString &settingsPath = QString());
    ~TUpdForm();
    TUpdForm(const TUpdForm &) = delete;
    TUpdForm &operator=(const TUpdForm &) = delete;

    // With arguments: the check and download at once. Without: waits for DownLoad.
    void FormShow();
    // DownLoad: fetch the published version and, when it is newer, the program file. A
    // failure is shown in the standard error message box.
    void Button1Click();
    // OK: starts the target without arguments, whether or not it was updated, and closes.
    void Button2Click();
    // Ctrl+L, with Ctrl the only modifier, toggles between the log and the picture.
    void FormKeyUp(int key, Qt::KeyboardModifiers modifiers);
    void FormClose();
    void IdFTP1Status(hostlink::FtpStatus status, const QString &text);
    void IdFTP1Disconnected();
    void IdLogEvent1Received(const QString &block);
    void IdLogEvent1Sent(const QString &block);

    // From another thread: the FTP step that runs gives up at once (the window is closing).
    void AbortTransfers();

    // 0 when the last check found the target current or updated it (and before any check);
    // 1 when the check or the download failed.
    int ExitCode() const { return exitCode_; }

    QString Target;
    QString RunningVersion;
    // The most the program download may bring: kMaxProgramBytes, which a test lowers so that
    // it need not publish a program that large.
    qint64 MaxProgramBytes;
    // Set (swupdate --keys-dir): the update keys are the ones in this folder, [Update] KeysDir
    // is not read, and with no usable key there nothing is installed. A caller running as
    // root names it, so that a settings file another account may write cannot choose the keys.
    QString RequiredKeysDir;
    const TUpdFields &Fields() const { return fields_; }

private:
    void Changed();
    void AddMemo(const QString &line);
    // Ends with the update done, or throws the reason it is not.
    void CheckAndDownload();
    // Fetches the version file to `localCopy`; false (with the reason in the log) when it
    // could not be fetched and any earlier copy is left as it was. Throws when the host
    // cannot be reached at all.
    bool FetchVersionFile(const QString &versionFile, const QString &localCopy);
    void DownloadProgram(const QString &programFile);
    // The trusted public keys, from [Update] KeysDir; each key file left out is logged.
    // Throws when the folder exists but cannot be read.
    UpdateKeys LoadKeys();
    // The size the folder listing gives `programFile`, for a host that does not answer SIZE;
    // -1 (with the reason in the log) when it gives none or cannot be fetched.
    qint64 ListingSize(hostlink::FtpSession &session, const QString &programFile);
    // The host's digest file for `programFile`; nothing when it publishes none. Throws.
    std::optional<QByteArray> PublishedDigest(hostlink::FtpSession &session,
                                              const QString &programFile);
    // The host's ".sig" file for `programFile`. Throws, also when it publishes none: with a
    // key installed, an unsigned program is refused.
    QByteArray PublishedSignature(hostlink::FtpSession &session, const QString &programFile,
                                  const UpdateKeys &keys);
    // A session logged on to the update host. Throws.
    std::shared_ptr<hostlink::FtpSession> OpenUpdateHost();
    bool Aborted();
    // Sends QUIT when connected and disconnects; never throws.
    void EndFtp();

    UpdUi &ui_;
    SettingsStore settings_;
    QStringList arguments_;
    TUpdFields fields_;
    int exitCode_ = 0;
    // Replaced only on the form's thread; AbortTransfers reads it from another.
    hostlink::FtpSessionSlot IdFTP1;
};

}  // namespace kestrelon::swupdate
