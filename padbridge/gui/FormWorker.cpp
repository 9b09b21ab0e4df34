/*
 * Runs posted jobs one at a time on a single worker thread, in the order they were posted. Post
 * queues a job under the mutex and wakes Run, which takes the front job and carries it out outside
 * the lock. Stop sets stop_ and empties the queue, so Run ends at its next check.
 */
#include "padbridge/gui/FormWorker.h"

namespace kestrelon::gui {

FormWorker::FormWorker() : thread_([this] { Run(); }) {}

FormWorker::~FormWorker() {
    Stop();
}

void FormWorker::Post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        if (stop_)
            return;
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void FormWorker::Stop() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        jobs_.clear();
    }
    wake_.notify_one();
    // A Stop called from inside a job would wait on its own thread, so in that case it does not
    // join.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

void FormWorker::Run() {
    while (true) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
            if (stop_)
                return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
    }
}

}  // namespace kestrelon::gui
