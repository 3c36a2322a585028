// The reader's answer: a round trip keeps every field, and whatever else
// arrives (cut short, counts and lengths that lie, references out of range,
// garbage) is refused with a reason, or at least decodes into records that
// hold together, without asking for memory the frame cannot back.
#include "library/handover.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>

namespace {

// Every field of a track set, none at its default.
TrackRecord FullTrack(LibraryRecords& r, int n) {
    // The record holds references into the texts of `r`, not strings, so it can be read only
    // together with the same `r`. The number `n` goes into the title, the path and the id, which
    // makes one track differ from the next.
    TrackRecord t;
    t.title = r.AddText("Title " + std::to_string(n));
    t.artist = r.AddText("Artist é");
    t.album = r.AddText("");  // empty, not absent
    t.genre = r.AddText("Genre");
    t.filetype = r.AddText("MPEG audio file");
    t.comment = r.AddText("Comment");
    // An absent text, next to the empty album above: the two are different references, and a round
    // trip must not turn one into the other.
    t.composer = kNoText;
    t.grouping = r.AddText("Grouping");
    t.ipod_path = r.AddText(":iTunes_Control:Music:F0" + std::to_string(n) + ":ABCD.mp3");
    // The sum is unsigned and may wrap: n = 1 gives 0xfffffff1, n = 16 gives 0. The test with 3000
    // tracks goes that far, and there ids only have to come back equal, not be distinct.
    t.id = 0xfffffff0u + static_cast<uint32_t>(n);
    t.size = 0xffffffffu;
    t.bitrate = -1;
    t.app_rating = 100;
    t.year = 2147483647;
    // The smallest 32-bit int, written as a difference because the literal 2147483648 does not fit
    // in an int. With -1 and 2147483647 above, it shows a signed field that loses its sign or
    // range on the way.
    t.track_nr = -2147483647 - 1;
    t.tracks = 12;
    t.cd_nr = 3;
    t.cds = 4;
    t.tracklen = 201000;
    t.mediatype = 0x80000002u;
    // The eight bytes all differ, so a lost half or a swapped byte order changes the value.
    t.dbid = 0xfedcba9876543210ull;
    return t;
}

// A successful answer with the shapes a decoder could confuse: playlists with and without members,
// with and without a name, and texts with characters of more than one byte, whose lengths must be
// counted in bytes.
Handover Sample() {
    Handover h;
    h.ok = true;
    h.database = "MediaLibrary.sqlitedb";
    LibraryRecords& r = h.records;
    r.tracks = {FullTrack(r, 1), FullTrack(r, 2)};
    r.playlists.resize(3);
    // Members are positions in `tracks`. They are out of order here and repeated in the last
    // playlist, so a decoder that sorts them or drops duplicates fails the comparison.
    r.playlists[0] = {r.AddText("Owner’s iPhone"), PlaylistKind::Master, {1, 0}};
    r.playlists[1] = {r.AddText("Podcasts"), PlaylistKind::Podcasts, {}};
    r.playlists[2] = {kNoText, PlaylistKind::Normal, {0, 0, 1}};
    r.cloud_only = 7;
    return h;
}

// Compares field by field, so a field added to the records has to be added here too, or its loss
// goes unnoticed. A failed ASSERT leaves this function only; the calling test goes on.
void ExpectSame(const Handover& a, const Handover& b) {
    EXPECT_EQ(a.ok, b.ok);
    EXPECT_EQ(a.database, b.database);
    EXPECT_EQ(a.why, b.why);
    // The texts are compared as one block. Equal references further down therefore also mean equal
    // strings.
    EXPECT_EQ(a.records.text, b.records.text);
    EXPECT_EQ(a.records.cloud_only, b.records.cloud_only);
    // Must stop here when the counts differ: the loop runs to the count of `a` and indexes `b`
    // with it.
    ASSERT_EQ(a.records.tracks.size(), b.records.tracks.size());
    for (size_t i = 0; i < a.records.tracks.size(); ++i) {
        const TrackRecord &x = a.records.tracks[i], &y = b.records.tracks[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(x.title, y.title);
        EXPECT_EQ(x.artist, y.artist);
        EXPECT_EQ(x.album, y.album);
        EXPECT_EQ(x.genre, y.genre);
        EXPECT_EQ(x.filetype, y.filetype);
        EXPECT_EQ(x.comment, y.comment);
        EXPECT_EQ(x.composer, y.composer);
        EXPECT_EQ(x.grouping, y.grouping);
        EXPECT_EQ(x.ipod_path, y.ipod_path);
        EXPECT_EQ(x.id, y.id);
        EXPECT_EQ(x.size, y.size);
        EXPECT_EQ(x.bitrate, y.bitrate);
        EXPECT_EQ(x.app_rating, y.app_rating);
        EXPECT_EQ(x.year, y.year);
        EXPECT_EQ(x.track_nr, y.track_nr);
        EXPECT_EQ(x.tracks, y.tracks);
        EXPECT_EQ(x.cd_nr, y.cd_nr);
        EXPECT_EQ(x.cds, y.cds);
        EXPECT_EQ(x.tracklen, y.tracklen);
        EXPECT_EQ(x.mediatype, y.mediatype);
        EXPECT_EQ(x.dbid, y.dbid);
    }
    ASSERT_EQ(a.records.playlists.size(), b.records.playlists.size());
    for (size_t i = 0; i < a.records.playlists.size(); ++i) {
        EXPECT_EQ(a.records.playlists[i].name, b.records.playlists[i].name);
        EXPECT_EQ(a.records.playlists[i].kind, b.records.playlists[i].kind);
        EXPECT_EQ(a.records.playlists[i].members, b.records.playlists[i].members);
    }
}

// What the window relies on in a decoded answer: every text reference
// inside the texts, which end in a NUL; every member a track.
void ExpectHoldsTogether(const Handover& h) {
    const LibraryRecords& r = h.records;
    // back() on an empty string is undefined. Without texts, the check below accepts kNoText
    // alone, since no reference is less than 0.
    if (!r.text.empty()) {
        EXPECT_EQ(r.text.back(), '\0');
    }
    // A reference equal to the size is already outside: with four bytes of text, 3 is the last
    // good one. As the block ends in a NUL, a string starting at a reference inside it ends inside
    // it too.
    auto inside = [&](TextRef ref) { return ref == kNoText || ref < r.text.size(); };
    for (const TrackRecord& t : r.tracks)
        for (TextRef ref :
             {t.title, t.artist, t.album, t.genre, t.filetype, t.comment, t.composer, t.grouping, t.ipod_path})
            EXPECT_TRUE(inside(ref)) << ref;
    for (const PlaylistRecord& p : r.playlists) {
        EXPECT_TRUE(inside(p.name));
        EXPECT_LE(static_cast<int>(p.kind), static_cast<int>(PlaylistKind::Normal));
        for (uint32_t m : p.members) EXPECT_LT(m, r.tracks.size());
    }
}

// Clears `why` first, so a reason left by an earlier call cannot satisfy a later check. `h` is
// passed on as it is: a caller that reuses one relies on DecodeHandover to replace what it held.
bool Decode(const std::string& bytes, Handover* h, std::string* why) {
    *why = "";
    return DecodeHandover(bytes, h, why);
}

TEST(Handover, RoundTripKeepsEveryField) {
    const Handover sent = Sample();
    Handover got;
    std::string why;
    ASSERT_TRUE(Decode(EncodeHandover(sent), &got, &why)) << why;
    ExpectSame(sent, got);

    // True from Decode means the frame is well formed, not that the library was read; that is in
    // `ok`. `got` still holds the sample's tracks here, so the comparison also shows that decoding
    // replaces them.
    Handover failed;
    failed.database = "iTunesCDB";
    failed.why = "For some unknown reason, the itdb is NULL.";
    ASSERT_TRUE(Decode(EncodeHandover(failed), &got, &why)) << why;
    ExpectSame(failed, got);

    // A library without tracks or texts is an answer too.
    Handover empty;
    empty.ok = true;
    empty.database = "iTunesDB";
    ASSERT_TRUE(Decode(EncodeHandover(empty), &got, &why)) << why;
    ExpectSame(empty, got);
}

TEST(Handover, EveryShortenedOrLengthenedFrameIsRefused) {
    // The loop tries the prefixes from 0 bytes up to one byte less than the frame, so a cut falls
    // at and inside each field.
    const std::string frame = EncodeHandover(Sample());
    for (size_t n = 0; n < frame.size(); ++n) {
        Handover h;
        std::string why;
        EXPECT_FALSE(Decode(frame.substr(0, n), &h, &why)) << n;
        EXPECT_NE(why, "") << n;
        // Nothing of a refused answer is kept.
        EXPECT_FALSE(h.ok) << n;
        EXPECT_TRUE(h.records.tracks.empty()) << n;
    }
    Handover h;
    std::string why;
    // One byte too many gets the same reason as too few; an empty answer has a reason of its own.
    EXPECT_FALSE(Decode(frame + "x", &h, &why));
    EXPECT_EQ(why, "the reader's answer is cut short");
    EXPECT_FALSE(Decode(std::string(), &h, &why));
    EXPECT_EQ(why, "the reader gave no answer");
}

// The reader's way with a large library: tracks in pieces while it reads,
// their numbers once all are known, then the rest. However the bytes are
// cut on the way, the pieces show as each is whole and the answer is the
// one a single frame gives.
TEST(Handover, PiecesThenTheRestGiveTheWholeAnswerHoweverTheBytesArrive) {
    Handover whole = Sample();
    LibraryRecords& r = whole.records;
    r.tracks.push_back(FullTrack(r, 3));
    // What the reader had when it sent each piece: the first track and its
    // texts, then two; the numbers changed after.
    const size_t text1 = r.text.size() / 3, text2 = r.text.size() * 2 / 3;
    // `early` and `second` are the reader's state at two moments. Whatever is changed in them is
    // changed in `whole` as well, because what the pieces carry ends up in the answer compared
    // with it.
    Handover early = whole;
    early.records.tracks.resize(1);
    early.records.text.resize(text1);
    early.records.tracks[0].title = 0;
    // text1 is a third of the size and may fall inside a string, so the last byte sent is made a
    // NUL: texts have to end in one.
    early.records.text[text1 - 1] = '\0';
    whole.records.tracks[0].title = 0;
    whole.records.text[text1 - 1] = '\0';
    std::string sent = EncodeHandoverPiece(early.records, 0, 0);
    Handover second = whole;
    second.records.tracks.resize(2);
    second.records.text.resize(text2);
    second.records.text[text2 - 1] = '\0';
    whole.records.text[text2 - 1] = '\0';
    // The two numbers say where the new part begins: this piece carries the texts from text1 on
    // and the tracks from index 1, so just the second track. The first piece started at 0 and 0.
    sent += EncodeHandoverPiece(second.records, text1, 1);
    // Two tracks have gone out with their old ids by now. The ids sent next must replace those:
    // the first track's 0xfffffff1 becomes 85 after wrapping.
    for (TrackRecord& t : whole.records.tracks) t.id += 100;
    sent += EncodeHandoverIds(whole.records);
    sent += EncodeHandover(whole, text2, 2);

    // Single bytes split every field, 7 bytes fall across field borders, and the last size hands
    // over everything in one call.
    for (size_t cut : {size_t{1}, size_t{7}, sent.size()}) {
        SCOPED_TRACE(cut);
        HandoverStream stream;
        std::vector<size_t> seen;
        for (size_t at = 0; at < sent.size(); at += cut) {
            ASSERT_TRUE(stream.Feed(sent.data() + at, std::min(cut, sent.size() - at)));
            if (seen.empty() || seen.back() != stream.records().tracks.size())
                seen.push_back(stream.records().tracks.size());
        }
        // Only byte by byte is each state sure to be seen; a single Feed of everything goes past
        // them. The list ends at 2 because the third track travels in the rest, which shows after
        // Finish.
        if (cut == 1) {
            EXPECT_EQ(seen, (std::vector<size_t>{0, 1, 2}));
        }
        Handover got;
        std::string why;
        ASSERT_TRUE(stream.Finish(&got, &why)) << why;
        ExpectSame(whole, got);
    }

    // A piece that lies, or one that never ends, makes no answer.
    const std::string text("a\0", 2);
    LibraryRecords one;
    one.text = text;
    one.tracks.resize(1);
    one.tracks[0].title = 0;
    LibraryRecords past = one;
    // The texts are two bytes long, so 2 is the first reference past them.
    past.tracks[0].title = 2;
    const std::string piece = EncodeHandoverPiece(one, 0, 0);
    std::string unknownKind = piece;
    unknownKind[16] = 9;
    std::string endless = piece;
    endless[8] = '\xff';
    endless[13] = '\x7f';
    LibraryRecords two = one;
    two.tracks.push_back(one.tracks[0]);
    // Encoded from text 2 and track 1 below, the rest adds no text and no track, so what is wrong
    // in a case lies in the part its name tells.
    Handover rest;
    rest.ok = true;
    rest.records = one;
    const struct {
        const char* name;
        std::string bytes;
        const char* why;
    } bad[] = {
        {"text past what came", EncodeHandoverPiece(past, 0, 0) + EncodeHandover(rest, 2, 1),
         "names a text it does not have"},
        {"numbers for other tracks", piece + EncodeHandoverIds(two) + EncodeHandover(rest, 2, 1),
         "numbers other tracks"},
        {"unknown piece", unknownKind + EncodeHandover(rest, 2, 1), "not one"},
        {"piece longer than any", endless, "not one"},
        {"pieces without the rest", piece, "not one"},
        {"the rest cut short", piece + EncodeHandover(rest, 2, 1).substr(0, 20), "cut short"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.name);
        Handover h;
        std::string why;
        EXPECT_FALSE(DecodeHandover(c.bytes, &h, &why));
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        EXPECT_FALSE(h.ok);
        EXPECT_TRUE(h.records.tracks.empty());
    }
}

// Writes frames field by field in the handover's layout, so that single
// fields can lie.
class Frame {
public:
    Frame& Raw(const std::string& s) { return m_s += s, *this; }
    Frame& U8(uint8_t v) { return m_s.push_back(static_cast<char>(v)), *this; }
    // Least significant byte first: U32(1) writes 01 00 00 00. U64 follows the same order by
    // writing its low half first.
    Frame& U32(uint32_t v) {
        for (int i = 0; i < 4; ++i) U8(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    Frame& U64(uint64_t v) { return U32(static_cast<uint32_t>(v)).U32(static_cast<uint32_t>(v >> 32)); }
    // The length takes eight bytes and counts bytes, with no NUL added: Str("") is eight zero
    // bytes, Str("iTunesDB") is 16 bytes.
    Frame& Str(const std::string& s) { return U64(s.size()).Raw(s); }
    // Magic, version, ok, database.
    Frame& Start(bool ok = true) { return Raw("TSLR").U32(1).U8(ok).Str("iTunesDB"); }
    // One track whose texts are all `ref`.
    // A track on the wire: its texts, all `ref`, its numbers, all 0, and
    // its key.
    Frame& Track(TextRef ref) {
// The field lists call these macros once per field, and the name `f` is ignored. A field added to
// a list thus lengthens the track here without a change to this class.
#define TEXT(f) U32(ref);
#define NUMBER(f) U32(0);
        TRACK_TEXT_FIELDS(TEXT)
        TRACK_NUMBER_FIELDS(NUMBER)
#undef TEXT
#undef NUMBER
        return U64(0);
    }
    Frame& End() { return Raw("END."); }
    const std::string& bytes() const { return m_s; }

private:
    std::string m_s;
};

// `why` is a part of the expected reason, or null for a frame that must decode.
struct BadFrame {
    const char* name;
    Frame frame;
    const char* why;
};

// An answer of a million tracks comes in some 250 pieces: the tracks
// received so far are moved a few times in all, not once for every piece.
TEST(Handover, TracksOfManyPiecesAreMovedAFewTimesInAll) {
    LibraryRecords r;
    HandoverStream stream;
    // The addresses the track array has had. An array that doubles its room goes from 1 to 4096 in
    // 13 steps, under the limit of 20; one that grows to the exact size for each piece could move
    // up to 3000 times.
    std::set<const TrackRecord*> places;
    size_t fromText = 0;
    for (int i = 0; i < 3000; ++i) {
        r.tracks.push_back(FullTrack(r, i));
        // Carries the last track and the texts added since the piece before. `fromText` moves on
        // only after encoding, or the new texts would be left out.
        const std::string piece = EncodeHandoverPiece(r, fromText, r.tracks.size() - 1);
        fromText = r.text.size();
        ASSERT_TRUE(stream.Feed(piece.data(), piece.size()));
        ASSERT_EQ(stream.records().tracks.size(), r.tracks.size());
        places.insert(stream.records().tracks.data());
    }
    EXPECT_LT(places.size(), 20u);
    Handover h;
    h.ok = true;
    h.database = "iTunesDB";
    h.records = r;
    // Both starts are at the end, so this frame brings no further tracks or texts, just what the
    // pieces lack.
    const std::string rest = EncodeHandover(h, r.text.size(), r.tracks.size());
    ASSERT_TRUE(stream.Feed(rest.data(), rest.size()));
    Handover got;
    std::string why;
    ASSERT_TRUE(stream.Finish(&got, &why)) << why;
    ExpectSame(got, h);
}

TEST(Handover, CountsLengthsAndReferencesThatLieAreRefused) {
    // The length is given because a string built from the literal alone would stop at the first
    // NUL. References 0 and 2 are the starts of "a" and "b"; 4 is the first one outside.
    const std::string text("a\0b\0", 4);
    // After Start, a frame with `ok` set holds a four-byte number, the texts, the track count and
    // tracks, the playlist count and playlists (name, kind, member count, members), then the end
    // mark. With `ok` unset, the reason follows the database instead.
    const BadFrame cases[] = {
        // The frame as the cases below change it.
        {"sound", Frame().Start().U32(0).Str(text).U32(1).Track(2).U32(1).U32(0).U8(0).U32(1).U32(0).End(), nullptr},
        {"magic", Frame().Raw("TSLX").U32(1).U8(0).Str("").Str("").End(), "the reader's answer is not one"},
        {"version", Frame().Raw("TSLR").U32(2).U8(0).Str("").Str("").End(), "the reader's answer is not one"},
        {"database longer than the frame", Frame().Raw("TSLR").U32(1).U8(0).U64(~0ull).Raw("iTunesDB").End(),
         "cut short"},
        {"why longer than the frame", Frame().Start(false).U64(1u << 30).Raw("x").End(), "cut short"},
        {"text longer than the frame", Frame().Start().U32(0).U64(0xffffffffffull).Raw(text).End(), "cut short"},
        {"text without its last NUL", Frame().Start().U32(0).Str("ab").U32(0).U32(0).End(), "texts are cut short"},
        {"more tracks than the frame holds", Frame().Start().U32(0).Str(text).U32(0xffffffffu).Track(0).End(),
         "cut short"},
        {"track text past the texts", Frame().Start().U32(0).Str(text).U32(1).Track(4).U32(0).End(),
         "names a text it does not have"},
        {"more playlists than the frame holds",
         Frame().Start().U32(0).Str(text).U32(0).U32(0x40000000u).U32(0).U8(0).U32(0).End(), "cut short"},
        {"playlist name past the texts", Frame().Start().U32(0).Str(text).U32(0).U32(1).U32(9).U8(0).U32(0).End(),
         "does not hold together"},
        {"playlist kind unknown", Frame().Start().U32(0).Str(text).U32(0).U32(1).U32(0).U8(3).U32(0).End(),
         "does not hold together"},
        {"more members than the frame holds",
         Frame().Start().U32(0).Str(text).U32(1).Track(0).U32(1).U32(0).U8(0).U32(0x7fffffffu).U32(0).End(),
         "cut short"},
        {"member past the tracks",
         Frame().Start().U32(0).Str(text).U32(1).Track(0).U32(1).U32(0).U8(0).U32(1).U32(1).End(),
         "names a track it does not have"},
        {"no end mark", Frame().Start().U32(0).Str(text).U32(0).U32(0).Raw("END!"), "cut short"},
    };
    for (const BadFrame& c : cases) {
        SCOPED_TRACE(c.name);
        Handover h;
        std::string why;
        const bool ok = Decode(c.frame.bytes(), &h, &why);
        // The sound frame proves that Frame still writes the layout the decoder reads. Without it,
        // a changed layout could get the other cases refused for the wrong cause.
        if (!c.why) {
            EXPECT_TRUE(ok) << why;
            EXPECT_EQ(h.records.tracks.size(), 1u);
            continue;
        }
        EXPECT_FALSE(ok);
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        EXPECT_FALSE(h.ok);
        EXPECT_TRUE(h.records.tracks.empty());
        EXPECT_TRUE(h.records.playlists.empty());
    }
}

TEST(Handover, FlippedBytesAndGarbageAreRefusedOrHoldTogether) {
    const std::string frame = EncodeHandover(Sample());
    std::mt19937 gen(13);
    for (size_t at = 0; at < frame.size(); ++at) {
        std::string bad = frame;
        // The mask is 1 to 255, never 0, so the byte really changes. A change inside a title or a
        // number can still give a valid frame, which is why both outcomes are accepted below.
        bad[at] = static_cast<char>(bad[at] ^ (1 + gen() % 255));
        Handover h;
        std::string why;
        if (Decode(bad, &h, &why))
            ExpectHoldsTogether(h);
        else
            EXPECT_NE(why, "") << at;
    }
    // Even rounds are pure garbage, possibly empty; n % 4 == 1 starts as a success and n % 4 == 3
    // as a failure, so the random bytes also reach the code behind the magic. Up to 199 of them
    // follow.
    for (int n = 0; n < 300; ++n) {
        // Garbage, some of it behind a proper start.
        std::string bad = n % 2 ? Frame().Start(n % 4 == 1).bytes() : std::string();
        for (size_t k = gen() % 200; k > 0; --k) bad.push_back(static_cast<char>(gen()));
        Handover h;
        std::string why;
        if (Decode(bad, &h, &why))
            ExpectHoldsTogether(h);
        else
            EXPECT_NE(why, "") << n;
    }
}

}  // namespace
