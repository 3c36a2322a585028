// Device requests run aside: on a thread of their own, in order, while the
// thread that asked for them (a window's, or the command line's main
// thread) keeps doing its own work and can give up waiting at any moment.
#pragma once

#include <condition_variable>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class RequestThread {
public:
    // A task handed to the thread; Wait tells when it has run.
    class Pending {
    public:
        // Waits up to `wait` for the task to have run; true once it has.
        bool Wait(std::chrono::milliseconds wait);

    private:
        friend class RequestThread;
        std::mutex m_mutex;
        std::condition_variable m_done;
        bool m_ran = false;
    };

    RequestThread() = default;
    // Runs what was handed over before it ends.
    ~RequestThread();
    RequestThread(const RequestThread&) = delete;
    RequestThread& operator=(const RequestThread&) = delete;

    // Runs `task` after those handed over before it. Without a thread to be
    // had, it runs here and now.
    std::shared_ptr<Pending> Start(std::function<void()> task);

    // Runs `request` aside and waits for it, running `pass` every 10 ms
    // meanwhile; without `pass` the request runs here.
    template <class Result>
    Result Run(const std::function<Result()>& request, const std::function<void()>& pass) {
        if (!pass) return request();
        Result result{};
        auto pending = Start([&result, &request] { result = request(); });
        while (!pending->Wait(std::chrono::milliseconds(10))) pass();
        return result;
    }

private:
    struct Item {
        std::function<void()> task;
        std::shared_ptr<Pending> pending;
    };
    void Loop();

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Item> m_queue;
    bool m_ending = false;
    std::thread m_thread;
};
