#include "settings/uisetting.h"
#include "tests/support/temp.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

namespace {

std::string Words(std::initializer_list<uint32_t> words) {
    std::string s;
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((w >> (8 * i)) & 0xff));
    return s;
}

// A file of n bytes whose word i holds 100 + i (little-endian).
std::string Numbered(size_t n) {
    std::string s;
    for (uint32_t i = 0; s.size() < n; ++i) s += Words({100 + i});
    s.resize(n);
    return s;
}

UI_SETTING Defaults() {
    UI_SETTING d;
    _init_uisetting(&d);
    return d;
}

}  // namespace

TEST(Settings, DefaultsAreOnExceptReserved) {
    UI_SETTING s;
    EXPECT_EQ(_init_uisetting(&s), 1);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(ui_word(s, i), 1) << "word " << i;
    EXPECT_EQ(s.reserved, 0);
    EXPECT_EQ(&ui_word(s, 6), &s.col_album);
    EXPECT_EQ(&ui_word(s, 7), &s.col_artist);
    EXPECT_EQ(&ui_word(s, 19), &s.copy_to_one_folder);
}

struct LoadCase {
    const char* name;
    long size;          // -1: no file
    int result;         // of _load_uisetting
    int wordsFromFile;  // leading words taken from the file
};

class SettingsLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(SettingsLoad, TakesWholeWordsOnly) {
    const LoadCase& c = GetParam();
    ScopedHome home;
    if (c.size >= 0) {
        ASSERT_TRUE(WriteFile(home / "iphone.backup.ini", Numbered(static_cast<size_t>(c.size))));
    }
    std::memset(&g_ui, 0x55, sizeof g_ui);
    EXPECT_EQ(_load_uisetting(), c.result);
    EXPECT_EQ(uisetting_file_read(), c.size >= 0);
    UI_SETTING d = Defaults();
    for (int i = 0; i < UI_SETTING_WORDS; ++i) {
        int32_t expected = i < c.wordsFromFile ? 100 + i : ui_word(d, i);
        EXPECT_EQ(ui_word(g_ui, i), expected) << "word " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, SettingsLoad,
                         ::testing::Values(LoadCase{"missing", -1, 0, 0}, LoadCase{"empty", 0, 1, 0},
                                           LoadCase{"two", 2, 1, 0}, LoadCase{"eighty", 80, 1, 20},
                                           LoadCase{"eightythree", 83, 1, 0}, LoadCase{"full", 84, 1, 21},
                                           LoadCase{"hundred", 100, 1, 21}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Settings, SaveWritesExactly84LittleEndianBytes) {
    ScopedHome home;
    ASSERT_TRUE(WriteFile(home / "iphone.backup.ini", Numbered(100)));
    _load_uisetting();
    g_ui.reserved = 0x01020304;
    g_ui.filter_playlist = -2;
    EXPECT_EQ(_save_uisetting(), 0);
    std::string saved = ReadFile(home / "iphone.backup.ini");
    ASSERT_EQ(saved.size(), 84u);
    EXPECT_EQ(saved.substr(0, 4), Words({0xfffffffeu}));
    EXPECT_EQ(saved.substr(4, 4), Words({101}));
    EXPECT_EQ(saved.substr(80, 4), Words({0x01020304}));
}

// Without a usable HOME there is no settings file: not in the working
// directory, not under a relative HOME, not at "/" for an empty one.
TEST(Settings, UnusableHomeReadsAndWritesNothing) {
    TempDir cwd;
    char old[PATH_MAX];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(cwd.path().c_str()), 0);
    ScopedHome saved;  // puts HOME back afterwards
    ASSERT_EQ(mkdir((cwd / "rel").c_str(), 0700), 0);
    for (const char* dir : {".", "rel"})
        ASSERT_TRUE(WriteFile(cwd / (std::string(dir) + "/iphone.backup.ini"), Words({0, 0})));
    ASSERT_TRUE(WriteFile(cwd / "plain", ""));
    const std::string before = ListTree(cwd.path());
    const std::string missing = cwd / "gone", file = cwd / "plain";
    struct {
        const char* name;
        const char* home;  // null: unset
    } cases[] = {
        {"unset", nullptr},            // was the working directory's file
        {"empty", ""},                 // was "/iphone.backup.ini"
        {"relative", "rel"},           // rel/iphone.backup.ini below the working directory
        {"dot", "."},                  // the working directory again
        {"missing", missing.c_str()},  // not made
        {"a file", file.c_str()},      // no folder
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.home)
            ASSERT_EQ(setenv("HOME", c.home, 1), 0);
        else
            ASSERT_EQ(unsetenv("HOME"), 0);
        // Asserted first: the old rule would write where the case points,
        // "/" for the empty HOME.
        ASSERT_EQ(uisetting_path(), "");
        std::memset(&g_ui, 0x55, sizeof g_ui);
        EXPECT_EQ(_load_uisetting(), 0);
        EXPECT_EQ(g_ui.filter_playlist, 1);
        EXPECT_EQ(g_ui.reserved, 0);
        g_ui.filter_album = 0;
        EXPECT_EQ(_save_uisetting(), 0);
    }
    const std::string after = ListTree(cwd.path());
    std::string kept[2] = {ReadFile(cwd / "iphone.backup.ini"), ReadFile(cwd / "rel/iphone.backup.ini")};
    ASSERT_EQ(chdir(old), 0);
    EXPECT_EQ(after, before);
    for (const std::string& k : kept) EXPECT_EQ(k, Words({0, 0}));
}

TEST(Settings, UnwritableFileIsSilent) {
    ScopedHome home;
    ASSERT_EQ(mkdir((home / "iphone.backup.ini").c_str(), 0700), 0);  // a folder in the file's place
    _init_uisetting(&g_ui);
    EXPECT_EQ(_save_uisetting(), 0);
    EXPECT_EQ(_load_uisetting(), 0);  // no regular file: defaults
    EXPECT_EQ(g_ui.col_size, 1);
}

// Something other than a regular file in the settings file's place is no
// settings file: load takes the defaults at once (a FIFO without a writer
// would block a plain open for good), and save leaves it as it is.
TEST(Settings, OnlyARegularFileIsReadOrWritten) {
    ScopedHome home;
    const std::string path = home / "iphone.backup.ini";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    std::memset(&g_ui, 0x55, sizeof g_ui);
    EXPECT_EQ(_load_uisetting(), 0);
    EXPECT_EQ(g_ui.col_size, 1);
    EXPECT_EQ(g_ui.reserved, 0);
    EXPECT_EQ(_save_uisetting(), 0);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    // A link to a regular file is followed, as before.
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_TRUE(WriteFile(home / "kept.ini", Numbered(84)));
    ASSERT_EQ(symlink("kept.ini", path.c_str()), 0);
    EXPECT_EQ(_load_uisetting(), 1);
    EXPECT_EQ(g_ui.filter_playlist, 100);
}

// A HOME so long that the file's name does not fit a path: nothing is written
// anywhere, in particular not under a cut name such as "iphone.backup".
TEST(Settings, HomeTooLongForThePathWritesNothing) {
    ScopedHome saved;  // puts HOME back afterwards
    // As long as a 4,096-byte buffer would have cut "$HOME/iphone.backup.ini"
    // to "$HOME/iphone.backup".
    const size_t length = PATH_MAX - 1 - std::strlen("/iphone.backup");
    std::string home = saved.path();
    while (home.size() < length) {
        const size_t room = length - home.size();
        home += "/" + std::string(room > 201 ? 200 : std::max<size_t>(room - 1, 1), 'h');
        ASSERT_EQ(mkdir(home.c_str(), 0700), 0) << home.size();
    }
    ASSERT_EQ(setenv("HOME", home.c_str(), 1), 0);
    _init_uisetting(&g_ui);
    EXPECT_EQ(_save_uisetting(), 0);
    EXPECT_EQ(_load_uisetting(), 0);
    DIR* dir = opendir(home.c_str());
    ASSERT_NE(dir, nullptr);
    int entries = 0;
    while (dirent* e = readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++entries;
    closedir(dir);
    EXPECT_EQ(entries, 0);
}
