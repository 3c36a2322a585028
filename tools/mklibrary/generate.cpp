// The built-in demo library and the generated libraries of any size.
#include "content.h"
#include "library.h"

#include <algorithm>
#include <numeric>

namespace mklib {

namespace {

// SetKind tells these constants apart by address, not by text, so callers must hand it one of
// these pointers. A string with the same characters at another address would take the mp3 branch.
const char* const kMp3 = "MPEG audio file";
const char* const kAac = "AAC audio file";
const char* const kVideo = "MPEG-4 video file";

// The audio bit equals the default of Track::mediatype, which is why SetKind sets mediatype for
// video alone.
constexpr uint32_t kAudio = 0x1;
constexpr uint32_t kMovie = 0x2;
constexpr uint32_t kPodcast = 0x4;

// Expects a freshly made Track: for the audio kinds it leaves mediatype as it finds it, so a track
// once marked as a movie would stay one. DemoLibrary relies on this too when it sets the podcast
// bit after the call.
void SetKind(Track& t, const char* filetype) {
    t.filetype = std::string(filetype);
    if (filetype == kAac) {
        t.ext = "m4a";
    } else if (filetype == kVideo) {
        t.ext = "m4v";
        t.mediatype = kMovie;
    } else {
        t.ext = "mp3";
    }
}

// A null title, artist, album, composer or comment becomes an absent Text. genre and filetype must
// not be null, because DemoLibrary builds a std::string from them without a test. Rows are
// addressed by position further down, so a new row belongs at the end unless the groupings and
// playlists are renumbered.
struct DemoRow {
    const char* title;  // null: no title
    const char* artist;
    const char* album;
    const char* genre;
    const char* filetype;
    // In kbit/s; the size computation multiplies it by 1000 / 8 to get bytes per second.
    int bitrate;
    int seconds;
    // From 0 (unrated) to 5. The stored rating is 20 per star, so 5 becomes 100.
    int stars;
    const char* composer;
    const char* comment;
};

// Invented artists and albums. Sizes follow from length and bit rate, scaled
// down so the whole demo stays near 40 MB.
const DemoRow kDemo[] = {
    {"Lantern Song", "The Quiet Harbours", "Lanterns on the Water", "Folk", kMp3, 192, 214, 5, "Ivo Marsh", nullptr},
    {"Salt in the Rigging", "The Quiet Harbours", "Lanterns on the Water", "Folk", kMp3, 192, 187, 4, "Ivo Marsh", nullptr},
    {"Low Tide", "The Quiet Harbours", "Lanterns on the Water", "Folk", kMp3, 192, 243, 3, "Ivo Marsh", "Recorded in one take"},
    {"Breakwater", "The Quiet Harbours", "Lanterns on the Water", "Folk", kMp3, 192, 199, 0, "Ivo Marsh", nullptr},
    {"Harbour Lights (Live)", "The Quiet Harbours", "Lanterns on the Water", "Folk", kVideo, 1500, 262, 4, nullptr, "Concert film"},
    {"Northbound", "Mira Solvang", "Northbound", "Pop", kAac, 256, 201, 5, "Mira Solvang", nullptr},
    {"Paper Compass", "Mira Solvang", "Northbound", "Pop", kAac, 256, 176, 3, "Mira Solvang", nullptr},
    {"Kite Weather", "Mira Solvang", "Northbound", "Pop", kAac, 256, 233, 4, "Mira Solvang", "Single edit"},
    {"Seventeen Bridges", "Mira Solvang", "Northbound", "Pop", kAac, 256, 219, 2, nullptr, nullptr},
    {"Glass Orchard", "Mira Solvang", "Glass Orchard", "Pop", kAac, 128, 192, 4, "Mira Solvang", nullptr},
    {"Apple Frost", "Mira Solvang", "Glass Orchard", "Pop", kAac, 128, 205, 0, "Mira Solvang", nullptr},
    {"Winter Pears", "Mira Solvang", "Glass Orchard", "Pop", kAac, 128, 181, 3, "Mira Solvang", nullptr},
    {"Vinterljus", "Åsa Lindqvist", "Vinterljus", "Jazz", kMp3, 256, 301, 5, "Åsa Lindqvist", "Live på Fasching"},
    {"Snö över Söder", "Åsa Lindqvist", "Vinterljus", "Jazz", kMp3, 256, 266, 4, "Åsa Lindqvist", nullptr},
    {"Blå timmen", "Åsa Lindqvist", "Vinterljus", "Jazz", kMp3, 256, 244, 3, "Jörgen Ek", nullptr},
    {"Isflak", "Åsa Lindqvist", "Vinterljus", "Jazz", kMp3, 256, 198, 0, "Jörgen Ek", nullptr},
    {"Canción del Río", "Los Caminos Rojos", "Tierra Mía", "Latin", kMp3, 320, 227, 5, "Tomás Ibáñez", nullptr},
    {"Mañana Será", "Los Caminos Rojos", "Tierra Mía", "Latin", kMp3, 320, 212, 4, "Tomás Ibáñez", nullptr},
    {"La Última Estación", "Los Caminos Rojos", "Tierra Mía", "Latin", kMp3, 320, 254, 2, "Tomás Ibáñez", "Versión acústica"},
    {"夜の電車", "東京ネオン", "夜の電車", "J-Pop", kAac, 256, 222, 5, "佐藤 ハル", nullptr},
    {"雨の交差点", "東京ネオン", "夜の電車", "J-Pop", kAac, 256, 208, 3, "佐藤 ハル", nullptr},
    {"始発", "東京ネオン", "夜の電車", "J-Pop", kAac, 256, 190, 0, nullptr, nullptr},
    {"Morning Chorus", "Duo Kestrel", "Field Recordings", "Ambient", kMp3, 128, 312, 3, nullptr, "Recorded at dawn"},
    {"Heathland", "Duo Kestrel", "Field Recordings", "Ambient", kMp3, 128, 288, 4, nullptr, nullptr},
    {nullptr, "Duo Kestrel", "Field Recordings", "Ambient", kMp3, 128, 95, 0, nullptr, "Untitled sketch"},
    {"Estuary", "Duo Kestrel", "Field Recordings", "Ambient", kMp3, 128, 276, 2, nullptr, nullptr},
    {"High Voltage Hymn", "Volt/Age", "...And Then Some", "Rock", kMp3, 320, 198, 4, "Volt/Age", nullptr},
    {"Fuse Box Blues", "Volt/Age", "...And Then Some", "Rock", kMp3, 320, 231, 3, "Volt/Age", nullptr},
    {"Short Circuit", "Volt/Age", "...And Then Some", "Rock", kMp3, 320, 157, 5, "Volt/Age", "B-side"},
    {"Grounded", "Volt/Age", "...And Then Some", "Rock", kMp3, 320, 244, 0, "Volt/Age", nullptr},
    {"Clockwork Waltz", "Orquesta Pequeña", "Música de Cámara", "Classical", kMp3, 256, 290, 4, "Hélène Varga", nullptr},
    {"Nocturne for Tram", "Orquesta Pequeña", "Música de Cámara", "Classical", kMp3, 256, 318, 5, "Hélène Varga", nullptr},
    {"Theme from Nowhere", "Various Artists", "Station Sounds", "Soundtrack", kMp3, 192, 133, 2, "Ivo Marsh", nullptr},
    {"Platform 9", "Various Artists", "Station Sounds", "Soundtrack", kMp3, 192, 149, 1, "Mira Solvang", nullptr},
    {"Voice Memo 2008-03-14", nullptr, nullptr, "Voice Memo", kAac, 64, 72, 0, nullptr, "Idea for the bridge"},
};

struct PodcastRow {
    const char* title;
    int seconds;
};
const PodcastRow kPodcasts[] = {
    {"Episode 12: Copying Without Losing", 1240},
    {"Episode 13: Forty Thousand Tracks", 1315},
};

// Gives the half-open run from..to-1, so Range(35, 37) is {35, 36} and equal bounds give an empty
// list. from must not exceed to: the subtraction is unsigned and would wrap to a huge size.
std::vector<size_t> Range(size_t from, size_t to) {
    std::vector<size_t> v(to - from);
    std::iota(v.begin(), v.end(), from);
    return v;
}

}  // namespace

namespace {

const char* const kPurchased = "Purchased AAC audio file";

struct PurchaseRow {
    const char* title;
    const char* artist;
    const char* album;
    const char* genre;
    int seconds;
};
const PurchaseRow kPurchases[] = {
    {"Midnight Ferry", "Mira Solvang", "Northbound (Deluxe Edition)", "Pop", 224},
    {"Tidewater", "The Quiet Harbours", "Tidewater - Single", "Folk", 251},
    {"Saltmarsh Waltz", "Orquesta Pequeña", "Música de Cámara", "Classical", 283},
};

// Items a phone lists that were never downloaded: no file, no path.
const char* const kCloudTitles[] = {"Paper Lanterns", "Slow Comet", "Echo Street"};

// Turns a finished track into a store purchase. It overrides what SetKind chose, so a generated
// video becomes an audio item with an m4a extension, while its size, bit rate and length stay as
// they were.
void MakePurchase(Track& t) {
    t.origin = Origin::Purchase;
    t.mediatype = kAudio;
    t.filetype = std::string(kPurchased);
    t.ext = "m4a";
}

// The four settings belong together: without autoPath the writer assigns no path, and with the
// path reset and FileMode::None there is no media file to place. main counts such a track as one
// without a path.
void MakeCloudOnly(Track& t) {
    t.autoPath = false;
    t.ipod_path.reset();
    t.file = FileMode::None;
    t.size = 0;
}

}  // namespace

// Texts, lengths and ratings are fixed; the seed moves only years and sizes. Tracks are laid out
// as 35 songs (0-34), 2 podcast episodes (35-36) and, for a phone, 3 cloud items (37-39) and 3
// purchases (40-42). The phone items draw their random numbers last, so for one seed the first 37
// tracks get the same years and sizes with or without them.
Library DemoLibrary(uint64_t seed, bool phone) {
    Library lib;
    // The constant gives Rng another seed than GeneratedLibrary passes for the same number.
    Rng rng(seed ^ 0x64656d6fULL);
    int trackNr = 0;
    const char* lastAlbum = nullptr;
    for (const DemoRow& r : kDemo) {
        Track t;
        if (r.title) t.title = std::string(r.title);
        if (r.artist) t.artist = std::string(r.artist);
        if (r.album) t.album = std::string(r.album);
        t.genre = std::string(r.genre);
        SetKind(t, r.filetype);
        if (r.composer) t.composer = std::string(r.composer);
        if (r.comment) t.comment = std::string(r.comment);
        t.bitrate = r.bitrate;
        t.tracklen = r.seconds * 1000;
        t.app_rating = static_cast<uint8_t>(r.stars * 20);
        // Counts up while the album text repeats and restarts at 1 when it changes, so the rows of
        // an album must stay adjacent. "Paper Compass" follows "Northbound" on the same album and
        // gets 2; "Glass Orchard" opens a new album and gets 1.
        trackNr = (r.album && lastAlbum && std::string(r.album) == lastAlbum) ? trackNr + 1 : 1;
        lastAlbum = r.album;
        t.track_nr = r.album ? trackNr : 0;
        // Falls in 2001 to 2008. A row without an album gets 0 and draws nothing, so giving it an
        // album would shift each later draw.
        t.year = r.album ? 2001 + static_cast<int>(rng.Below(8)) : 0;
        // A fifth of the real size, between roughly 0.5 and 3 MB.
        uint64_t bytes = static_cast<uint64_t>(r.bitrate) * 1000 / 8 * static_cast<uint64_t>(r.seconds) / 5;
        // For "Lantern Song", 192 kbit/s is 24000 bytes a second, times 214 seconds, over 5:
        // 1027200 bytes, inside the limits. The concert film comes to 9825000 and is cut to
        // 3145728; the voice memo comes to 115200 and is raised to 512000.
        bytes = std::clamp<uint64_t>(bytes, 500 * 1024, 3 * 1024 * 1024);
        // The draw is added after the clamp, so tracks held at the same limit can still differ in
        // size. The result may pass the upper limit by up to 4095 bytes.
        t.size = static_cast<uint32_t>(bytes + rng.Below(4096));
        lib.tracks.push_back(std::move(t));
    }
    // Positions in kDemo: 0, 5 and 16 are the opening tracks of three albums by three artists,
    // which gives one grouping that spans artists.
    lib.tracks[0].grouping = std::string("Summer Sessions");
    lib.tracks[5].grouping = std::string("Summer Sessions");
    lib.tracks[16].grouping = std::string("Summer Sessions");
    const size_t music = lib.tracks.size();
    for (const PodcastRow& p : kPodcasts) {
        Track t;
        t.title = std::string(p.title);
        t.artist = std::string("Halvorn Radio");
        t.album = std::string("Tunesluice Weekly");
        t.genre = std::string("Podcast");
        SetKind(t, kMp3);
        t.mediatype = kPodcast;
        t.bitrate = 64;
        t.tracklen = p.seconds * 1000;
        t.year = 2008;
        t.size = static_cast<uint32_t>(600 * 1024 + rng.Below(200 * 1024));
        if (phone) t.origin = Origin::Podcast;
        lib.tracks.push_back(std::move(t));
    }
    const size_t podcastsEnd = lib.tracks.size();

    lib.master.name = std::string("Halvorn's iPhone");
    // Taken while only songs and podcasts exist, so it covers 0 to 36. Cloud items are then added
    // to it one by one, and purchases are left out.
    lib.master.members = Range(0, lib.tracks.size());
    if (phone) {
        for (const char* title : kCloudTitles) {
            Track t;
            t.title = std::string(title);
            t.artist = std::string("Los Caminos Rojos");
            t.album = std::string("En el Aire");
            t.genre = std::string("Latin");
            t.filetype = std::string(kAac);
            MakeCloudOnly(t);
            t.tracklen = 200000;
            // The index must be taken before the push_back below: the current size is the position
            // this track is about to get.
            lib.master.members.push_back(lib.tracks.size());
            lib.tracks.push_back(std::move(t));
        }
        // Bought on the phone: in its Purchased list, not in the library's
        // own list; the last of them arrived after the last checkpoint.
        for (const PurchaseRow& r : kPurchases) {
            Track t;
            t.title = std::string(r.title);
            t.artist = std::string(r.artist);
            t.album = std::string(r.album);
            t.genre = std::string(r.genre);
            MakePurchase(t);
            t.bitrate = 256;
            t.tracklen = r.seconds * 1000;
            t.year = 2024;
            t.track_nr = 1;
            t.size = static_cast<uint32_t>(900 * 1024 + rng.Below(300 * 1024));
            lib.tracks.push_back(std::move(t));
        }
    }

    // Members are positions in kDemo. These are the seven five-star songs plus "Kite Weather" (7),
    // which has four.
    Playlist favourites{std::string("Favourites"), {0, 5, 12, 16, 19, 28, 31, 7}, false};
    Playlist roadTrip{std::string("Road Trip"), {26, 27, 28, 29, 16, 17, 5, 7, 1, 33}, false};
    Playlist roadTrip2{std::string("Road Trip"), {19, 20, 13}, false};  // same name, other tracks
    // Takes the jazz, ambient and classical rows but passes over 24, the track without a title.
    Playlist quiet{std::string("Quiet Evenings"), {12, 13, 14, 15, 22, 23, 25, 30, 31}, false};
    Playlist video{std::string("Videos"), {4}, false};
    Playlist podcasts{std::string("Podcasts"), Range(music, podcastsEnd), true};
    lib.playlists = {favourites, roadTrip, roadTrip2, quiet, video, podcasts};
    if (phone) {
        // podcastsEnd is 37, the first cloud item, "Paper Lanterns". The change goes to
        // lib.playlists[0] because the list above was filled with copies; changing favourites here
        // would have no effect.
        lib.playlists[0].members.push_back(podcastsEnd);  // a favourite that lives in the cloud
        // The 3 is the number of kCloudTitles, which sit between the podcasts and the purchases.
        // It must change along with that table, or the list would start at the wrong track.
        Playlist purchased{std::string("Purchased"), Range(podcastsEnd + 3, lib.tracks.size())};
        purchased.purchased = true;
        // Added last on purpose of order: WriteMediaLibrary leaves the last playlist and the last
        // track in the -wal, which here are this list and "Saltmarsh Waltz".
        lib.playlists.push_back(std::move(purchased));
    }
    return lib;
}

namespace {

const char* const kAdjectives[] = {"Silver", "Hollow", "Crimson", "Quiet",  "Electric", "Northern", "Velvet",
                                   "Broken", "Golden", "Paper",   "Wild",   "Distant",  "Frozen",   "Neon",
                                   "Lucky",  "Iron",   "Café",    "Midnight", "Little", "Über"};
const char* const kNouns[] = {"Harbour", "Owl",    "Engine", "River", "Lantern", "Comet", "Orchard",
                              "Signal",  "Fox",    "Tide",   "Mirror", "Garden", "Canyon", "Radio",
                              "Sparrow", "Island", "Niño",   "Street", "Bridge", "Clock"};
const char* const kAlbumWords[] = {"Songs",   "Stories", "Letters", "Maps",    "Echoes",  "Seasons", "Rooms",
                                   "Lights",  "Roads",   "Dreams",  "Sketches", "Nights", "Colours", "Tales",
                                   "Shadows", "Waves",   "Fields",  "Rituals", "Mornings", "Sessions"};
const char* const kTitleWords[] = {"Love",  "Rain",   "Fire",   "Summer", "Home",   "Run",    "Light",  "Heart",
                                   "Night", "Gold",   "Blue",   "Away",   "Ocean",  "Dance",  "Stone",  "Sky",
                                   "Train", "Letter", "Window", "Shadow", "Morning", "Angel", "Street", "Señor",
                                   "Crazy", "Slow",   "Öl",     "Echo",   "Falling", "Stars", "Ghost",  "Wire"};
const char* const kGenres[] = {"Rock", "Pop", "Jazz", "Folk", "Electronic", "Classical", "Hip-Hop", "Blues",
                               "Country", "Reggae", "Soundtrack", "Latin"};
const char* const kComposers[] = {"Ivo Marsh", "Hélène Varga", "Tomás Ibáñez", "Jörgen Ek", "Ada Quill",
                                  "Ben Okafor"};

// N is deduced from the array, and the modulo accepts any k, so callers can pass raw random
// numbers or growing indexes.
template <size_t N>
const char* Pick(const char* const (&list)[N], uint64_t k) {
    return list[k % N];
}

// Keeps names distinct once the word pairs run out. With 400 combinations, k = 399 stays bare, 400
// to 799 get " 2" and 800 starts " 3".
std::string Numbered(std::string base, size_t k, size_t combos) {
    if (k >= combos) base += " " + std::to_string(k / combos + 1);
    return base;
}

// k picks the adjective by its remainder and the noun by k / 20, so 20 by 20 words give 400
// different pairs: 21 is "The Hollow Owls" and 400 is "The Silver Harbours 2". The literals 20 and
// 400 depend on the lengths of both tables and must follow them.
std::string ArtistName(size_t k) {
    return Numbered(std::string("The ") + Pick(kAdjectives, k) + " " + Pick(kNouns, k / 20) + "s", k, 400);
}

// The same scheme as ArtistName with its own first table of 20 words: 21 gives "Stories of the
// Owl".
std::string AlbumName(size_t k) {
    return Numbered(std::string(Pick(kAlbumWords, k)) + " of the " + Pick(kNouns, k / 20), k, 400);
}

}  // namespace

// All choices come from one Rng in a fixed order, so adding, dropping or moving a draw changes
// everything after it for the same seed. Artist and album counts must not exceed tracks, and
// minSize must not exceed maxSize; main checks both before the call.
Library GeneratedLibrary(const GenerateOptions& o) {
    Library lib;
    Rng rng(o.seed);
    const size_t n = o.tracks;
    // 100 tracks give 2 artists and, below, 10 albums. The floor of 1 keeps the modulo operations
    // in the loop from dividing by zero for small libraries.
    const size_t artists = o.artists ? o.artists : std::max<size_t>(1, n / 50);
    const size_t albums = o.albums ? o.albums : std::max<size_t>(1, n / 10);
    lib.tracks.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        // The first tracks cover every artist and album once, so the counts
        // asked for are the counts found.
        size_t artist, album;
        // The larger count drives the choice and the smaller follows by modulo, so covering the
        // larger covers both. With 10 albums and 2 artists, albums 0, 2, 4, 6 and 8 belong to
        // artist 0. With 5 artists and 2 albums, artists 0, 2 and 4 share album 0.
        if (albums >= artists) {
            album = i < albums ? i : rng.Below(albums);
            artist = album % artists;
        } else {
            artist = i < artists ? i : rng.Below(artists);
            album = artist % albums;
        }
        Track t;
        std::string title = Pick(kTitleWords, rng.Next());
        // Adds one to three words to the first, so titles have two to four; a word may occur
        // twice.
        for (uint64_t w = 1 + rng.Below(3); w > 0; --w) title += std::string(" ") + Pick(kTitleWords, rng.Next());
        t.title = title;
        t.artist = ArtistName(artist);
        t.album = AlbumName(album);
        // Computed rather than drawn, so tracks with the same album and artist share a genre.
        // Album 3 with artist 1 gives 22, and 22 % 12 is 10: Soundtrack.
        t.genre = std::string(Pick(kGenres, album * 7 + artist));
        uint64_t kind = rng.Below(50);
        // Of 50 equally likely values, 0 is a video, 1 to 9 are AAC and the other 40 are MP3: 2,
        // 18 and 80 percent.
        SetKind(t, kind == 0 ? kVideo : kind < 10 ? kAac : kMp3);
        static const int32_t kRates[] = {128, 160, 192, 256, 320};
        // Must follow SetKind, which sets the mediatype tested here.
        t.bitrate = t.mediatype == kMovie ? 1500 : kRates[rng.Below(5)];
        t.app_rating = static_cast<uint8_t>(rng.Below(6) * 20);
        if (rng.Below(5) == 0) t.comment = "Take " + std::to_string(1 + rng.Below(9));
        if (rng.Below(3) == 0) t.composer = std::string(Pick(kComposers, rng.Next()));
        if (rng.Below(10) == 0) t.grouping = std::string(Pick(kAlbumWords, rng.Next()));
        // Both limits are included. The + 1 is done in 64 bits because the full range, 0 to
        // 0xffffffff, has one value more than 32 bits can hold.
        t.size = o.minSize + static_cast<uint32_t>(rng.Below(static_cast<uint64_t>(o.maxSize - o.minSize) + 1));
        // Bits divided by kbit/s give milliseconds: 4096 bytes at 128 are 32768 / 128 = 256 ms.
        // The product is 64 bits wide, since from 512 MiB up it no longer fits in 32.
        t.tracklen = static_cast<int32_t>(std::min<uint64_t>(uint64_t{t.size} * 8 / static_cast<uint64_t>(t.bitrate),
                                                             0x7fffffff));
        t.year = 1960 + static_cast<int32_t>(rng.Below(49));
        t.track_nr = 1 + static_cast<int32_t>(rng.Below(14));
        lib.tracks.push_back(std::move(t));
    }
    // Database order is not sorted by anything.
    for (size_t i = n; i > 1; --i) std::swap(lib.tracks[i - 1], lib.tracks[rng.Below(i)]);

    lib.master.name = std::string("iPhone");
    lib.master.members = Range(0, n);
    Playlist purchased{std::string("Purchased"), {}};
    purchased.purchased = true;
    if (o.phone) {
        lib.master.members.clear();
        for (size_t i = 0; i < n; ++i) {
            // Tested before the purchase rule, so an index that meets both, such as 349, is a
            // cloud item. Of 100 tracks, 49 and 99 are cloud items, 14 (6, 13, up to 97) are
            // purchases, and the master list keeps 86.
            if (i % 50 == 49) {
                MakeCloudOnly(lib.tracks[i]);
            } else if (i % 7 == 6) {
                MakePurchase(lib.tracks[i]);
                purchased.members.push_back(i);
                // Skips the push_back below, which is what keeps purchases out of the master list;
                // cloud items do reach it.
                continue;
            }
            lib.master.members.push_back(i);
        }
    }
    // Shared by the playlists and left shuffled between them. Swaps keep it a permutation of all
    // tracks, so a track appears at most once in a playlist but may appear in several.
    std::vector<size_t> pool = Range(0, n);
    for (size_t p = 0; p < o.playlists; ++p) {
        Playlist pl;
        pl.name = "Playlist " + std::to_string(p + 1);
        // Sizes from a tenth to four tenths of the library, members in random order.
        size_t count = n == 0 ? 0 : std::max<size_t>(1, n * (p % 4 + 1) / 10);
        // Shuffles only the first count places, which is all the next line copies. count does not
        // exceed n, so n - k is at least 1.
        for (size_t k = 0; k < count; ++k) std::swap(pool[k], pool[k + rng.Below(n - k)]);
        pl.members.assign(pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(count));
        lib.playlists.push_back(std::move(pl));
    }
    // Goes last even when it is empty, as with fewer than 7 tracks, so for a phone the final
    // playlist is this one.
    if (o.phone) lib.playlists.push_back(std::move(purchased));
    return lib;
}

}  // namespace mklib
