// The main window's look between runs (settings/windowlook.h): the frame's
// size, place and maximised state, and the file list's column widths and
// sort. Put back as the window is made, followed while it lives, and kept
// in the key file when it goes.
#pragma once

#include <wx/gdicmn.h>

class LibraryBrowser;
class TrackListCtrl;
class wxEvent;
class wxTopLevelWindow;

class FrameLook {
public:
    // The size a window gets when none was kept, no larger than the screen.
    static constexpr int kFirstWidth = 960, kFirstHeight = 640;

    FrameLook(wxTopLevelWindow* frame, TrackListCtrl* list, LibraryBrowser* browser);
    ~FrameLook();
    FrameLook(const FrameLook&) = delete;
    FrameLook& operator=(const FrameLook&) = delete;

    // Before the frame is shown and after its columns are made: sizes and
    // places it as last kept (fitted to the screen it was on, or the main
    // one when that is gone), maximises it when it was, and gives the list
    // the kept column widths and sort.
    void Restore();
    // Puts the look into the key file's "Window" group and saves the file.
    void Keep();

private:
    void Follow(wxEvent& event);
    void Maximised(wxEvent& event);

    wxTopLevelWindow* m_frame;
    TrackListCtrl* m_list;
    LibraryBrowser* m_browser;
    // The frame's place and size while it is neither maximised nor
    // iconised, which a maximised window goes back to; and the one before,
    // for a window manager that sizes a window before it says it maximised
    // it.
    wxRect m_normal, m_before;
};
