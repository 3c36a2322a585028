// Whether the desktop's notification service can be reached, asked of the
// session bus without waiting, so that a notification is sent only where
// something takes it and never holds the window up.
#pragma once

#include <functional>

// Asks the session bus whether the notification service
// (org.freedesktop.Notifications) runs or would be started for a call, and
// calls `then` with the answer on the thread that runs GLib's default main
// context (the window's). Returns at once. Without a session bus the answer
// is false, and no bus is started to give it.
void AskForNotificationService(std::function<void(bool)> then);
