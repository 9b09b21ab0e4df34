#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace kestrelon::gui {

// One thread that carries out the window's requests to the state object in the order they
// were made. Those requests may wait minutes for the request lock or the pin pad; the GUI
// thread must not.
class FormWorker {
public:
    FormWorker();
    ~FormWorker();
    FormWorker(const FormWorker &) = delete;
    FormWorker &operator=(const FormWorker &) = delete;

    void Post(std::function<void()> job);
    // Lets the job being carried out finish, drops the others and ends the thread. Later
    // posts are dropped.
    void Stop();

private:
    void Run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace kestrelon::gui
