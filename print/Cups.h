#pragma once

// The print queues of the CUPS server this process would use ($CUPS_SERVER, else the client
// configuration), reached through libcups. Questions go over one connection per thread, kept
// while the server stays the same; a job gets a connection of its own.

#include "print/PageSetup.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <stdexcept>

namespace kestrelon::cups {

// The server could not be reached, or refused a request; the text names the step and the
// server's reason.
struct CupsError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The printers and classes of the server, in the server's own order (names compared without
// regard to case). Throws CupsError when the server cannot be asked.
QStringList QueueNames();

// The server's default destination; nothing when it has none. Throws CupsError when the
// server cannot be asked. The $LPDEST and $PRINTER variables play no part here, unlike in
// libcups's own default look-ups, which put them first.
std::optional<QString> ServerDefault();

// The user's own default destination as `lpoptions -d` keeps it: the "Default" line of
// $CUPS_SERVERROOT/lpoptions (else /etc/cups/lpoptions), or of ~/.cups/lpoptions, which wins.
// The queue name without its instance; nothing when no file names one. Whether the server has
// that queue is the caller's question.
std::optional<QString> UserDefault();

// The defaults a queue states; nothing when the server does not know the queue or cannot
// be reached.
std::optional<QueueDefaults> QueueAttributes(const QString &queue);

// One job of one document. Throws CupsError naming the failing step; a job that was created
// but not completed is cancelled.
void SubmitJob(const QString &queue, const QString &title, const char *format,
               const QByteArray &document);

// One job of one raw document sent in pieces as they are read, so a file of any size passes
// without being held whole. Each step throws CupsError naming it; a job that goes away
// without Finish, or whose step failed, is cancelled, so nothing half-sent is printed.
class RawJob {
public:
    // Creates the job on `queue` and opens its document (format application/vnd.cups-raw).
    RawJob(const QString &queue, const QString &title);
    ~RawJob();
    RawJob(const RawJob &) = delete;
    RawJob &operator=(const RawJob &) = delete;

    void Write(const char *data, size_t size);
    // Closes the document; the job is then the server's to print.
    void Finish();
    int JobId() const { return job_; }

private:
    [[noreturn]] void Failed(const QString &step);
    struct Connection;
    std::unique_ptr<Connection> http_;
    QByteArray queue_;
    int job_ = 0;
    bool open_ = false;
};

}  // namespace kestrelon::cups
