// Main-window handlers of the copy job.
#include "transfer/copy_ui.h"

#include "app/WidgetsFrame.h"
#include "device/session.h"
#include "library/TrackListCtrl.h"
#include "library/text.h"
#include "settings/uisetting.h"
#include "transfer/naming.h"
#include "transfer/transfer.h"

#include <gpod/itdb.h>
#include <wx/app.h>
#include <wx/gauge.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/utils.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

std::function<int(wxWindow*, const wxString&, const wxString&, long)> g_copyMessageBoxHook;
const char* g_folderOpener = "xdg-open";

int CopyMessageBox(wxWindow* parent, const wxString& message, const wxString& caption, long style) {
    if (g_copyMessageBoxHook) return g_copyMessageBoxHook(parent, message, caption, style);
    wxMessageDialog box(parent, message, caption, style);
    return box.ShowModal();
}

namespace {

void Say(const char* line) {
    std::puts(line);
    std::fflush(stdout);
}

wxString Converted(const char* text, const wchar_t* fallback) {
    return text ? wxString(_locale_from_utf8(text)) : wxString(fallback);
}

}  // namespace

void WidgetsFrame::OnCopy(wxCommandEvent&) {
    // Like the other commands that touch tracks or rows, a second copy waits
    // for the running one: the menus stay live while it yields.
    if (m_copying) return;
    const char* home = std::getenv("HOME");
    // The paths are handed on as text: a HOME that is not UTF-8 could not be
    // written back, and the files would land somewhere else.
    const std::string folder = home ? std::string(home) + "/" + "/iphone.backup" + "/" : std::string();
    const wxString destination = wxString::FromUTF8(folder.c_str());
    if (!home || destination.empty()) {
        CopyMessageBox(this, wxT("Cannot copy: HOME is not set, so there is no iphone.backup folder to copy into."),
                       wxT("Copy"), wxOK | wxICON_ERROR);
        return;
    }
    mkdir(folder.c_str(), 0777);

    const long rowCount = m_listCtrl->GetItemCount();
    std::vector<char> flags = m_listCtrl->SelectionMarks();
    flags.resize(static_cast<size_t>(rowCount), 0);
    int64_t total = 0, done = 0;
    for (long row = 0; row < rowCount; ++row)
        if (flags[static_cast<size_t>(row)])
            if (Itdb_Track* track = m_listCtrl->TrackAt(row)) total += track->size;

    EnableControl(false);
    m_copying = true;

    for (long row = 0; row < rowCount; ++row) {
        Itdb_Track* track = m_listCtrl->TrackAt(row);
        if (!flags[static_cast<size_t>(row)] || !track) continue;
        if (track->ipod_path) {
            wxString title = Converted(track->title, L"");
            wxString source = Converted(track->ipod_path, L"");
            source.Replace(wxT(":"), wxT("/"));
            wxString album = Converted(track->album, L"Unknown album");
            wxString artist = Converted(track->artist, L"Unknown artist");
            std::wstring a = artist.ToStdWstring(), b = album.ToStdWstring(), t = title.ToStdWstring();
            get_valid_path_name(a);
            get_valid_path_name(b);
            get_valid_path_name(t);
            artist = a;
            album = b;
            title = t;
            m_statusText->SetLabel(artist + wxT("/") + album + wxT("/") + title);
            m_topSizer->Layout();
            CopyFile(source, destination, artist, album, title, done, total, track->size);
        }
        done += track->size;
        int percent = GaugePercent(done, total);
        if (percent >= 0) m_gauge->SetValue(percent);
    }

    m_gauge->SetValue(0);
    m_copying = false;
    EnableControl(true);
    m_statusText->SetLabel(wxT("Ready to copy."));
    m_statusText->Update();
    m_topSizer->Layout();

    const std::string opened = destination.ToStdString(wxConvUTF8);
    const char* argv[] = {g_folderOpener, opened.c_str(), nullptr};
    wxExecute(argv, wxEXEC_ASYNC);

    if (m_closePending) Close(false);
}

int WidgetsFrame::CopyFile(wxString source, wxString destination, wxString artist, wxString album,
                           wxString title, int64_t done, int64_t total, int64_t size) {
    const std::string folder = MakeTrackFolder(ToUtf8(destination.ToStdWstring()), ToUtf8(artist.ToStdWstring()),
                                               ToUtf8(album.ToStdWstring()), g_ui.copy_to_one_folder != 0);
    const bool untitled = title.empty();
    if (untitled) title = wxT("Untitled");

    const std::string src = ToUtf8(source.ToStdWstring());
    const std::string ext = SourceExtension(src);
    if (ext.empty()) return kCopySourceFailed;

    // Leave room for the extension and the widest numbered suffix, so a long
    // title still fits in one file name.
    const std::string base = folder + FitStem(ToUtf8(title.ToStdWstring()), ext.size() + (untitled ? 7 : 0));
    std::string target = base + ext;

    if (untitled) {
        if (!FreeUntitledTarget(base, ext, &target)) return kCopyTargetFailed;
    } else if (!g_ui.always_overwrite && AnyObjectExists(target)) {
        wxString message = wxT("File already exists! \nArtist: ") + artist + wxT(" \nAlbum: ") + album +
                           wxT("\nTitle: ") + title;
        if (CopyMessageBox(this, message, wxT("Overwrite confirm"), wxYES_NO | wxNO_DEFAULT | wxICON_INFORMATION) ==
            wxID_NO)
            return kCopyDeclined;
    }

    if (size == 0) Say("Cannot copy src file, file size is zero ");

    int64_t progress = done;
    return TransferDeviceFile(hAFC, src, target, [&](uint32_t length) {
        progress += length;
        // Repainting costs about half a block's time on a USB 2.0 link, so
        // the gauge is repainted when its value moves, which looks the same.
        int percent = GaugePercent(progress, total);
        if (percent >= 0 && percent != m_gauge->GetValue()) {
            m_gauge->SetValue(percent);
            m_gauge->Refresh(true);
            m_gauge->Update();
        }
        wxYield();
    });
}
