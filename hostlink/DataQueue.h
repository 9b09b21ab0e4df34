#pragma once

// A keyless first-in, first-out data queue on the host, read and written whole.

#include "hostlink/HostSystem.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <mutex>

namespace kestrelon::hostlink {

// The reply queue's name for a request queue: the trimmed name followed by "O"; when that is
// longer than 10 characters, the first 9 characters of the name followed by "O".
QString OutputQueueName(const QString &input);

class DataQueue {
public:
    DataQueue(std::shared_ptr<AS400System> system, QString name, QString library);
    ~DataQueue();

    const QString &Name() const { return name_; }
    const QString &Library() const { return library_; }

    // Creates the queue: keyless FIFO, entries up to `maxEntryLength` bytes. Throws HostError.
    void Create(int maxEntryLength);
    // Deletes the queue. Throws HostError (also when it does not exist).
    void Delete();
    // Writes one entry. Throws HostError (an entry longer than the queue takes included).
    void Write(const QByteArray &entry);
    // Reads one entry, waiting as long as it takes without using the processor. Throws
    // HostError when the connection fails or CancelRead was called.
    QByteArray Read();
    // From another thread: makes a Read in progress (or the next one) end with HostError at
    // once, by closing its connection.
    void CancelRead();

private:
    std::shared_ptr<AS400System> system_;
    QString name_;
    QString library_;
    std::mutex mutex_;  // guards the connections below, not the calls on them
    std::unique_ptr<Connection> reader_;  // used by Read only
    std::unique_ptr<Connection> writer_;  // everything else
    bool cancelled_ = false;
};

}  // namespace kestrelon::hostlink
