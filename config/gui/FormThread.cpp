/*
 * Runs jobs in posting order on one worker thread through a context object that lives there, with
 * busy_ counting the jobs posted and not yet finished. Close ends the accepting of posts, and Stop
 * (also run by the destructor) drains the thread and ends it.
 */
#include "config/gui/FormThread.h"

#include <QCoreApplication>
#include <QPlainTextEdit>

#include <algorithm>

namespace kestrelon::gui {

FormThread::FormThread(const QString &name) {
    context_ = new QObject;
    context_->moveToThread(&thread_);
    // The context is deleted on its own thread once the thread finishes.
    QObject::connect(&thread_, &QThread::finished, context_, &QObject::deleteLater);
    thread_.setObjectName(name);
    thread_.start();
}

FormThread::~FormThread() {
    Stop();
}

void FormThread::Post(std::function<void()> job) {
    if (closing_ || stopping_)
        return;
    ++busy_;
    QMetaObject::invokeMethod(
        context_,
        [this, job = std::move(job)] {
            job();
            --busy_;
        },
        Qt::QueuedConnection);
}

bool FormThread::Close(const std::function<void()> &abort, std::function<void()> last) {
    if (closing_)
        return false;
    if (busy_ > 0)
        abort();
    // Posted before closing_ is set: Post drops everything once closing_ is true.
    Post(std::move(last));
    closing_ = true;
    return true;
}

void FormThread::Stop() {
    stopping_ = true;
    if (!thread_.isRunning())
        return;
    QMetaObject::invokeMethod(
        context_, [] { QThread::currentThread()->quit(); }, Qt::QueuedConnection);
    while (!thread_.wait(10))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

void ShowLines(QPlainTextEdit *log, const QStringList &shown, const QStringList &lines,
               bool first) {
    // Example: shown holds 3 lines and lines holds 5 whose first 3 are equal, so 2 are appended;
    // any other case replaces the whole text.
    const bool grows = !first && lines.size() >= shown.size() &&
                       std::equal(shown.begin(), shown.end(), lines.begin());
    if (!grows) {
        log->setPlainText(lines.join(QLatin1Char('\n')));
        return;
    }
    for (qsizetype i = shown.size(); i < lines.size(); ++i)
        log->appendPlainText(lines[i]);
}

}  // namespace kestrelon::gui
