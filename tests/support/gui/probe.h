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
          gauge(f->m_gauge) {}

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
};

inline FrameProbe Probe(WidgetsFrame* f) {
    return FrameProbe(f);
}
