#include "config/gui/FormThread.h"

#include <QCoreApplication>

namespace kestrelon::gui {

FormThread::FormThread(const QString &name) {
    context_ = new QObject;
    context_->moveToThread(&thread_);
    QObject::connect(&thread_, &QThread::finished, context_, &QObject::deleteLater);
    thread_.setObjectName(name);
    thread_.start();
}

FormThread::~FormThread() {
    Stop();
}

void FormThread::Post(std::function<void()> job) {
    if (stopping_)
        return;
    ++busy_;
    QMetaObject::invokeMethod(
        context_, [this, job = std::move(job)] {
            job();
            --busy_;
        },
        Qt::QueuedConnection);
}

void FormThread::Stop() {
    stopping_ = true;
    if (!thread_.isRunning())
        return;
    QMetaObject::invokeMethod(context_, [] { QThread::currentThread()->quit(); },
                              Qt::QueuedConnection);
    while (!thread_.wait(10))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

}  // namespace kestrelon::gui
