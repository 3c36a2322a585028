// The command line as a process without a display, against the simulated
// device: a backup byte for byte, the list, the exit statuses, progress on a
// pipe and on a terminal, and a stop by signal in the middle of a copy.
#include "common/home.h"
#include "device/session.h"
#include "tests/cli/fixture.h"
#include "transfer/copy.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kSecondUdid[] = "00008030-0000000000000B0B";
const char kTrustText[] = "Unlock your iPhone and tap Trust.";

// What "Done" means for this program: a real-world-like library, backed up
// from a console with no display, every file byte for byte; one line per
// track on a pipe; the settings read and never written.
TEST_F(CommandLine, BacksUpAMediaLibraryByteForByteWithoutADisplay) {
    ASSERT_NO_FATAL_FAILURE(Device({"--format", "medialibrary", "--demo"}));
    const Ran run = RunProgram({"--backup", backup, "--folders"});
    EXPECT_EQ(run.status, 0) << run.err;

    // Every media file of the device (the database aside) is there once,
    // whole; beside them only the playlists.
    const std::vector<std::string> onDevice = Files(media.path(), "iTunes_Control/iTunes/");
    std::vector<std::string> copied, playlists;
    for (const std::string& path : Files(backup))
        (path.size() > 5 && path.compare(path.size() - 5, 5, ".m3u8") == 0 ? playlists : copied).push_back(path);
    EXPECT_EQ(onDevice.size(), 40u);
    EXPECT_EQ(Contents(backup, copied), Contents(media.path(), onDevice));
    EXPECT_EQ(playlists.size(), 6u);
    // A new user's layout: artist, album, and the track number before the title.
    EXPECT_TRUE(IsFile(backup + "/Mira Solvang/Northbound/02 Paper Compass.m4a"));

    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 43u) << run.out;
    for (size_t i = 0; i < 40; ++i) EXPECT_EQ(lines[i].rfind(std::to_string(i + 1) + "/40 ", 0), 0u) << lines[i];
    EXPECT_EQ(lines[0], "1/40 The Quiet Harbours/Lanterns on the Water/Lantern Song");
    int64_t bytes = 0;
    for (const std::string& path : onDevice) bytes += static_cast<int64_t>(ReadFile(media / path).size());
    EXPECT_EQ(lines[40], "Copied 40 new tracks (" + SizeText(bytes) + ") to " + backup + ".");
    EXPECT_EQ(lines[42], "3 items are stored only in the cloud and cannot be copied.");
    // The diagnostic lines went to standard error.
    EXPECT_NE(run.err.find("Query ended: 40 tracks listed, 3 only in the cloud.\n"), std::string::npos) << run.err;

    EXPECT_FALSE(PathExists(home / "iphone.backup.ini"));
    EXPECT_FALSE(PathExists(home / "iphone.backup"));
    EXPECT_EQ(ListTree(home / ".cache/tunesluice"), "");
    EXPECT_EQ(sim->Stat("refused_modifications"), 0);
}

// The list is the window's: its visible columns in its order, one row per
// track of the library, then where the file is on the device. Texts that
// would break a line or a field are escaped. A display named in the
// environment is never opened.
TEST_F(CommandLine, ListsTheLibraryAsTheWindowsColumnsShowIt) {
    ASSERT_NO_FATAL_FAILURE(
        DeviceFrom("track title=One artist=AC/DC album=X genre=Rock size=5000\n"
                   "track title=Tab%09In\\Name artist=\"Q %22B%22\" size=2000000 "
                   "path=:iTunes_Control:Music:F01:NAME.m4a\n"
                   "track title= path=:iTunes_Control:Music:F02:NOTITLE.mp3\n"
                   "track title=Gone path=none\n",
                   {"--format", "itunesdb"}));
    // Columns: Title, Size, Artist and Genre only (col_album 6 off, ...).
    ASSERT_TRUE(WriteFile(home / "iphone.backup.ini",
                          SettingsBytes({{6, 0}, {9, 0}, {10, 0}, {11, 0}, {12, 0}, {13, 0}, {14, 0}, {15, 0}})));
    const std::string settings = ReadFile(home / "iphone.backup.ini");
    Program::Options noDisplay;
    noDisplay.environment = {{"DISPLAY", ":404"}, {"WAYLAND_DISPLAY", "nowhere-404"}};
#ifdef TUNESLUICE_GETENV_PROBE
    const std::string lookups = work / "lookups";
    noDisplay.environment["LD_PRELOAD"] = TUNESLUICE_GETENV_PROBE;
    noDisplay.environment["TUNESLUICE_GETENV_LOG"] = lookups;
#endif

    const Ran tsv = RunProgram({"--list"}, noDisplay);
    EXPECT_EQ(tsv.status, 0) << tsv.err;
    EXPECT_EQ(tsv.out,
              "Title\tSize\tArtist\tGenre\tPath\n"
              "One\t4.88K\tAC/DC\tRock\t/iTunes_Control/Music/F00/AAAB.mp3\n"
              "Tab\\tIn\\\\Name\t1.91M\tQ \"B\"\t\t/iTunes_Control/Music/F01/NAME.m4a\n"
              "NOTITLE.mp3\t4.00K\t\t\t/iTunes_Control/Music/F02/NOTITLE.mp3\n"
              "Gone\t4.00K\t\t\t\n");

    const Ran json = RunProgram({"--list", "--json", "--quiet"}, noDisplay);
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.err, "");
    EXPECT_EQ(
        json.out,
        "[\n"
        "  {\"Title\": \"One\", \"Size\": \"4.88K\", \"Artist\": \"AC/DC\", \"Genre\": \"Rock\", "
        "\"Path\": \"/iTunes_Control/Music/F00/AAAB.mp3\"},\n"
        "  {\"Title\": \"Tab\\u0009In\\\\Name\", \"Size\": \"1.91M\", \"Artist\": \"Q \\\"B\\\"\", \"Genre\": \"\", "
        "\"Path\": \"/iTunes_Control/Music/F01/NAME.m4a\"},\n"
        "  {\"Title\": \"NOTITLE.mp3\", \"Size\": \"4.00K\", \"Artist\": \"\", \"Genre\": \"\", "
        "\"Path\": \"/iTunes_Control/Music/F02/NOTITLE.mp3\"},\n"
        "  {\"Title\": \"Gone\", \"Size\": \"4.00K\", \"Artist\": \"\", \"Genre\": \"\", \"Path\": null}\n"
        "]\n");
    EXPECT_EQ(ReadFile(home / "iphone.backup.ini"), settings);  // read, never written
    EXPECT_FALSE(PathExists(home / "iphone.backup"));
#ifdef TUNESLUICE_GETENV_PROBE
    EXPECT_EQ(ReadFile(lookups), "");  // never looked up
    // The window, which cannot open that display, does look: the probe
    // sees what it is there to see.
    const Ran window = RunProgram({}, noDisplay);
    EXPECT_NE(window.status, 0);
    EXPECT_NE(ReadFile(lookups).find("DISPLAY\n"), std::string::npos);
#endif
}

struct StatusCase {
    const char* name;
    std::vector<std::string> sim;   // simulator options; {"none"}: no simulator at all
    std::vector<std::string> args;  // the program's
    std::function<void(const std::string& media, const std::string& home, const std::string& work)> setUp;
    std::map<std::string, std::string> environment;
    bool holdLock;  // another program holds the one-program lock meanwhile
    int status;
    const char* said;  // on standard error
};

void PrintTo(const StatusCase& c, std::ostream* os) {
    *os << c.name;
}

class ExitStatus : public CommandLine, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(ExitStatus, SaysWhyOnStandardError) {
    const StatusCase& c = GetParam();
    if (c.setUp) c.setUp(media.path(), home.path(), work.path());
    if (c.sim != std::vector<std::string>{"none"}) {
        if (!PathExists(media / "iTunes_Control")) {
            std::string error;
            ASSERT_TRUE(MakeLibrary(media.path(), {"--tracks", "3"}, &error)) << error;
        }
        sim = std::make_unique<SimDevice>(media.path(), c.sim);
        sim->UseInThisProcess();
    } else {
        setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + (work / "no-daemon")).c_str(), 1);
    }
    ProgramLock other;
    std::string folder, why;
    if (c.holdLock) {
        ASSERT_TRUE(other.Take("query", &folder, &why)) << why;
    }
    Program::Options options;
    options.environment = c.environment;
    std::vector<std::string> args;
    for (const std::string& arg : c.args) args.push_back(arg.rfind("WORK", 0) == 0 ? work.path() + arg.substr(4) : arg);
    const Ran run = RunProgram(args, options);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    EXPECT_FALSE(PathExists(home / "iphone.backup"));
    if (sim) {
        EXPECT_EQ(sim->Stat("refused_modifications"), 0);
    }
}

const char kRefusedText[] = "This computer was not trusted. Unplug and re-plug the iPhone to be asked again.";

INSTANTIATE_TEST_SUITE_P(
    Cases, ExitStatus,
    ::testing::Values(
        StatusCase{
            "unknown_option", {"none"}, {"--backup", "--bogus"}, nullptr, {}, false, 2, "unknown option '--bogus'"},
        StatusCase{"json_without_list",
                   {"none"},
                   {"--backup", "--json"},
                   nullptr,
                   {},
                   false,
                   2,
                   "'--json' goes with '--list'"},
        StatusCase{"both_jobs", {"none"}, {"--backup", "--list"}, nullptr, {}, false, 2, "only one of"},
        StatusCase{
            "bad_wait", {"none"}, {"--list", "--wait", "soon"}, nullptr, {}, false, 2, "not a number of seconds"},
        StatusCase{
            "udid_without_job", {"none"}, {"--udid", "X"}, nullptr, {}, false, 2, "go with '--backup' or '--list'"},
        StatusCase{"no_daemon", {"none"}, {"--list"}, nullptr, {}, false, 3, "No iPhone is connected."},
        StatusCase{"unplugged", {"--detached"}, {"--backup", "WORK"}, nullptr, {}, false, 3, "No iPhone is connected."},
        StatusCase{"wait_runs_out",
                   {"--detached"},
                   {"--list", "--wait", "2"},
                   nullptr,
                   {},
                   false,
                   3,
                   "Waiting up to 2 seconds for an iPhone to be connected"},
        StatusCase{"other_udid",
                   {},
                   {"--list", "--udid", "0000-NOT-HERE"},
                   nullptr,
                   {},
                   false,
                   3,
                   "No iPhone with UDID 0000-NOT-HERE is connected. Connected:\n  00008030-001A2B3C4D5E6F70\n"},
        StatusCase{"not_trusted_yet", {"--pairing", "unpaired"}, {"--list"}, nullptr, {}, false, 3, kTrustText},
        StatusCase{"locked", {"--locked"}, {"--list"}, nullptr, {}, false, 3, "Unlock your iPhone.\n"},
        StatusCase{"refused", {"--pairing", "deny"}, {"--list"}, nullptr, {}, false, 3, kRefusedText},
        StatusCase{"no_library",
                   {},
                   {"--list"},
                   [](const std::string& media, const std::string&, const std::string&) {
                       WriteFile(media + "/a.mp3", "x");
                       mkdir((media + "/iTunes_Control").c_str(), 0755);
                   },
                   {},
                   false,
                   4,
                   "The music library on the iPhone could not be read: the device holds no music library."},
        StatusCase{"no_home", {}, {"--backup"}, nullptr, {{"HOME", ""}}, false, 5, "Cannot copy: HOME is not set"},
        StatusCase{"no_home_for_the_snapshot",
                   {},
                   {"--list"},
                   nullptr,
                   {{"HOME", ""}},
                   false,
                   5,
                   "Cannot query: HOME is not set."},
        StatusCase{
            "destination_is_a_file",
            {},
            {"--backup", "WORK/file"},
            [](const std::string&, const std::string&, const std::string& work) { WriteFile(work + "/file", "mine"); },
            {},
            false,
            5,
            "/file/: it is not a folder."},
        StatusCase{"destination_in_no_folder",
                   {},
                   {"--backup", "WORK/none/backup"},
                   nullptr,
                   {},
                   false,
                   5,
                   "/none is not a folder."},
        StatusCase{"no_cache_folder",
                   {},
                   {"--list"},
                   [](const std::string&, const std::string& home, const std::string&) {
                       WriteFile(home + "/.cache", "not a folder");
                   },
                   {},
                   false,
                   5,
                   "/.cache: "},
        StatusCase{"another_program_reads",
                   {},
                   {"--list"},
                   nullptr,
                   {},
                   true,
                   5,
                   "Another Halvorn Tunesluice is reading a device."}),
    [](const auto& info) { return std::string(info.param.name); });

// Tracks that could not be copied are listed with why, and make the exit
// status 1; a track without a file on the device is told, not counted. With
// --quiet nothing else is printed.
TEST_F(CommandLine, ListsWhatWasNotCopiedAndWhy) {
    ASSERT_NO_FATAL_FAILURE(
        DeviceFrom("track title=Here artist=A album=B size=3000\n"
                   "track title=Missing artist=A album=B size=3000 file=none\n"
                   "track title=Broken artist=A album=B size=3000000\n"
                   "track title=Pathless artist=A album=B path=none\n",
                   {"--format", "itunesdb"}, {"--fault", "read-fail:/iTunes_Control/Music/F02/LXWD.mp3:1024000"}));
    const Ran run = RunProgram({"--backup", backup, "--quiet"});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out, "Copied 1 new track (3.0 KB) to " + backup +
                           ". 2 could not be copied.\n"
                           "\n"
                           "Not copied:\n"
                           "A/B/Missing \u2014 no file on the device\n"
                           "A/B/Broken \u2014 read error on the device\n"
                           "\n"
                           "1 track has no file on the device:\n"
                           "A/B/Pathless\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(Files(backup), std::vector<std::string>{"A/B/Here.mp3"});
}

// Without a terminal nobody can answer the question before a file is
// replaced: the file is kept, as the window's Keep keeps it, and the track
// left out is named and makes the status 1.
TEST_F(CommandLine, KeepsAnExistingFileWithoutATerminalToAsk) {
    ASSERT_NO_FATAL_FAILURE(
        DeviceFrom("track title=One size=3000\ntrack title=Two size=3000\n", {"--format", "itunesdb"}));
    // always_overwrite (16) off; copy_to_one_folder (19) on.
    ASSERT_TRUE(WriteFile(home / "iphone.backup.ini", SettingsBytes({{16, 0}})));
    const std::string settings = ReadFile(home / "iphone.backup.ini");
    ASSERT_EQ(mkdir(backup.c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(backup + "/One.mp3", "mine"));
    const Ran run = RunProgram({"--backup", backup});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(ReadFile(backup + "/One.mp3"), "mine");
    EXPECT_EQ(ReadFile(backup + "/Two.mp3"), ReadFile(media / "iTunes_Control/Music/F01/FYYC.mp3"));
    EXPECT_NE(run.out.find("1/2 Unknown artist/Unknown album/One: declined, the existing file was kept\n"
                           "2/2 Unknown artist/Unknown album/Two\n"
                           "Copied 1 new track (3.0 KB) to " +
                           backup +
                           ". 1 existing file was kept.\n"
                           "\n"
                           "1 track was not copied, to keep the file in its place:\n"
                           "Unknown artist/Unknown album/One \u2014 " +
                           backup + "/One.mp3\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(ReadFile(home / "iphone.backup.ini"), settings);
}

// Several phones and none picked: the program names them and reads none;
// --udid picks one, and only that one is asked for a session.
TEST_F(CommandLine, SeveralPhonesNeedOnePicked) {
    ASSERT_NO_FATAL_FAILURE(Device({"--tracks", "3"}));
    ASSERT_EQ(sim->Control(std::string("plug ") + kSecondUdid), "ok\n");
    const Ran several = RunProgram({"--list"});
    EXPECT_EQ(several.status, 2);
    EXPECT_NE(several.err.find(std::string("Several iPhones are connected; pick one with --udid:\n  ") +
                               SimDevice::kDefaultUdid + "\n  " + kSecondUdid + "\n"),
              std::string::npos)
        << several.err;
    EXPECT_EQ(several.out, "");
    EXPECT_EQ(sim->Stat("lockdown_requests_StartSession"), 0);

    const Ran picked = RunProgram({"--list", "--udid", kSecondUdid});
    EXPECT_EQ(picked.status, 0) << picked.err;
    EXPECT_NE(picked.err.find(std::string("Reading the iPhone ") + kSecondUdid + "\n"), std::string::npos)
        << picked.err;
    EXPECT_EQ(Lines(picked.out).size(), 4u) << picked.out;
    EXPECT_EQ(sim->Stat("lockdown_requests_StartSession"), 1);
}

// With --wait the program says what the phone waits for, and goes on once
// the phone has trusted this computer.
TEST_F(CommandLine, WaitsForThePhoneToTrustThisComputer) {
    ASSERT_NO_FATAL_FAILURE(Device({"--tracks", "2"}, {"--pairing", "trust", "--trust-delay-ms", "1500"}));
    const Ran run = RunProgram({"--list", "--wait", "30"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find(std::string(kTrustText) + "\n"), std::string::npos) << run.err;
    EXPECT_EQ(Lines(run.out).size(), 3u) << run.out;
}

// Ctrl+C or SIGTERM in the middle of a file: the copy stops after the block
// under way, no part file is left, what was copied stays whole, and the
// outcome is printed. A device that stops answering does not hold the stop
// up for more than a second or so.
struct StopCase {
    const char* name;
    int signal;
    bool stall;  // the device stops answering first
};

void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class StopBySignal : public CommandLine, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopBySignal, LeavesNoPartFileAndPrintsTheOutcome) {
    std::string description;
    for (int i = 1; i <= 5; ++i) description += "track title=T" + std::to_string(i) + " size=3000000\n";
    ASSERT_NO_FATAL_FAILURE(DeviceFrom(description, {"--format", "medialibrary"}, {"--rate", "10"}));
    Program program({"--backup", backup});
    ASSERT_NE(program.ReadUntil("1/5 ").find("1/5 "), std::string::npos) << program.Err();
    if (GetParam().stall) {
        ASSERT_EQ(sim->Control("stall"), "ok\n");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // into the second file
    kill(program.Pid(), GetParam().signal);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(program.Wait(20000), 6) << program.Err();
    // Well before a silent device's request would fail on its own.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), kStallSeconds / 2.0);
    sim->Control("resume");

    EXPECT_EQ(PartFiles(work.path()), std::vector<std::string>()) << ListTree(work.path());
    const std::vector<std::string> copied = Files(backup);
    ASSERT_FALSE(copied.empty());
    EXPECT_LT(copied.size(), 5u);
    const std::map<std::string, int> originals = Contents(media.path(), Files(media.path(), "iTunes_Control/iTunes/"));
    for (const std::string& file : copied) EXPECT_EQ(originals.count(ReadFile(backup + "/" + file)), 1u) << file;
    const std::string out = program.Out();
    EXPECT_NE(out.find("Stopped: copied " + std::to_string(copied.size()) +
                       (copied.size() == 1 ? " new track (" : " new tracks (") +
                       SizeText(3000000 * static_cast<int64_t>(copied.size())) + ") to " + backup + "."),
              std::string::npos)
        << out;
}

INSTANTIATE_TEST_SUITE_P(Signals, StopBySignal,
                         ::testing::Values(StopCase{"sigint", SIGINT, false}, StopCase{"sigterm", SIGTERM, false},
                                           StopCase{"sigint_while_stalled", SIGINT, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// On a terminal: one progress line, redrawn in place, and the question
// before a file is replaced, answered there.
TEST_F(CommandLine, OnATerminalRedrawsOneLineAndAsksBeforeReplacing) {
    std::string description;
    for (int i = 1; i <= 4; ++i) description += "track title=T" + std::to_string(i) + " size=2000000\n";
    ASSERT_NO_FATAL_FAILURE(DeviceFrom(description, {"--format", "itunesdb"}, {"--rate", "4"}));
    ASSERT_TRUE(WriteFile(home / "iphone.backup.ini", SettingsBytes({{16, 0}})));
    ASSERT_EQ(mkdir(backup.c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(backup + "/T4.mp3", "mine"));
    Program::Options terminal;
    terminal.terminal = true;
    Program program({"--backup", backup}, terminal);
    const std::string asked = program.ReadUntil("to the rest] ");
    ASSERT_NE(asked.find("File already exists: " + backup +
                         "/T4.mp3\r\n"
                         "The backup has no record of this file. Replace it with Unknown artist/Unknown album/T4? "
                         "[y/N; a: yes to the rest, k: no to the rest] "),
              std::string::npos)
        << asked;
    program.Type("y\n");
    EXPECT_EQ(program.Wait(), 0) << program.Err();
    EXPECT_EQ(Contents(backup, {"T4.mp3"}), Contents(media.path(), {"iTunes_Control/Music/F03/RWUE.mp3"}));

    // The copy's line, redrawn in place: no line end between its states.
    const std::string out = program.Out();
    const size_t first = out.find("\rCopying: 0 of 4 tracks, 0 B of 8.0 MB\033[K");
    ASSERT_NE(first, std::string::npos) << out;
    const size_t asking = out.find("File already exists");
    const std::string drawn = out.substr(first, asking - first);
    EXPECT_EQ(drawn.find('\n'), std::string::npos) << drawn;
    EXPECT_NE(drawn.find("\rCopying: 2 of 4 tracks, "), std::string::npos) << drawn;
    EXPECT_NE(drawn.find(" MB/s, 0:0"), std::string::npos) << drawn;  // the rate and the time left
    EXPECT_NE(out.find("Copied 4 new tracks (8.0 MB) to " + backup + ".\r\n"), std::string::npos) << out;
    // No per-track lines on a terminal.
    EXPECT_EQ(out.find("1/4 "), std::string::npos) << out;
}

}  // namespace
