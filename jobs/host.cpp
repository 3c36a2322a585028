/*
 * Runs the host first, then times a requested stop from its first sighting and interrupts the
 * session at most once.
 */
#include "jobs/host.h"

#include "device/session.h"

void JobPass::operator()() {
    m_host.Pass();
    if (!m_host.StopRequested() || m_interrupted) return;
    const auto now = std::chrono::steady_clock::now();
    if (m_stopSeen == std::chrono::steady_clock::time_point{}) {
        m_stopSeen = now;
    } else if (now - m_stopSeen >= kStopGrace) {
        m_session.Interrupt();
        m_interrupted = true;
    }
}
