// Helpers for tests that drive the real windows under Xvfb.
#pragma once

#include <wx/window.h>

#include <functional>

// Runs the event loop for about `ms` milliseconds (at least one pass).
void Pump(int ms = 50);
// Runs the event loop until `done` holds or `ms` elapse; returns done().
bool PumpUntil(const std::function<bool()>& done, int ms = 5000);
// Runs `action` from the event loop as soon as a modal dialog or menu is up,
// e.g. to press its buttons; call before the code that shows it.
void WhenModal(std::function<void()> action);
// Destroys every top-level window and lets pending deletions happen.
void DestroyAllWindows();
// The shown/hidden state a user sees.
bool IsShownOnScreen(wxWindow* w);
