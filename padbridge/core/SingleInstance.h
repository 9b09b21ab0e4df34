#pragma once

#include <QObject>
#include <QString>

#include <functional>

class QLocalServer;

namespace kestrelon {

// One running PadBridge per executable path. The first start holds a lock file keyed by the
// path, which the kernel releases when the process ends however it ends, and listens on a
// local socket; a later start from the same path asks the first to show itself and ends.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    explicit SingleInstance(const QString &exePath, QObject *parent = nullptr);
    ~SingleInstance() override;

    // True when this process must end because another instance runs from the same path.
    bool CheckPreviousInstance(std::function<void()> onShowRequest);

    QString LockPath() const { return lockPath_; }

private:
    QString lockPath_;
    QString socketName_;
    int fd_ = -1;
    QLocalServer *server_ = nullptr;
};

}  // namespace kestrelon
