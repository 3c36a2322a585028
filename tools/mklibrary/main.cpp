// mklibrary [options] DIR: writes a device folder with the music library of
// one device generation (iTunesDB, iTunesCDB or MediaLibrary.sqlitedb) and
// the tracks' media files, for the demo, test fixtures and benchmarks.
#include "library.h"

#include "tools/common/text.h"

#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Printed with fputs, not as a printf format, so the percent signs in it stand as written. The
// defaults and limits it names are set elsewhere, in GenerateOptions, WriteOptions and the checks
// in main, and have to be kept in step by hand.
const char kUsage[] =
    "Usage: mklibrary [options] DIR\n"
    "Writes a device folder into DIR: the library's database in iTunes_Control/iTunes\n"
    "and every track's media file at its ipod_path, filled with bytes derived from the\n"
    "seed and the file's path. DIR may exist but must not hold iTunes_Control yet.\n"
    "\n"
    "What to write (exactly one):\n"
    "  --demo               about 40 invented tracks, playlists and a podcast (about 50 MB)\n"
    "  --tracks N           a generated library of N tracks, shaped by:\n"
    "    --artists A        distinct artists (default N/50, at least 1)\n"
    "    --albums B         distinct albums (default N/10, at least 1)\n"
    "    --playlists P      playlists besides the master playlist (default 3)\n"
    "    --min-size BYTES   smallest media file (default 1024)\n"
    "    --max-size BYTES   largest media file (default 4096)\n"
    "  --from FILE          exactly the library FILE describes (format below)\n"
    "\n"
    "Which device generation:\n"
    "  --format itunesdb    iPhone OS 1-2: iTunesDB written by libgpod (the default)\n"
    "  --format itunescdb   iPhone OS 3-4: compressed iTunesCDB beside a 0-byte iTunesDB\n"
    "  --format medialibrary  iOS 5 and later: MediaLibrary.sqlitedb in WAL mode, the last\n"
    "                       track and playlist only in its -wal; --demo and --tracks also\n"
    "                       get store purchases (under Purchases, missing from the library's\n"
    "                       own list) and items only in the cloud (no file)\n"
    "  --schema new|old     medialibrary layout: new (container_item rows, the default) or\n"
    "                       old (iOS 5-7: container_items blobs, a location_kind table and\n"
    "                       each item's location_kind_id in item, not item_extra)\n"
    "\n"
    "Options:\n"
    "  --seed S             seed for generated libraries, file names and contents (default 1)\n"
    "  --no-media           write the database only, no media files\n"
    "  --artworkdb          also write iTunes_Control/Artwork/ArtworkDB (an empty artwork database)\n"
    "  --extra-dbnames      also write iTunes_Control/iTunes/iTunesDB.bak (a copy of the database),\n"
    "                       iTunes_Control/iTunesDBx/blocks.bin (25000 bytes) and\n"
    "                       iTunes_Control/iTunes/itunesdb (4096 bytes)\n"
    "  --help               this text\n"
    "\n"
    "The --from format, one line each ('#' starts a comment line):\n"
    "  track    [title=T] [artist=T] [album=T] [genre=T] [filetype=T] [comment=T]\n"
    "           [composer=T] [grouping=T] [albumartist=T] [compilation=0|1] [size=N] [bitrate=N] [id=N] [app_rating=N]\n"
    "           [mediatype=N] [path=P|none] [ext=E] [file=same|none|N|+N|-N]\n"
    "           [year=N] [track_nr=N] [tracks=N] [cd_nr=N] [cds=N] [tracklen=MS] [pid=N]\n"
    "  master   [name=T] [members=LIST]\n"
    "  playlist [name=T] [members=LIST] [podcast] [hidden] [purchased]\n"
    "Values are bare words or \"quoted\"; %HH stands for the byte HH in both (%20 a space,\n"
    "%22 a quote, %25 a percent sign). A text key left out is null; key= is empty.\n"
    "size is the recorded size (default 4096). path is the ipod_path as stored, with\n"
    "':' separators (:iTunes_Control:Music:F00:ABCD.mp3); path=none stores none (and no\n"
    "file is written); a path that would lead out of DIR needs file=none. Without\n"
    "path one is assigned as :iTunes_Control:Music:Fnn:XXXX.EXT with EXT from ext\n"
    "(default mp3; ext= for none). file says how big the media file really is: same as\n"
    "size (default), none, N bytes, or size plus or minus N. LIST is all, empty, or\n"
    "1-based track numbers and ranges such as 1,3,5-9. Without a master line the master\n"
    "playlist is named \"iPhone\"; master members default to all tracks, playlist members\n"
    "to none. A master line without name asks for a nameless master playlist, which\n"
    "libgpod cannot write. Empty track texts come back from libgpod as null, track ids\n"
    "are renumbered, and invalid UTF-8 is refused: see tools/mklibrary/README.md.\n"
    "In a medialibrary, path=none is an item only in the cloud, pid is the item's key\n"
    "(drawn from the seed when left out), hidden and purchased mark lists, and the\n"
    "master line is the library's own list, which may lack tracks.\n";

// Bridges the uint64_t that ParseDecimal fills and the unsigned long long that the %llu messages
// use. On failure *out keeps its old value.
bool ParseCount(const char* s, unsigned long long max, unsigned long long* out) {
    uint64_t v = 0;
    if (!s || !tooltext::ParseDecimal(s, max, &v)) return false;
    *out = v;
    return true;
}

// Returns the exit status so that main can write return Fail(...). The message is passed as an
// argument, not as the format, so percent signs in a path or option print unchanged.
int Fail(const std::string& message) {
    std::fprintf(stderr, "mklibrary: %s\n", message.c_str());
    return 2;
}

}  // namespace

// Runs in strict order: read all options, check how they combine, build the library in memory,
// write it, then print a summary. The combination checks come after the loop because options may
// appear in any order, and nothing is written to DIR until they have passed. Exit status is 0 on
// success or --help and 2 on each failure reported here.
int main(int argc, char** argv) {
    // Starting at 1000 keeps the values clear of character codes, among them the '?' that
    // getopt_long returns for an unknown option or a missing value.
    enum {
        kDemo = 1000, kTracks, kArtists, kAlbums, kPlaylists, kMinSize, kMaxSize, kFrom, kSeed, kNoMedia,
        kArtwork, kExtra, kFormat, kSchema, kHelp
    };
    // With a null flag pointer getopt_long returns the last column, which the switch below
    // handles. A new option needs an enum value, a row here and a case. The row of zeros marks the
    // end of the table and must stay last.
    static const option kOptions[] = {
        {"demo", no_argument, nullptr, kDemo},
        {"tracks", required_argument, nullptr, kTracks},
        {"artists", required_argument, nullptr, kArtists},
        {"albums", required_argument, nullptr, kAlbums},
        {"playlists", required_argument, nullptr, kPlaylists},
        {"min-size", required_argument, nullptr, kMinSize},
        {"max-size", required_argument, nullptr, kMaxSize},
        {"from", required_argument, nullptr, kFrom},
        {"seed", required_argument, nullptr, kSeed},
        {"no-media", no_argument, nullptr, kNoMedia},
        {"artworkdb", no_argument, nullptr, kArtwork},
        {"extra-dbnames", no_argument, nullptr, kExtra},
        {"format", required_argument, nullptr, kFormat},
        {"schema", required_argument, nullptr, kSchema},
        {"help", no_argument, nullptr, kHelp},
        {nullptr, 0, nullptr, 0},
    };
    // These remember that an option was given, which its value cannot show: --tracks 0 still
    // chooses a generated library, and --schema new equals the default yet is refused for the
    // other formats.
    bool demo = false, generate = false, shaped = false, schemaGiven = false;
    std::string from;
    mklib::GenerateOptions gen;
    mklib::WriteOptions write;
    int c;
    // Silences getopt_long's own messages; the default case reports the problem instead, with the
    // same prefix as the other errors.
    opterr = 0;
    while ((c = getopt_long(argc, argv, "", kOptions, nullptr)) != -1) {
        unsigned long long v = 0;
        // Parses the current option's value with its own upper limit. A lambda cannot return from
        // main, so a bad number ends the program here with the status that Fail would give.
        auto count = [&](unsigned long long max) {
            if (!ParseCount(optarg, max, &v)) {
                std::fprintf(stderr, "mklibrary: %s: %s is not a number from 0 to %llu\n", argv[optind - 1], optarg,
                             max);
                std::exit(2);
            }
            return v;
        };
        switch (c) {
        case kDemo: demo = true; break;
        // Up to the largest library a benchmark reads (bench_gui_large).
        case kTracks: generate = true; gen.tracks = count(2000000); break;
        case kArtists: shaped = true; gen.artists = count(2000000); break;
        case kAlbums: shaped = true; gen.albums = count(2000000); break;
        case kPlaylists: shaped = true; gen.playlists = count(10000); break;
        // The limit passed to count is the largest uint32_t, so the cast cannot cut anything off.
        case kMinSize: shaped = true; gen.minSize = static_cast<uint32_t>(count(0xffffffffULL)); break;
        case kMaxSize: shaped = true; gen.maxSize = static_cast<uint32_t>(count(0xffffffffULL)); break;
        case kFrom: from = optarg; break;
        // One seed serves both steps: the choice of tracks and the writer's file names and
        // contents. DemoLibrary takes it from write.seed.
        case kSeed: write.seed = gen.seed = count(~0ULL); break;
        case kNoMedia: write.media = false; break;
        case kArtwork: write.artworkDb = true; break;
        case kExtra: write.extraDbNames = true; break;
        case kFormat: {
            const std::string f = optarg;
            if (f == "itunesdb") write.format = mklib::Format::ITunesDB;
            else if (f == "itunescdb") write.format = mklib::Format::ITunesCDB;
            else if (f == "medialibrary") write.format = mklib::Format::MediaLibrary;
            else return Fail("--format: itunesdb, itunescdb or medialibrary");
            break;
        }
        case kSchema: {
            const std::string f = optarg;
            if (f == "old") write.schema = mklib::Schema::Old;
            else if (f == "new") write.schema = mklib::Schema::New;
            else return Fail("--schema: old or new");
            schemaGiven = true;
            break;
        }
        // Acts as soon as it is reached, so options after it are not looked at, while a bad one
        // before it has already ended the program.
        case kHelp: std::fputs(kUsage, stdout); return 0;
        default:
            return Fail(std::string("unknown or incomplete option ") + argv[optind - 1] + " (see --help)");
        }
    }
    // optind is the first argument that is not an option. It equals argc when DIR is missing and
    // argc - 2 when two are given.
    if (optind != argc - 1) return Fail("give exactly one DIR after the options (see --help)");
    const std::string dir = argv[optind];
    // Each flag counts as 0 or 1, so no source gives 0 and two give 2. An empty --from value
    // counts as not given.
    if (int(demo) + int(generate) + int(!from.empty()) != 1)
        return Fail("choose exactly one of --demo, --tracks N and --from FILE");
    if (shaped && !generate) return Fail("--artists, --albums, --playlists and the sizes go with --tracks");
    // GeneratedLibrary subtracts these as unsigned numbers and would wrap if they were reversed.
    // The defaults take part: --min-size 5000 alone fails, because the maximum is still 4096.
    if (gen.minSize > gen.maxSize) return Fail("--min-size is larger than --max-size");
    // The first tracks introduce one new artist or album each, so 10 tracks cannot show 11
    // artists. A count left at 0 passes here and is derived later.
    if (gen.artists > gen.tracks || gen.albums > gen.tracks)
        return Fail("more artists or albums than tracks cannot all appear");

    // The phone shape follows from the format alone; there is no option for it. It affects --demo
    // and --tracks, while a --from library is taken as described.
    const bool phone = write.format == mklib::Format::MediaLibrary;
    if (schemaGiven && !phone) return Fail("--schema goes with --format medialibrary");
    if (write.extraDbNames && write.format != mklib::Format::ITunesDB)
        return Fail("--extra-dbnames goes with --format itunesdb");
    // Set only now because --format may come after --tracks on the command line.
    gen.phone = phone;

    mklib::Library lib;
    if (demo) {
        lib = mklib::DemoLibrary(write.seed, phone);
    } else if (generate) {
        lib = mklib::GeneratedLibrary(gen);
    } else {
        // Binary mode hands the parser the file's bytes without any newline conversion.
        std::ifstream in(from, std::ios::binary);
        if (!in) return Fail("cannot read " + from);
        std::stringstream text;
        // An empty file inserts nothing and sets the fail state of text, but str() still returns
        // an empty string for ParseDescription to judge.
        text << in.rdbuf();
        std::string error;
        if (!mklib::ParseDescription(text.str(), &lib, &error)) return Fail(from + ": " + error);
    }
    std::string error;
    // Takes lib by reference and assigns the paths of tracks with autoPath set, so the count below
    // must come after it: before this call those tracks have no ipod_path.
    if (!mklib::WriteLibrary(dir, lib, write, &error)) return Fail(error);

    // The totals are worked out from the track values, not read back from disk.
    unsigned long long bytes = 0, files = 0, cloud = 0;
    for (const mklib::Track& t : lib.tracks) {
        int64_t n = mklib::MediaFileBytes(t);
        if (!t.ipod_path || t.ipod_path->empty()) ++cloud;
        // A length of 0 is still a file and is counted; -1 means that none is written. With
        // --no-media both totals stay 0, while the count of tracks without a path is unaffected.
        if (write.media && n >= 0 && t.ipod_path && !t.ipod_path->empty()) {
            ++files;
            bytes += static_cast<unsigned long long>(n);
        }
    }
    std::printf("mklibrary: %zu tracks (%llu without a path), %zu playlists besides the master, %llu media files "
                "(%llu bytes) in %s\n",
                lib.tracks.size(), cloud, lib.playlists.size(), files, bytes, dir.c_str());
    return 0;
}
