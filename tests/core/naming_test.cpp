#include "transfer/naming.h"
#include "tests/support/temp.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

TEST(Naming, ValidPathNames) {
    struct {
        std::wstring in, out;
    } cases[] = {
        {L"AC/DC", L"AC.DC"},
        {L".hidden", L"-hidden"},
        {L"...", L"-.."},
        {L"..", L"-."},
        {L"a\\b", L"a.b"},
        {L"/etc", L"-etc"},
        {L"", L""},
        {std::wstring(300, L'x'), std::wstring(255, L'x')},
        // Controls and bidirectional overrides cannot fake what a name shows.
        {L"a\tb\nc\x7f\x85", L"a_b_c__"},
        {std::wstring(L"x") + L'\0' + L"y", L"x_y"},
        {L"Song \u202Egpj.mp3", L"Song _gpj.mp3"},
        {L"\u202A\u202B\u202C\u202D\u2066\u2067\u2068\u2069", L"________"},
        {L"\u2029\u200F\u00A0\u2070", L"\u2029\u200F\u00A0\u2070"},  // left alone: not in the ranges
    };
    for (auto& c : cases) {
        std::wstring s = c.in;
        get_valid_path_name(s);
        EXPECT_EQ(s, c.out);
        EXPECT_EQ(s.find(L'/'), std::wstring::npos);
    }
}

TEST(Naming, Utf8KeepsTextAndReplacesWhatIsNoCharacter) {
    EXPECT_EQ(ToUtf8(L"Bj\u00f6rk \u00e9t\u00e9"), "Bj\xc3\xb6rk \xc3\xa9t\xc3\xa9");
    EXPECT_EQ(ToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xef\xbf\xbd");
    EXPECT_EQ(ToUtf8(std::wstring(1, static_cast<wchar_t>(-1))), "\xef\xbf\xbd");
}

TEST(Naming, ExtensionIsFromTheLastDot) {
    EXPECT_EQ(SourceExtension("/iTunes_Control/Music/F00/ABCD.mp3"), ".mp3");
    EXPECT_EQ(SourceExtension("/a.b/c.tar.gz"), ".gz");
    EXPECT_EQ(SourceExtension("/iTunes_Control/Music/F00/ABCD"), "");
    // A dot in a folder is no extension of the file, nor can what follows
    // it bring folders into the one file name.
    EXPECT_EQ(SourceExtension("/iTunes_Control/Music/F0.1/ABCD"), "");
    EXPECT_EQ(SourceExtension("/iTunes_Control/a/../../x/../../etc"), "");
    EXPECT_EQ(SourceExtension("/a.b/.."), ".");
    EXPECT_EQ(SourceExtension("/F00/A.mp\n3"), ".mp_3");
}

TEST(Naming, UntitledSuffixWidens) {
    EXPECT_EQ(UntitledSuffix(0), "-00");
    EXPECT_EQ(UntitledSuffix(99), "-99");
    EXPECT_EQ(UntitledSuffix(100), "-0100");
    EXPECT_EQ(UntitledSuffix(9999), "-9999");
    EXPECT_EQ(UntitledSuffix(10000), "-010000");
    EXPECT_EQ(UntitledSuffix(999998), "-999998");
}

TEST(Naming, FreeUntitledTargetSkipsTakenNames) {
    TempDir d;
    std::string base = d / "Untitled", target;
    ASSERT_TRUE(FreeUntitledTarget(base, ".mp3", &target));
    EXPECT_EQ(target, base + ".mp3");
    WriteFile(base + ".mp3", "");
    WriteFile(base + "-00.mp3", "");
    ASSERT_TRUE(FreeUntitledTarget(base, ".mp3", &target));
    EXPECT_EQ(target, base + "-01.mp3");
    // A folder counts as taken as much as a file does.
    mkdir((base + "-01.mp3").c_str(), 0700);
    ASSERT_TRUE(FreeUntitledTarget(base, ".mp3", &target));
    EXPECT_EQ(target, base + "-02.mp3");
    // Every name below the limit taken: no target.
    EXPECT_FALSE(FreeUntitledTarget(base, ".mp3", &target, 3));
}

TEST(Naming, TrackFolderFallsBackOneLevel) {
    TempDir d;
    std::string dest = d.path() + "/";
    EXPECT_EQ(MakeTrackFolder(dest, "Artist", "Album", true), dest);
    EXPECT_FALSE(PathExists(d / "Artist"));

    EXPECT_EQ(MakeTrackFolder(dest, "Artist", "Album", false), dest + "Artist/Album/");
    EXPECT_TRUE(PathExists(d / "Artist/Album"));

    // Album folder blocked: the file goes into the artist folder.
    mkdir((d / "Locked").c_str(), 0500);
    std::string folder = MakeTrackFolder(dest, "Locked", "Album", false);
    if (geteuid() != 0) {
        EXPECT_EQ(folder, dest + "Locked/");
    }

    // A plain file in the artist's place counts as existing; the album under it fails.
    WriteFile(d / "Plain", "x");
    EXPECT_EQ(MakeTrackFolder(dest, "Plain", "Album", false), dest + "Plain/");

    // Artist folder that cannot be made at all (name too long): album goes in the destination.
    std::string tooLong(300, 'a');
    EXPECT_EQ(MakeTrackFolder(dest, tooLong, "Album2", false), dest + "//Album2/");
    EXPECT_TRUE(PathExists(d / "Album2"));
}

TEST(Naming, FitStemKeepsWholeCharacters) {
    EXPECT_EQ(FitStem("short", 4), "short");
    EXPECT_EQ(FitStem(std::string(255, 'x'), 4).size(), 251u);
    std::string umlauts;
    for (int i = 0; i < 200; ++i) umlauts += "\xc3\xa4";  // 400 bytes
    std::string cut = FitStem(umlauts, 4);
    EXPECT_LE(cut.size(), 251u);
    EXPECT_EQ(cut.size() % 2, 0u);
}
