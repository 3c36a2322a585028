/*
 * Runs queued tasks one after another on a single worker, which the first Start creates. m_mutex
 * guards the queue and the ending flag, while each Pending has its own mutex for its m_ran flag,
 * so waiting for one task does not hold up the queue.
 */
#include "device/aside.h"

#include <system_error>

bool RequestThread::Pending::Wait(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_done.wait_for(lock, wait, [this] { return m_ran; });
}

RequestThread::~RequestThread() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ending = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

std::shared_ptr<RequestThread::Pending> RequestThread::Start(std::function<void()> task) {
    auto pending = std::make_shared<Pending>();
    bool here = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_thread.joinable()) {
            try {
                m_thread = std::thread([this] { Loop(); });
            } catch (const std::system_error&) {
                here = true;
            }
        }
        if (!here) m_queue.push_back(Item{std::move(task), pending});
    }
    // With no worker to be had, the task runs after m_mutex is released, so it may call Start
    // itself.
    if (here) {
        task();
        std::lock_guard<std::mutex> lock(pending->m_mutex);
        pending->m_ran = true;
        return pending;
    }
    m_changed.notify_all();
    return pending;
}

void RequestThread::Loop() {
    for (;;) {
        Item item;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_changed.wait(lock, [this] { return m_ending || !m_queue.empty(); });
            // Reached with an empty queue only when ending, so tasks already queued still run.
            if (m_queue.empty()) return;
            item = std::move(m_queue.front());
            m_queue.pop_front();
        }
        item.task();
        {
            std::lock_guard<std::mutex> lock(item.pending->m_mutex);
            item.pending->m_ran = true;
        }
        item.pending->m_done.notify_all();
    }
}
