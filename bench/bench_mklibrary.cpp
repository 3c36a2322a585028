// How long mklibrary takes for the largest libraries the benchmarks use, in
// each format, and how long libgpod then needs to parse them. Prints one
// line per figure.
#include "tests/support/mklibrary.h"
#include "tests/support/temp.h"

#include <gpod/itdb.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Prints the time only for a build that succeeded; a failure goes to stderr with MakeLibrary's
// reason, and main then gives up with status 1.
bool Build(const char* what, const std::string& dir, const std::vector<std::string>& args) {
    auto start = std::chrono::steady_clock::now();
    std::string error;
    if (!MakeLibrary(dir, args, &error)) {
        std::fprintf(stderr, "%s failed: %s\n", what, error.c_str());
        return false;
    }
    std::printf("%-44s %8.2f s\n", what, Seconds(start));
    return true;
}

}  // namespace

int main() {
    // One folder per library, so that no build meets another's files. dbOnly is used again after
    // the builds, for the file size and the parse.
    TempDir dbOnly, withMedia, big, cdb, mlOld, mlNew;
    if (!Build("build 40000 tracks, database only", dbOnly.path(), {"--tracks", "40000", "--no-media"})) return 1;
    if (!Build("build 40000 tracks, iTunesCDB only", cdb.path(),
               {"--tracks", "40000", "--no-media", "--format", "itunescdb"}))
        return 1;
    // Names the old schema explicitly; the build after it passes no --schema and gets the default.
    if (!Build("build 40000 items, MediaLibrary (old) only", mlOld.path(),
               {"--tracks", "40000", "--no-media", "--format", "medialibrary", "--schema", "old"}))
        return 1;
    if (!Build("build 40000 items, MediaLibrary (new) only", mlNew.path(),
               {"--tracks", "40000", "--no-media", "--format", "medialibrary"}))
        return 1;
    if (!Build("build 40000 tracks with media (1-4 KB)", withMedia.path(), {"--tracks", "40000"})) return 1;
    // Equal minimum and maximum sizes fix each track at 2,000,000 bytes: 100 of them make 200 MB.
    if (!Build("build 100 tracks of 2 MB (200 MB)", big.path(),
               {"--tracks", "100", "--min-size", "2000000", "--max-size", "2000000"}))
        return 1;

    struct stat st;
    std::string file = dbOnly / "iTunes_Control/iTunes/iTunesDB";
    // Decimal megabytes, so 25,000,000 bytes print as 25.0. If stat fails, only this line is left
    // out.
    if (stat(file.c_str(), &st) == 0) std::printf("%-44s %8.1f MB\n", "iTunesDB of 40000 tracks", st.st_size / 1e6);

    auto start = std::chrono::steady_clock::now();
    GError* err = nullptr;
    Itdb_iTunesDB* db = itdb_parse(dbOnly.path().c_str(), &err);
    // Taken before the tracks are counted, so that only itdb_parse is timed.
    double parse = Seconds(start);
    if (!db) {
        // A null database need not come with an error set, hence the "?".
        std::fprintf(stderr, "itdb_parse failed: %s\n", err ? err->message : "?");
        if (err) g_error_free(err);
        return 1;
    }
    std::printf("%-44s %8.2f s (%u tracks)\n", "itdb_parse of 40000 tracks", parse, g_list_length(db->tracks));
    itdb_free(db);
    return 0;
}
