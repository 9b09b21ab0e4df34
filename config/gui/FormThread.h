#pragma once

// What the small programs' windows (RcptBridge, SwUpdate) share: the thread they hand their
// form's operations to, since those wait on the host or the printer and the window must not,
// and the log they show.

#include <QObject>
#include <QString>
#include <QThread>

#include <atomic>
#include <functional>

class QPlainTextEdit;

namespace kestrelon::gui {

// Jobs run one after another in the order posted.
class FormThread {
public:
    explicit FormThread(const QString &name);
    ~FormThread();
    FormThread(const FormThread &) = delete;
    FormThread &operator=(const FormThread &) = delete;

    // Runs `job` after the jobs posted before it; dropped once Stop was called.
    void Post(std::function<void()> job);
    // Jobs posted and not yet done.
    int Busy() const { return busy_; }
    // The window closes: the job that waits on the host is stopped (`abort`, when one runs),
    // `last` runs after the jobs posted before, and later posts are dropped. True the first
    // time only.
    bool Close(const std::function<void()> &abort, std::function<void()> last);
    // Lets the posted jobs finish and ends the thread, serving the GUI thread's events
    // meanwhile: a job may be waiting for an answer from it.
    void Stop();

private:
    QThread thread_;
    QObject *context_ = nullptr;  // lives on thread_
    std::atomic<int> busy_{0};
    bool closing_ = false;
    bool stopping_ = false;
};

// Shows `lines` in the log, which showed `shown` (nothing yet when `first`): only the new lines
// are added while the log grows, so a long log is not laid out again for every line.
void ShowLines(QPlainTextEdit *log, const QStringList &shown, const QStringList &lines, bool first);

}  // namespace kestrelon::gui
