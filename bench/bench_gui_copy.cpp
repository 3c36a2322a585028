// Copy throughput of the program through its real window against the
// simulated device on a USB 2.0-like link (--latency-us 250 --rate 35),
// next to raw libimobiledevice reads of the same files in the same run, at
// the program's request size (10,240 bytes) and at 1 MiB. Also prints the
// cost of the gauge repaint and event-loop pass the copy makes per block,
// and of showing each track's name on the status line.
//
//   tests/support/with-xvfb build/bench/bench_gui_copy [MEGABYTES]   (default 200)
#include "app/WidgetsFrame.h"
#include "app/ids.h"
#include "device/session.h"
#include "library/TrackListCtrl.h"
#include "settings/uisetting.h"
#include "tests/support/gui/drive.h"
#include "tests/support/mklibrary.h"
#include "tests/support/simdevice.h"
#include "tests/support/temp.h"
#include "transfer/copy_ui.h"
#include "transfer/transfer.h"

#include <gpod/itdb.h>
#include <libimobiledevice/afc.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <wx/app.h>
#include <wx/gauge.h>
#include <wx/init.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Reads every file once through libimobiledevice in requests of `block`
// bytes; returns the bytes read.
long long RawRead(const std::vector<std::string>& paths, uint32_t block) {
    idevice_t device = nullptr;
    lockdownd_client_t lockdown = nullptr;
    afc_client_t afc = nullptr;
    lockdownd_service_descriptor_t service = nullptr;
    long long total = 0;
    if (idevice_new(&device, nullptr) == IDEVICE_E_SUCCESS &&
        lockdownd_client_new_with_handshake(device, &lockdown, "bench") == LOCKDOWN_E_SUCCESS &&
        lockdownd_start_service(lockdown, AFC_SERVICE_NAME, &service) == LOCKDOWN_E_SUCCESS &&
        afc_client_new(device, service, &afc) == AFC_E_SUCCESS) {
        std::vector<char> buffer(block);
        for (const std::string& path : paths) {
            uint64_t handle = 0;
            if (afc_file_open(afc, path.c_str(), AFC_FOPEN_RDONLY, &handle) != AFC_E_SUCCESS) continue;
            for (;;) {
                uint32_t got = 0;
                if (afc_file_read(afc, handle, buffer.data(), block, &got) != AFC_E_SUCCESS || got == 0) break;
                total += got;
            }
            afc_file_close(afc, handle);
        }
    }
    if (afc) afc_client_free(afc);
    if (service) lockdownd_service_descriptor_free(service);
    if (lockdown) lockdownd_client_free(lockdown);
    if (device) idevice_free(device);
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    const int megabytes = argc > 1 ? std::atoi(argv[1]) : 200;
    const int fileSize = 4000000;
    const int files = megabytes * 1000000 / fileSize;

    TempDir media;
    std::string error;
    if (!MakeLibrary(media.path(), {"--tracks", std::to_string(files), "--artists", "5", "--albums", "10",
                                    "--min-size", std::to_string(fileSize), "--max-size", std::to_string(fileSize)},
                     &error)) {
        std::fprintf(stderr, "mklibrary: %s\n", error.c_str());
        return 1;
    }
    SimDevice sim(media.path(), {"--latency-us", "250", "--rate", "35"});
    sim.UseInThisProcess();

    if (!StartWx(argc, argv)) return 1;
    ScopedHome home;
    _init_uisetting(&g_ui);
    g_folderOpener = "true";

    afc_main();
    for (auto t = Clock::now(); !connected && Since(t) < 10;) Pump(10);
    auto* frame = new WidgetsFrame(wxT("Halvorn Tunesluice for Mac"));
    Pump(200);
    const long rows = frame->m_listCtrl->GetItemCount();
    std::vector<std::string> paths;
    long long recorded = 0;
    for (long r = 0; r < rows; ++r) {
        Itdb_Track* t = frame->m_listCtrl->TrackAt(r);
        std::string p = t->ipod_path;
        for (char& c : p)
            if (c == ':') c = '/';
        paths.push_back(p);
        recorded += t->size;
    }
    frame->m_listCtrl->SelectAllRows(true);

    auto t0 = Clock::now();
    long long raw10k = RawRead(paths, 10240);
    double raw10kSeconds = Since(t0);
    t0 = Clock::now();
    long long raw1m = RawRead(paths, 1 << 20);
    double raw1mSeconds = Since(t0);

    // The same transfer loop with no window work per block.
    t0 = Clock::now();
    long long bare = 0;
    for (const std::string& p : paths)
        TransferDeviceFile(hAFC, p, home / "bare.bin", fileSize, [&](uint32_t n) {
            bare += n;
            return true;
        });
    double bareSeconds = Since(t0);

    long long before = sim.Stat("afc_bytes_read");
    t0 = Clock::now();
    {
        wxCommandEvent copy(wxEVT_BUTTON, ID_COPY);
        // The copy's diagnostic lines would drown the figures.
        std::fflush(stdout);
        int saved = dup(STDOUT_FILENO);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        frame->OnCopy(copy);
        std::fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(null);
        close(saved);
    }
    double copySeconds = Since(t0);
    long long copied = sim.Stat("afc_bytes_read") - before;

    // What a block's gauge repaint and event-loop pass cost, alone: the copy
    // repaints only when the value moves (about 100 times a job) and runs the
    // event loop after every block.
    const int passes = 3000;
    t0 = Clock::now();
    for (int i = 0; i < passes; ++i) {
        frame->m_gauge->SetValue(i % 100);
        frame->m_gauge->Refresh(true);
        frame->m_gauge->Update();
    }
    double repaintUs = Since(t0) / passes * 1e6;
    t0 = Clock::now();
    for (int i = 0; i < passes; ++i) wxYield();
    double yieldUs = Since(t0) / passes * 1e6;
    // What showing the next track's name costs: the status line is set and
    // the top row and the panel laid out again, once per track.
    const int names = 200;
    std::vector<double> nameRuns;
    for (int run = 0; run < 5; ++run) {
        t0 = Clock::now();
        for (int i = 0; i < names; ++i) {
            frame->m_statusText->SetLabel(
                wxString::Format(wxT("Artist %d/Album %d/A title of some length %d"), i % 7, i % 13, i));
            frame->m_topSizer->Layout();
            frame->m_panel->Layout();
        }
        nameRuns.push_back(Since(t0) / names * 1e6);
    }
    std::sort(nameRuns.begin(), nameRuns.end());
    const double nameMinUs = nameRuns.front(), nameMedianUs = nameRuns[nameRuns.size() / 2];
    long blocks = static_cast<long>(copied / 10240);
    const double model10kUs = 250 + 10240 / 35.0;

    std::printf("copy of %ld tracks, %.1f MB recorded, link --latency-us 250 --rate 35\n", rows, recorded / 1e6);
    std::printf("  raw libimobiledevice, 10,240-byte requests: %7.2f MB/s (%.1f MB in %.2f s)\n",
                raw10k / raw10kSeconds / 1e6, raw10k / 1e6, raw10kSeconds);
    std::printf("  raw libimobiledevice, 1 MiB requests:       %7.2f MB/s (%.1f MB in %.2f s)\n",
                raw1m / raw1mSeconds / 1e6, raw1m / 1e6, raw1mSeconds);
    std::printf("  the copy loop with no window work:          %7.2f MB/s (%.1f MB in %.2f s)\n",
                bare / bareSeconds / 1e6, bare / 1e6, bareSeconds);
    std::printf("  the program through its window:             %7.2f MB/s (%.1f MB in %.2f s)\n",
                copied / copySeconds / 1e6, copied / 1e6, copySeconds);
    std::printf("  program / raw at the same request size:     %7.1f %%  (target >= 95 %%)\n",
                100.0 * (copied / copySeconds) / (raw10k / raw10kSeconds));
    std::printf("  one gauge repaint:                          %7.1f us (a block takes %.0f us on this link)\n",
                repaintUs, model10kUs);
    std::printf("  one wxYield:                                %7.1f us\n", yieldUs);
    std::printf("  repainting every block would add:           %7.1f s to this copy (%ld blocks)\n",
                repaintUs * blocks / 1e6, blocks);
    std::printf(
        "  one track's name on the status line:        %7.1f us min, %.1f us median of 5 runs"
        " (median over 40,000 tracks: %.1f s)\n",
        nameMinUs, nameMedianUs, nameMedianUs * 40000 / 1e6);
    std::fflush(stdout);

    frame->Destroy();
    Pump(100);
    afc_shutdown();
    wxEntryCleanup();
    return 0;
}
