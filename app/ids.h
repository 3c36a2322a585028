// Fixed command and window ids of the main window and the search dialog.
#pragma once

#include <wx/defs.h>

enum {
    ID_LB_PLAYLIST = 0,
    ID_LB_ARTIST = 1,
    ID_LB_ALBUM = 2,
    ID_LB_MEDIATYPE = 3,

    ID_SUPPORT = 5999,
    ID_OPTION = 6000,
    ID_COPY = 6001,
    ID_QUERY = 6003,
    ID_WEB = 6004,
    ID_SELECT_ALL = 6008,
    ID_UNSELECT_ALL = 6009,
    ID_INVERSE_SELECT = 6010,
    ID_HELP = 6012,
    // Quit (Ctrl+Q). An id of the program's own: the busy rule lists it.
    ID_QUIT = 6013,
    ID_SELECT_NEW = 6014,
};

enum {
    ID_SEARCH_TIMER = 1,
};
