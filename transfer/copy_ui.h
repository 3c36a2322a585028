// The copy job's window side.
#pragma once

#include <wx/string.h>

#include <functional>

class wxWindow;

// Every message box of the copy goes through here. When the hook is set (by a
// test), it answers in place of the user and no box is shown: it gets the
// box's parent, message, caption and style, and returns the button id.
extern std::function<int(wxWindow*, const wxString&, const wxString&, long)> g_copyMessageBoxHook;
int CopyMessageBox(wxWindow* parent, const wxString& message, const wxString& caption, long style);

// What shows the destination folder when the job ends; the folder is passed
// as one argument, never through a shell.
extern const char* g_folderOpener;  // "xdg-open"
