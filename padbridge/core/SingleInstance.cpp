/*
 * Keeps one running process per executable path. The constructor turns the path into a socket name
 * and a lock-file path. CheckPreviousInstance then tries to take an exclusive lock on that file.
 * If another process holds the lock, this one sends "show" over the socket and reports that it
 * should end. Otherwise it clears any stale socket and listens, running the callback for each
 * "show" it receives. The lock is held through fd_ until the destructor closes it.
 */
#include "padbridge/core/SingleInstance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace kestrelon {

SingleInstance::SingleInstance(const QString &exePath, QObject *parent) : QObject(parent) {
    // The key is the first 20 hex characters of the SHA-1 of the UTF-8 path, so the same path
    // always gives the same socket and lock names.
    const QByteArray key =
        QCryptographicHash::hash(exePath.toUtf8(), QCryptographicHash::Sha1).toHex().left(20);
    socketName_ = QStringLiteral("padbridge-") + QString::fromLatin1(key);
    lockPath_ = QDir::tempPath() + '/' + socketName_ + QStringLiteral(".lock");
}

SingleInstance::~SingleInstance() {
    if (server_)
        server_->close();
    if (fd_ >= 0)
        ::close(fd_);
}

bool SingleInstance::CheckPreviousInstance(std::function<void()> onShowRequest) {
    const QByteArray path = QFile::encodeName(lockPath_);
    fd_ = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0)
        return false;  // no lock to be had: better a second copy than none
    // LOCK_NB makes a held lock fail at once instead of waiting; the lock lasts only while fd_
    // stays open.
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd_);
        fd_ = -1;
        QLocalSocket sock;
        sock.connectToServer(socketName_);
        // The result is true even when connecting or writing fails within the one-second waits,
        // because the held lock alone shows that another instance runs.
        if (sock.waitForConnected(1000)) {
            sock.write("show\n");
            sock.waitForBytesWritten(1000);
            sock.disconnectFromServer();
        }
        return true;
    }
    // We own the lock, so a socket file left by a killed instance is stale.
    QLocalServer::removeServer(socketName_);
    // removeServer has already run, so listen does not fail on a socket file left behind.
    server_ = new QLocalServer(this);
    connect(server_, &QLocalServer::newConnection, this, [this, onShowRequest] {
        while (QLocalSocket *s = server_->nextPendingConnection()) {
            connect(s, &QLocalSocket::readyRead, s, [s, onShowRequest] {
                if (s->readAll().contains("show") && onShowRequest)
                    onShowRequest();
                s->disconnectFromServer();
            });
            connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
        }
    });
    server_->listen(socketName_);
    return false;
}

}  // namespace kestrelon
