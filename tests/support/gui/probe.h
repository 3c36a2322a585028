// What tests and benchmarks look at in the main window: its controls and
// its library, through the one friend the window has for them. They change
// the window only the way a user or the jobs do (commands, ShowLibrary).
#pragma once

#include "app/WidgetsFrame.h"

class FrameProbe {
public:
    explicit FrameProbe(WidgetsFrame* f)
        : library(f->m_itdb),
          panel(f->m_panel),
          status(f->m_statusText),
          playlists(f->m_lbPlaylist),
          artists(f->m_lbArtist),
          albums(f->m_lbAlbum),
          mediaTypes(f->m_lbMediaType),
          list(f->m_listCtrl),
          search(f->m_search),
          selection(f->m_selectionText),
          help(f->m_btnHelp),
          gauge(f->m_gauge),
          noticeSent(f->m_noticeSent),
          m_frame(f) {}

    Itdb_iTunesDB* const& library;
    wxPanel* const& panel;
    wxStaticText* const& status;
    wxListBox* const& playlists;
    wxListBox* const& artists;
    wxListBox* const& albums;
    wxListBox* const& mediaTypes;
    TrackListCtrl* const& list;
    wxSearchCtrl* const& search;
    wxStaticText* const& selection;  // the selection's summary on the status line
    wxButton* const& help;
    wxGauge* const& gauge;
    // The text of the last desktop notification the window decided on.
    const wxString& noticeSent;

    // Whether a copy that ran `ran` ends with a desktop notification, as the
    // window decides it now; and that notification, decided and sent.
    bool NoticeWanted(std::chrono::steady_clock::duration ran) { return m_frame->NoticeWanted(ran); }
    void NoticeJobEnd(std::chrono::steady_clock::duration ran, const wxString& title, const wxString& text) {
        m_frame->NoticeJobEnd(ran, title, text);
    }

private:
    WidgetsFrame* m_frame;
};

inline FrameProbe Probe(WidgetsFrame* f) {
    return FrameProbe(f);
}
