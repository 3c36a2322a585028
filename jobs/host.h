// What a job (the query, the copy) asks of whoever runs it: the window or
// the command line. A job runs on its host's thread, the one that iterates
// GLib's default main context; its device requests go out on the session's
// request thread, and while it waits for one it calls Pass.
#pragma once

#include <chrono>

class DeviceSession;

class JobHost {
public:
    virtual ~JobHost() = default;
    // Called every 10 ms at most while the job waits or works: a window
    // lets its events run when a pass is due, the command line lets the
    // device's notifications in and looks at its signals.
    virtual void Pass() = 0;
    // Whether the user asked the job to stop (Stop, Escape, Quit, Ctrl+C).
    virtual bool StopRequested() const = 0;
};

// The one place where a job passes to its host: it also ends a request of
// the session that is still out a second after the user asked to stop, so
// that Stop and Quit never wait for a device that does not answer.
class JobPass {
public:
    JobPass(JobHost& host, DeviceSession& session) : m_host(host), m_session(session) {}
    void operator()();
    // Whether a request was ended that way: the session wants renewing.
    bool Interrupted() const { return m_interrupted; }

    static constexpr std::chrono::seconds kStopGrace{1};

private:
    JobHost& m_host;
    DeviceSession& m_session;
    std::chrono::steady_clock::time_point m_stopSeen{};
    bool m_interrupted = false;
};
