/*
 * Each DataQueue keeps two connections to the data queue service: a reader for Read, whose wait
 * has no end, and a writer for create, delete and write. This way a pending Read does not hold up
 * writes. Both connections are made on demand through AS400System::Connect and are dropped after a
 * HostError, so the next call connects afresh. The mutex guards only the connection pointers;
 * exchanges run outside it. This is what lets CancelRead abort the reader while Read is waiting on
 * it.
 */
#include "hostlink/DataQueue.h"

#include "hostlink/Connection.h"
#include "hostlink/HostStreams.h"

#include <cstdio>

namespace kestrelon::hostlink {

namespace {

QByteArray HostName(const QString &name, int ccsid) {
    // Names are trimmed and uppercased, then converted to host text in the given CCSID for a
    // 10-character field.
    return StringConverter(10, TextCodec(ccsid)).ToBytes(name.trimmed().toUpper());
}

}  // namespace

QString OutputQueueName(const QString &input) {
    // For example, "REQQ" gives "REQQO", and the 10-character "ABCDEFGHIJ" gives "ABCDEFGHIO".
    const QString name = input.trimmed() + QLatin1Char('O');
    if (name.size() > 10)
        return input.left(9) + QLatin1Char('O');
    return name;
}

DataQueue::DataQueue(std::shared_ptr<AS400System> system, QString name, QString library)
    : system_(std::move(system)), name_(std::move(name)), library_(std::move(library)) {}

DataQueue::~DataQueue() = default;

namespace {

// The host's answer to a create, delete or write: a common reply with its return code and,
// on failure, the message ID and text in host text.
void CheckCommon(const DqReply &r, const std::string &what, int ccsid) {
    // Only a common reply with the OK code counts as success. A read reply or any other code is
    // reported as a failure.
    if (r.ReplyId == kDqReplyCommon && r.ReturnCode == kDqOk)
        return;
    std::string reason;
    if (!r.Message.isEmpty())
        reason = TextCodec(ccsid).FromHost(r.Message).simplified().toStdString();
    // Without a message text, the code is shown in hex: 255 gives "return code 0x00FF".
    if (reason.empty()) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%04X", r.ReturnCode);
        reason = std::string("return code ") + code;
    }
    throw HostError(what + " failed: " + reason);
}

// Runs one request on the writer connection, connecting first when needed. A connection that
// failed is dropped, so the next request starts afresh.
QByteArray WriterExchange(std::unique_ptr<Connection> &writer, AS400System &system,
                          std::mutex &mutex, const QByteArray &request) {
    Connection *c = nullptr;
    {
        std::lock_guard lock(mutex);
        c = writer.get();
    }
    // The connect runs outside the lock, so a slow connect does not hold up Read or CancelRead.
    if (!c) {
        auto fresh = system.Connect(Service::DataQueue);
        std::lock_guard lock(mutex);
        writer = std::move(fresh);
        c = writer.get();
    }
    try {
        return c->Exchange(request, system.Options().ReplyTimeoutMs);
    } catch (const HostError &) {
        // The broken writer is dropped, so the next request connects again.
        std::lock_guard lock(mutex);
        writer.reset();
        throw;
    }
}

}  // namespace

void DataQueue::Create(int maxEntryLength) {
    const int ccsid = system_->Options().Ccsid;
    // The description is converted for a 50-character field.
    const QByteArray description =
        StringConverter(50, TextCodec(ccsid)).ToBytes(QStringLiteral("PadBridge request and reply queue"));
    const QByteArray reply = WriterExchange(
        writer_, *system_, mutex_,
        DqCreateRequest(HostName(name_, ccsid), HostName(library_, ccsid), maxEntryLength, description));
    CheckCommon(ParseDqReply(reply), "Creating data queue " + (library_ + "/" + name_).toStdString(), ccsid);
}

void DataQueue::Delete() {
    const int ccsid = system_->Options().Ccsid;
    const QByteArray reply = WriterExchange(
        writer_, *system_, mutex_, DqDeleteRequest(HostName(name_, ccsid), HostName(library_, ccsid)));
    CheckCommon(ParseDqReply(reply), "Deleting data queue " + (library_ + "/" + name_).toStdString(), ccsid);
}

void DataQueue::Write(const QByteArray &entry) {
    const int ccsid = system_->Options().Ccsid;
    const QByteArray reply =
        WriterExchange(writer_, *system_, mutex_,
                       DqWriteRequest(HostName(name_, ccsid), HostName(library_, ccsid), entry));
    CheckCommon(ParseDqReply(reply), "Writing to data queue " + (library_ + "/" + name_).toStdString(), ccsid);
}

QByteArray DataQueue::Read() {
    const int ccsid = system_->Options().Ccsid;
    const std::string what = "Reading data queue " + (library_ + "/" + name_).toStdString();
    const QByteArray request = DqReadRequest(HostName(name_, ccsid), HostName(library_, ccsid), -1);
    // The lambda returns the error for the caller to throw. It also clears the cancel and drops
    // the aborted reader.
    const auto cancelled = [&] {
        // Called with the lock held: the cancel is used up by the read it ends.
        cancelled_ = false;
        reader_.reset();
        return HostError(what + " was cancelled");
    };
    while (true) {
        Connection *c = nullptr;
        {
            std::unique_lock lock(mutex_);
            if (cancelled_)
                throw cancelled();
            if (!reader_) {
                // The lock is released while connecting, so CancelRead can set the flag meanwhile.
                // The flag is checked again before the new connection is kept.
                lock.unlock();
                auto fresh = system_->Connect(Service::DataQueue);
                lock.lock();
                if (cancelled_)
                    throw cancelled();
                reader_ = std::move(fresh);
            }
            c = reader_.get();
        }
        DqReply r;
        try {
            c->Send(request, system_->Options().ReplyTimeoutMs);
            // The request must go out within the reply time-out, but the wait for its answer is
            // unbounded and ends only by a reply, a close or an Abort.
            r = ParseDqReply(c->ReceiveStream(-1));
        } catch (const HostError &) {
            std::lock_guard lock(mutex_);
            // An error caused by CancelRead's Abort is reported as a cancellation, not as the
            // connection failure it looks like.
            if (cancelled_)
                throw cancelled();
            reader_.reset();
            throw;
        }
        if (r.ReplyId == kDqReplyRead && r.HasEntry)
            return r.Entry;
        // A host that ends the wait without an entry is asked again: the caller waits for one.
        if (r.ReplyId == kDqReplyCommon && r.ReturnCode == kDqNoEntry)
            continue;
        // Any other reply is either a common failure, which CheckCommon throws, or something
        // unexpected, which the next line reports.
        CheckCommon(r, what, ccsid);
        throw HostError(what + " failed: the host sent no entry");
    }
}

void DataQueue::CancelRead() {
    std::lock_guard lock(mutex_);
    // The flag is set even when no Read is running, so the next Read ends at once. Abort runs
    // under the lock, so Read cannot destroy reader_ meanwhile.
    cancelled_ = true;
    if (reader_)
        reader_->Abort();
}

}  // namespace kestrelon::hostlink
