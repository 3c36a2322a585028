// The copy job's decisions, without a window: where the job writes, which
// rows it copies and with what names, where each file goes, whether an
// existing file is replaced, and how far the job has come. The window asks
// the user, shows the progress and lets the event loop run (copy_ui.cpp).
#pragma once

#include "library/tracks.h"

#include <cstdint>
#include <string>
#include <vector>

// The job's destination folder: HOME + "/" + "/iphone.backup" + "/". The
// doubled "/" is how the folder has always been written (the file system
// reads it as one); it shows in diagnostic lines and in what xdg-open gets.
// False, with the reason for the user, when HOME is unset or empty (there is
// no such folder) or not UTF-8 (the paths are handed on as text and would
// not lead back to it).
bool CopyDestination(const char* home, std::string* folder, std::string* why);

// One selected track as the job copies it.
struct CopyTask {
    const Itdb_Track* track;
    // The device path: ipod_path with "/" for ":". Empty when the track has
    // no ipod_path; the job then copies nothing for it but counts its size.
    std::string source;
    // Folder and file names as the user sees them, each one safe path
    // component: "Unknown artist" and "Unknown album" for null fields, the
    // title empty when null.
    std::wstring artist, album, title;
    int64_t size;  // the recorded size, unsigned 32-bit
};

// The tasks for the rows marked in `marks`, in row order; rows without a
// track are left out. The job reads this once, when it starts.
std::vector<CopyTask> PlanCopyJob(const std::vector<TrackRow>& rows, const std::vector<char>& marks);

// Sum of the tasks' recorded sizes.
int64_t CopyJobTotal(const std::vector<CopyTask>& tasks);

// The settings a file's placement depends on.
struct CopyRules {
    bool oneFolder;        // copy_to_one_folder
    bool alwaysOverwrite;  // always_overwrite
};

// Where one file goes.
struct CopyTarget {
    int result;         // kCopyDone, or the code the file fails with
    std::string path;   // the file to write
    bool askOverwrite;  // something exists at path and the user decides
};

// Makes the track's folders (artist and album, unless one folder) and
// chooses the file: the title ("Untitled" when empty) with the source's
// extension. An untitled track takes the first free numbered name; a titled
// one replaces what is there, after asking unless the rules say always.
// Fails with kCopySourceFailed for a source without extension, and with
// kCopyTargetFailed when no numbered name is free. All names are UTF-8.
CopyTarget ChooseCopyTarget(const std::string& destination, const std::string& artist, const std::string& album,
                            const std::string& title, const std::string& source, const CopyRules& rules);

// Gauge position of a job: done / total * 100 in double precision, truncated,
// kept within 0..100. Returns -1 when total is 0 (the gauge is left alone).
int GaugePercent(int64_t done, int64_t total);
