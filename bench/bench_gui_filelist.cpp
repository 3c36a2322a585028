// The file list and filter panes at 40,000 tracks (4,000 artists, 8,000
// albums), in the real window: each step timed until the window is idle
// again, next to the plain way measured in the same run — a wxListBox filled
// by find-and-append and a normal-mode wxListCtrl with one item per row —
// and each keystroke in the search field.
// Run under tests/support/with-xvfb. Prints one line per figure.
#include "app/WidgetsFrame.h"
#include "tests/support/gui/probe.h"
#include "app/ids.h"
#include "library/TrackListCtrl.h"
#include "library/guarded.h"
#include "library/records.h"
#include "library/text.h"
#include "library/tracks.h"
#include "settings/uisetting.h"
#include "tests/support/gui/drive.h"
#include "tests/support/mklibrary.h"
#include "tests/support/temp.h"

#include <gpod/itdb.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/listbox.h>
#include <wx/listctrl.h>
#include <wx/panel.h>
#include <wx/srchctrl.h>
#include <wx/stopwatch.h>
#include <wx/uiaction.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// LoadLibrary hands these to the generator as text, and the range test in main clicks row 10,000,
// so kTracks has to stay at or above that.
constexpr int kTracks = 40000, kArtists = 4000, kAlbums = 8000, kPlaylists = 10;
// An odd count makes the median a real middle value: with 5 sorted times, index 5 / 2 = 2 is the
// third of them.
constexpr int kRuns = 5;
constexpr long kNaiveBudgetMs = 20000;  // the plain pane fill is cut off here

// The wait for idle lies inside the timed span, so events a step leaves behind, such as repaints,
// count towards it as well as the call itself. The microsecond reading divided by 1000 keeps
// fractions of a millisecond.
double TimeMs(const std::function<void()>& step, wxWindow* w) {
    wxStopWatch sw;
    step();
    WaitIdle(w);
    return sw.TimeInMicro().ToDouble() / 1000.0;
}

struct Runs {
    double min, median;  // ms
};

// Several runs of a step (with `before` untimed before each).
Runs RunsMs(const std::function<void()>& step, wxWindow* w, const std::function<void()>& before = nullptr) {
    std::vector<double> t;
    for (int i = 0; i < kRuns; ++i) {
        // The preparation is brought to idle before the clock starts; otherwise its leftover
        // events would be handled, and charged, in the timed step.
        if (before) {
            before();
            WaitIdle(w);
        }
        t.push_back(TimeMs(step, w));
    }
    std::sort(t.begin(), t.end());
    return Runs{t.front(), t[t.size() / 2]};
}

// A line of /proc/self/status in MB ("VmRSS:" now, "VmHWM:" the peak).
long RssMb(const char* field) {
    // The field is passed with its colon, since the text right after it is parsed as the number:
    // atol skips the blanks and stops at the unit. The figure is in kB, so 153600 gives 150.
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long kb = -1;
    size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, n) == 0) kb = std::atol(line + n);
    std::fclose(f);
    return kb / 1024;
}

// Resident MB of the mappings whose path contains `part`.
long MappedMb(const char* part) {
    // A mapping in smaps is a header line with its address range and path, followed by attribute
    // lines. `match` remembers the verdict on the last header, so an Rss line is added only when
    // it belongs to a wanted mapping. A library is usually mapped in several pieces, hence the
    // sum: 2048 kB and 1024 kB give 3 MB.
    FILE* f = std::fopen("/proc/self/smaps", "r");
    if (!f) return -1;
    char line[512];
    bool match = false;
    long kb = 0;
    while (std::fgets(line, sizeof line, f)) {
        unsigned long a, b;
        // Both hexadecimal numbers are required because an attribute name can begin with a hex
        // digit: "AnonHugePages:" yields one number from its A and then fails at the dash.
        if (std::sscanf(line, "%lx-%lx ", &a, &b) == 2)
            match = std::strstr(line, part) != nullptr;
        else if (match && std::strncmp(line, "Rss:", 4) == 0)
            kb += std::atol(line + 4);
    }
    std::fclose(f);
    return kb / 1024;
}

std::string LoadAverage() {
    // The fallback carries its own newline, as the line from /proc does, because the caller's
    // format ends with this text and adds none.
    char buf[128] = "?\n";
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (!std::fgets(buf, sizeof buf, f)) std::strcpy(buf, "?\n");
        std::fclose(f);
    }
    return buf;
}

// The ratio is plain time over our median, so larger is better for the window: 2000 ms against 100
// ms prints 20.0x. The floor of 0.01 ms avoids a division by zero. When the plain fill was cut off
// its time is only a lower bound, and both it and the ratio get a ">".
void Report(const char* what, Runs ours, double plain, const char* target, bool plainCut = false) {
    std::printf("%-34s min %7.1f ms  median %7.1f ms   plain way %s%9.1f ms   ratio %s%6.1fx   target %s\n", what,
                ours.min, ours.median, plainCut ? ">" : " ", plain, plainCut ? ">" : " ",
                plain / std::max(ours.median, 0.01), target);
    std::fflush(stdout);
}

// The plain way: panes filled by a linear search of the list box and one
// append per new entry, rows inserted one by one into a normal-mode list.
struct Plain {
    // The controls are children of the parent window, which deletes them; this struct only borrows
    // them and must not be used once that window is gone.
    wxListBox* boxes[3];
    wxListCtrl* list;
    // FillPanes starts this count afresh, but never clears `cut`, so `cut` tells whether any fill
    // so far ran out of time.
    int tracksDone = 0;
    bool cut = false;

    explicit Plain(wxWindow* parent) {
        for (wxListBox*& b : boxes) b = new wxListBox(parent, wxID_ANY, wxDefaultPosition, wxSize(180, 120));
        list = new wxListCtrl(parent, wxID_ANY, wxDefaultPosition, wxSize(760, 250), wxLC_REPORT);
        // Columns go in by ascending key, which makes a column's index equal to its key; AddRow
        // relies on this when it writes cells.
        for (int key = 0; key < COLUMN_COUNT; ++key)
            list->InsertColumn(key, g_columns[key].title, wxLIST_FORMAT_LEFT, g_columns[key].width);
    }

    // Each call may compare the text with every entry present, so the cost of a fill grows with
    // tracks times distinct entries: for albums, up to 8,000 comparisons for each of 40,000
    // tracks. The search is case-sensitive, so texts that differ in case get separate entries.
    static int FindAdd(wxListBox* box, const wxString& text) {
        int found = box->FindString(text, true);
        return found != wxNOT_FOUND ? found : box->Append(text);
    }

    // InsertItem already sets column 0, the title, so the loop over the cells begins at key 1. The
    // track pointer stored as item data is what SortItems later passes to SortCallback. Rows are
    // added selected, and the odd ones get the other background.
    void AddRow(Itdb_Track* t) {
        long row = list->InsertItem(list->GetItemCount(), wxString(_locale_from_utf8(t->title)));
        list->SetItemPtrData(row, reinterpret_cast<wxUIntPtr>(t));
        for (int key = 1; key < COLUMN_COUNT; ++key) list->SetItem(row, key, wxString(CellText(t, key)));
        list->SetItemState(row, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
        if (row % 2) list->SetItemBackgroundColour(row, clrDisable);
    }

    // Tracks without an artist, album or file type add nothing to that box but still count as
    // done. The budget is checked after each track, so the fill ends with the track that goes over
    // it, and tracksDone includes that one.
    void FillPanes(Itdb_Playlist* mpl, long budgetMs) {
        wxStopWatch sw;
        for (wxListBox* b : boxes) b->Clear();
        tracksDone = 0;
        for (GList* m = mpl->members; m; m = m->next) {
            Itdb_Track* t = static_cast<Itdb_Track*>(m->data);
            if (t->artist) FindAdd(boxes[0], wxString(_locale_from_utf8(t->artist)));
            if (t->album) FindAdd(boxes[1], wxString(_locale_from_utf8(t->album)));
            if (t->filetype) FindAdd(boxes[2], wxString(_locale_from_utf8(t->filetype)));
            ++tracksDone;
            if (sw.Time() > budgetMs) {
                cut = true;
                return;
            }
        }
    }

    // Clearing is part of the work: the first call in main meets an empty list, the second also
    // pays for removing all the rows of the first.
    void FillList(Itdb_Playlist* mpl) {
        list->DeleteAllItems();
        for (GList* m = mpl->members; m; m = m->next) AddRow(static_cast<Itdb_Track*>(m->data));
    }
};

// wxListCtrl passes the item data of two rows, here the track pointers set in AddRow, and the
// third argument of SortItems unchanged, which serves as the column key. CompareTrackInfo takes
// the pointers as longs, as the sort check in main does too.
int SortCallback(wxIntPtr a, wxIntPtr b, wxIntPtr key) {
    return CompareTrackInfo(static_cast<long>(a), static_cast<long>(b), static_cast<long>(key));
}

// The fixed seed keeps the library the same from one run to the next, so figures can be compared.
// On failure the reason goes to stderr and the result is null. The directory must outlive the
// call, as ReaderPeakMb reads the same library again.
Itdb_iTunesDB* LoadLibrary(const TempDir& dir) {
    std::string err;
    if (!MakeLibrary(dir.path(),
                     {"--tracks", std::to_string(kTracks), "--artists", std::to_string(kArtists), "--albums",
                      std::to_string(kAlbums), "--playlists", std::to_string(kPlaylists), "--seed", "6", "--no-media"},
                     &err)) {
        std::fprintf(stderr, "mklibrary failed: %s\n", err.c_str());
        return nullptr;
    }
    // As the program reads it: the reader process parses, this one builds
    // the tracks from its answer.
    const Handover read = ReadLibraryGuarded(dir.path());
    if (!read.ok) {
        std::fprintf(stderr, "read: %s\n", read.why.c_str());
        return nullptr;
    }
    return BuildItdb(read.records);
}

// The peak resident size of the reader process on the library, in MB: the
// reader run once more on its own, as the program runs it (in the
// environment of a libgpod reader).
long ReaderPeakMb(const std::string& root) {
    // wait4 reports the usage of this one child, so neither the earlier reader nor this process is
    // mixed in. The strings behind the argument and environment pointers live in the child until
    // execve replaces it. Standard error is left alone, so messages from the reader still show.
    const pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 3);
        const std::string reader = reader_path();
        const std::vector<std::string> env = LibgpodReaderEnvironment();
        std::vector<char*> envp;
        for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
        const char* argv[] = {reader.c_str(), root.c_str(), nullptr};
        execve(reader.c_str(), const_cast<char**>(argv), envp.data());
        // _exit skips the exit handlers and stdio buffers copied from the parent, which would
        // otherwise run or be written twice. The 127 ends up as -1 below.
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    // The failed fork is tested first because wait4 with -1 would wait for any child at all. A
    // reader that was killed or returned an error gives -1 rather than the peak of a partial read.
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return usage.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char** argv) {
    // As the program does at start (app/main.cpp): no OpenGL probe.
    setenv("GDK_GL", "disable", 0);
    if (!StartWx(argc, argv)) return 1;
    // Declared outside the block so that it survives it; the block's end destroys the temporary
    // directories and other locals before the toolkit is shut down.
    int rc = 0;
    {
        ScopedHome home;
        _init_uisetting(&g_ui);
        TempDir libDir;
        long startMb = RssMb("VmRSS:");
        Itdb_iTunesDB* db = LoadLibrary(libDir);
        if (!db) {
            wxEntryCleanup();
            return 1;
        }
        const long readerPeakMb = ReaderPeakMb(libDir.path());
        const long loadedMb = RssMb("VmRSS:");
        Itdb_Playlist* mpl = itdb_playlist_mpl(db);
        std::printf("library: %u tracks, %d artists, %d albums, %u playlists; %d runs each (min and median; the targets are for the median); load average %s",
                    g_list_length(mpl->members), kArtists, kAlbums, g_list_length(db->playlists), kRuns,
                    LoadAverage().c_str());

        WidgetsFrame* f = new WidgetsFrame(wxT("Halvorn Tunesluice for Mac"));
        WaitIdle(f);
        f->ShowLibrary(db, 0, "");

        Runs rebuild = RunsMs([&] { f->RebuildList(); }, f);
        // Entry 0 stands for all artists and is not one itself, so a pane with 4,001 entries holds
        // 4,000 artists.
        long artistEntries = static_cast<long>(Probe(f).artists->GetCount()) - 1;
        // Going back to entry 0 untimed before each run makes every timed choice a real change
        // from all rows to one artist's.
        Runs paneFew = RunsMs([&] { Choose(Probe(f).artists, 1); }, f, [&] { Choose(Probe(f).artists, 0); });
        // This has to be read here, while the last run's single artist is still chosen; the next
        // line brings all rows back.
        long fewRows = Probe(f).list->GetItemCount();
        Choose(Probe(f).artists, 0);
        Runs paneAll = RunsMs([&] { Choose(Probe(f).artists, 0); }, f, [&] { Choose(Probe(f).artists, 1); });
        long allRows = Probe(f).list->GetItemCount();
        Runs sortArtist = RunsMs([&] { ClickHeader(f, 2); }, f);
        // Size has to be the last header clicked: its order must still be in force for the pane
        // steps and the sortKept check below.
        Runs sortSize = RunsMs([&] { ClickHeader(f, 1); }, f);
        // Without the untimed unselect, runs 2 to 5 would select rows that are already selected.
        Runs selectAll = RunsMs([&] { Command(f, ID_SELECT_ALL); }, f, [&] { Command(f, ID_UNSELECT_ALL); });
        Runs inverseAll = RunsMs([&] { Command(f, ID_INVERSE_SELECT); }, f, [&] { Command(f, ID_SELECT_ALL); });
        // A range the user selects with a click and a shift-click: the list
        // then has to read it back once.
        const long rangeRows = 10000;
        // Clearing first leaves exactly rows 0 to 9,999 selected, whatever the previous inverse
        // left behind.
        auto userRange = [&] {
            Command(f, ID_UNSELECT_ALL);
            ClickRow(f, 0, false);
            ClickRow(f, rangeRows - 1, true);
        };
        long rangeSelected = 0;
        Runs inverseRange = RunsMs([&] { Command(f, ID_INVERSE_SELECT); }, f,
                                       [&] {
                                           userRange();
                                           // Counted during the preparation, since the timed
                                           // inverse then changes the selection. Each run
                                           // overwrites it, so the last one is reported.
                                           rangeSelected = Probe(f).list->GetSelectedItemCount();
                                       });
        // Panes that narrow each other, under the Size sort of above, which
        // they keep: back from a playlist to the whole library refills the
        // Artist (4,000) and Album (8,000) panes.
        Runs panePlaylist = RunsMs([&] { Choose(Probe(f).playlists, 0); }, f, [&] { Choose(Probe(f).playlists, 1); });
        Runs paneSorted = RunsMs([&] { Choose(Probe(f).artists, 0); }, f, [&] { Choose(Probe(f).artists, 1); });
        bool sortKept = true;
        const std::vector<TrackRow>& listed = Probe(f).list->Rows();
        // Comparing neighbours is enough to prove the whole order. Equal sizes are allowed: 5, 5,
        // 7 passes and 7, 5 fails, while a list of fewer than two rows passes. The rows must be
        // checked before the search below changes the list.
        for (size_t i = 1; i < listed.size(); ++i)
            sortKept &= CompareTrackInfo(reinterpret_cast<long>(listed[i - 1].track),
                                         reinterpret_cast<long>(listed[i].track), 1) <= 0;
        const long albumEntries = static_cast<long>(Probe(f).albums->GetCount()) - 1;

        // Typing a search and taking it back, a key at a time. The first key
        // folds the library's texts, once.
        const wxString query = wxT("cafe nino");
        // Negative means not yet taken, so only the first key of the first run lands here and its
        // one-time cost stays out of the median. The rest are 5 runs of 9 keys typed and 9
        // deleted, less that one: 89 figures.
        double firstKey = -1;
        std::vector<double> keys;
        long found = 0;
        for (int run = 0; run < kRuns; ++run) {
            for (size_t i = 0; i < query.size(); ++i) {
                const double ms = TimeMs([&] { Probe(f).search->AppendText(query[i]); }, f);
                if (firstKey < 0)
                    firstKey = ms;
                else
                    keys.push_back(ms);
            }
            // Read between typing and deleting, the only moment when the whole query is in the
            // field.
            found = Probe(f).list->GetItemCount();
            // Deletes from the end, one character at a time, so the field is empty again before
            // the next run types.
            for (long i = static_cast<long>(query.size()); i > 0; --i)
                keys.push_back(TimeMs([&] { Probe(f).search->Remove(i - 1, i); }, f));
        }
        std::sort(keys.begin(), keys.end());
        const Runs keystroke{keys.front(), keys[keys.size() / 2]};
        const long afterSearch = Probe(f).list->GetItemCount();

        // The high-water mark never falls, so it has to be read before the plain window exists, or
        // that window's memory would count as the program's.
        long peak = RssMb("VmHWM:");
        long llvmMb = MappedMb("libLLVM");

        // The plain way, in a second window of the same size.
        wxFrame* pf = new wxFrame(nullptr, wxID_ANY, wxT("plain"));
        wxPanel* panel = new wxPanel(pf);
        Plain plain(panel);
        pf->SetClientSize(f->GetClientSize());
        pf->Show();
        plain.list->SetSize(Probe(f).list->GetSize());
        WaitIdle(pf);
        // Panes and list are timed apart because only the pane fill has a budget; their sum stands
        // against our rebuild.
        double plainPanes = TimeMs([&] { plain.FillPanes(mpl, kNaiveBudgetMs); }, pf);
        int panesDone = plain.tracksDone;
        bool panesCut = plain.cut;
        double plainList = TimeMs([&] { plain.FillList(mpl); }, pf);
        double plainPane = TimeMs([&] { plain.FillList(mpl); }, pf);
        double plainSort = TimeMs([&] { plain.list->SortItems(SortCallback, 2); }, pf);
        long n = plain.list->GetItemCount();
        double plainSelectAll = TimeMs(
            [&] {
                for (long i = 0; i < n; ++i) plain.list->SetItemState(i, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
            },
            pf);
        // Inverse from everything selected, as the plain way walks it.
        double plainInverse = TimeMs(
            [&] {
                // The selection is recorded in full before any row is changed, so the walk by
                // GetNextItem never sees its own edits. With rows 0 and 2 of three selected, the
                // marks are 1, 0, 1 and only row 1 ends up selected.
                std::vector<char> marks(static_cast<size_t>(n), 0);
                for (long i = plain.list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); i >= 0;
                     i = plain.list->GetNextItem(i, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED))
                    marks[static_cast<size_t>(i)] = 1;
                for (long i = 0; i < n; ++i)
                    plain.list->SetItemState(i, marks[static_cast<size_t>(i)] ? 0 : wxLIST_STATE_SELECTED,
                                             wxLIST_STATE_SELECTED);
            },
            pf);

        double plainRebuild = plainPanes + plainList;
        if (panesCut)
            std::printf("(plain pane fill stopped after %d of %ld tracks at %.0f ms)\n", panesDone, allRows,
                        plainPanes);
        Report("rebuild (panes and list)", rebuild, plainRebuild, "250 ms", panesCut);
        std::printf("%-34s min %7.1f ms  median %7.1f ms   (%ld rows of one artist of %ld)\n",
                    "pane selection, one artist", paneFew.min, paneFew.median,
                    fewRows, artistEntries);
        Report("pane selection, every row", paneAll, plainPane, "50 ms");
        Report("header sort, Artist", sortArtist, plainSort, "100 ms");
        std::printf("%-34s min %7.1f ms  median %7.1f ms\n", "header sort, Size", sortSize.min, sortSize.median);
        Report("select all", selectAll, plainSelectAll, "50 ms");
        Report("inverse selection, all selected", inverseAll, plainInverse, "50 ms");
        std::printf("%-34s min %7.1f ms  median %7.1f ms   target 50 ms (%ld rows selected with a click and a "
                    "shift-click)\n",
                    "inverse of a user's range", inverseRange.min, inverseRange.median, rangeSelected);
        std::printf(
            "%-34s min %7.1f ms  median %7.1f ms   target 50 ms (Artist and Album panes refilled, sorted "
            "by Size)\n",
            "pane click, playlist to all", panePlaylist.min, panePlaylist.median);
        std::printf(
            "%-34s min %7.1f ms  median %7.1f ms   target 50 ms (%ld albums back in their pane; the sort "
            "by Size %s)\n",
            "pane click, artist to all, sorted", paneSorted.min, paneSorted.median, albumEntries,
            sortKept ? "kept" : "LOST");
        std::printf("%-34s %9.1f ms   (folds the texts of the library, once)\n", "search, first keystroke", firstKey);
        std::printf(
            "%-34s min %7.1f ms  median %7.1f ms   target 30 ms (%zu keystrokes typing and deleting "
            "\"%s\": %ld rows found of %ld, %ld after)\n",
            "search, a keystroke", keystroke.min, keystroke.median, keys.size(), query.utf8_str().data(), found,
            allRows, afterSearch);
        std::printf(
            "%-34s %9ld MB   target 150 MB (the program's peak resident size over the whole run: the "
            "read, the window and every step above, before the plain way)\n",
            "peak memory, program", peak);
        std::printf(
            "%-34s %9ld MB   target 150 MB (the reader process, where libgpod reads the whole file "
            "and parses it; it has ended before the program builds the window's tracks)\n",
            "peak memory, reader", readerPeakMb);
        std::printf("%-34s %9ld MB   (after toolkit start-up; with the library loaded %ld MB)\n", "  program at start",
                    startMb, loadedMb);
        // Skips the line both when no such mapping exists (0) and when smaps could not be opened
        // (-1).
        if (llvmMb > 0)
            std::printf(
                "%-34s %9ld MB   (libLLVM, loaded by the GL driver when GTK probes OpenGL; GDK_GL=disable "
                "avoids it)\n",
                "  of which a GL driver", llvmMb);
        // Besides the medians and memory peaks, two checks of correctness decide the result: the
        // Size order must have survived the pane changes, and clearing the search must bring back
        // every row. A missed target exits with 2, which keeps it apart from the 1 of a failed
        // set-up.
        rc = (rebuild.median <= 250 && paneAll.median <= 50 && paneFew.median <= 50 && sortArtist.median <= 100 &&
              sortSize.median <= 100 && selectAll.median <= 50 && inverseAll.median <= 50 &&
              inverseRange.median <= 50 && panePlaylist.median <= 50 && paneSorted.median <= 50 && sortKept &&
              keystroke.median <= 30 && afterSearch == allRows && peak <= 150 && readerPeakMb <= 150)
                 ? 0
                 : 2;
        if (rc) std::printf("a target was missed\n");
        pf->Destroy();
        f->Destroy();
        // Destroy on a frame only queues its deletion, so the event loop gets a few turns while
        // the locals of this block still exist.
        for (int i = 0; i < 3; ++i) wxTheApp->Yield(true);
    }
    wxTheApp->ProcessPendingEvents();
    wxEntryCleanup();
    return rc;
}
