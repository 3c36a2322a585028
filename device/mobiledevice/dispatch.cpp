// libusbmuxd and libirecovery report devices on threads of their own. Every
// event is queued here and run from GLib's default main context, which the
// GUI thread iterates (wxGTK does so inside modal loops as well), so the
// program's callbacks only ever run on that thread.
#include "device/mobiledevice/internal.h"

#include <glib.h>

#include <deque>
#include <mutex>

namespace md {
namespace {

std::mutex g_mutex;
std::deque<std::function<void()>> g_queue;
bool g_scheduled = false;

gboolean Drain(gpointer) {
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            if (g_queue.empty()) {
                g_scheduled = false;
                return G_SOURCE_REMOVE;
            }
            task = std::move(g_queue.front());
            g_queue.pop_front();
        }
        task();
    }
}

}  // namespace

void PostToMainThread(std::function<void()> task) {
    bool schedule = false;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_queue.push_back(std::move(task));
        if (!g_scheduled) schedule = g_scheduled = true;
    }
    if (schedule) {
        // An idle source on the default context runs on whichever thread
        // iterates that context; g_main_context_invoke could run it here.
        GSource* source = g_idle_source_new();
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        g_source_set_callback(source, Drain, nullptr, nullptr);
        g_source_attach(source, nullptr);
        g_source_unref(source);
    }
}

}  // namespace md
