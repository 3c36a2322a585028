// The program's own key file: read only when it is one, written whole, and
// never over something that is not the program's.
#include "settings/keyfile.h"

#include "tests/support/stdout_capture.h"
#include "tests/support/temp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(KeyFile, KeepsItsSettingsBetweenRuns) {
    ScopedHome home;
    {
        KeyFile keys;
        EXPECT_FALSE(keys.Load());
        keys.SetString("Backup", "destination", "/media/disk/phone");
        keys.SetInt("Window", "width", 900);
        keys.SetBool("Window", "maximised", true);
        ASSERT_TRUE(keys.Save());
    }
    EXPECT_EQ(KeyFile::Path(), home / ".config/tunesluice/tunesluice.conf");
    KeyFile keys;
    ASSERT_TRUE(keys.Load());
    EXPECT_EQ(keys.String("Backup", "destination"), "/media/disk/phone");
    EXPECT_EQ(keys.Int("Window", "width", 0), 900);
    EXPECT_TRUE(keys.Bool("Window", "maximised", false));
    EXPECT_FALSE(keys.Has("Window", "height"));
    EXPECT_EQ(keys.Int("Window", "height", 480), 480);

    // XDG_CONFIG_HOME, when absolute, is where it goes.
    TempDir config;
    setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    EXPECT_EQ(KeyFile::Path(), config / "tunesluice/tunesluice.conf");
    setenv("XDG_CONFIG_HOME", "relative", 1);
    EXPECT_EQ(KeyFile::Path(), home / ".config/tunesluice/tunesluice.conf");
}

// What is in the file's place and is not a key file of the program's is
// neither read nor replaced; a link to one is written through.
TEST(KeyFile, OddFilesAreLeftAlone) {
    ScopedHome home;
    const std::string folder = home / ".config/tunesluice";
    ASSERT_EQ(mkdir((home / ".config").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string path = folder + "/tunesluice.conf";
    StdoutCapture quiet;

    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);  // a folder
    KeyFile keys;
    keys.SetInt("Window", "width", 1);
    EXPECT_FALSE(keys.Load());
    EXPECT_FALSE(keys.Save());
    ASSERT_EQ(rmdir(path.c_str()), 0);

    ASSERT_TRUE(WriteFile(path, "\x01\x02 not a key file [["));
    EXPECT_FALSE(keys.Load());
    EXPECT_EQ(keys.Int("Window", "width", 0), 1);  // what it had stays
    ASSERT_EQ(unlink(path.c_str()), 0);

    TempDir elsewhere;
    ASSERT_TRUE(WriteFile(elsewhere / "mine.conf", "[Window]\nwidth=7\n"));
    ASSERT_EQ(symlink((elsewhere / "mine.conf").c_str(), path.c_str()), 0);
    ASSERT_TRUE(keys.Load());
    EXPECT_EQ(keys.Int("Window", "width", 0), 7);
    keys.SetInt("Window", "width", 8);
    ASSERT_TRUE(keys.Save());
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_NE(ReadFile(elsewhere / "mine.conf").find("width=8"), std::string::npos);
}

TEST(KeyFile, NoFileWithoutAUsableHome) {
    ScopedHome none(false);
    EXPECT_EQ(KeyFile::Path(), "");
    KeyFile keys;
    keys.SetInt("Window", "width", 1);
    EXPECT_FALSE(keys.Save());
}

}  // namespace
