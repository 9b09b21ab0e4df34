#pragma once

// The thread a small program's window hands its form's operations to: they wait on the host
// or the printer, the window must not. Jobs run one after another in the order posted.

#include <QObject>
#include <QString>
#include <QThread>

#include <atomic>
#include <functional>

namespace kestrelon::gui {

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
    // Lets the posted jobs finish and ends the thread, serving the GUI thread's events
    // meanwhile: a job may be waiting for an answer from it.
    void Stop();

private:
    QThread thread_;
    QObject *context_ = nullptr;  // lives on thread_
    std::atomic<int> busy_{0};
    bool stopping_ = false;
};

}  // namespace kestrelon::gui
