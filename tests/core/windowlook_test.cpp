// The window's look kept in the key file: what is written comes back, odd
// values count as not kept, and a kept size and place suit the screen the
// window opens on.
#include "settings/windowlook.h"
#include "settings/keyfile.h"

#include "tests/support/temp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

const std::vector<std::string> kColumns = {"Title", "Size", "Artist", "Album", "SongID"};

std::string Describe(const ScreenBox& b) {
    return std::to_string(b.x) + "," + std::to_string(b.y) + " " + std::to_string(b.width) + "x" +
           std::to_string(b.height);
}

}  // namespace

TEST(WindowLook, WhatIsWrittenComesBackInTheNextRun) {
    ScopedHome home;
    WindowLook look;
    look.width = 900;
    look.height = 620;
    look.placed = true;
    look.x = -20;  // partly off the left edge: kept as it was, fitted when placed
    look.y = 48;
    look.maximised = true;
    look.columnWidths = {{"Title", 310}, {"SongID", 55}};
    look.sortColumn = "Artist";
    look.sortAscending = false;
    {
        KeyFile keys;
        WriteWindowLook(keys, look);
        ASSERT_TRUE(keys.Save());
    }
    const std::string text = ReadFile(home / ".config/tunesluice/tunesluice.conf");
    EXPECT_NE(text.find("[Window]"), std::string::npos) << text;
    EXPECT_NE(text.find("title-width=310"), std::string::npos) << text;

    KeyFile keys;
    ASSERT_TRUE(keys.Load());
    const WindowLook read = ReadWindowLook(keys, kColumns);
    EXPECT_EQ(read.width, 900);
    EXPECT_EQ(read.height, 620);
    EXPECT_TRUE(read.placed);
    EXPECT_EQ(read.x, -20);
    EXPECT_EQ(read.y, 48);
    EXPECT_TRUE(read.maximised);
    EXPECT_EQ(read.columnWidths, look.columnWidths);
    EXPECT_EQ(read.sortColumn, "Artist");
    EXPECT_FALSE(read.sortAscending);

    // Nothing kept: nothing read.
    KeyFile none;
    const WindowLook empty = ReadWindowLook(none, kColumns);
    EXPECT_EQ(empty.width, 0);
    EXPECT_FALSE(empty.placed);
    EXPECT_FALSE(empty.maximised);
    EXPECT_TRUE(empty.columnWidths.empty());
    EXPECT_EQ(empty.sortColumn, "");
}

// A hand-edited or damaged group: each value that is no number of its
// kind, or out of its range, is as if it were not there, and the others
// still count.
TEST(WindowLook, OddValuesCountAsNotKept) {
    ScopedHome home;
    ASSERT_EQ(mkdir((home / ".config").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((home / ".config/tunesluice").c_str(), 0700), 0);
    ASSERT_TRUE(WriteFile(home / ".config/tunesluice/tunesluice.conf",
                          "[Window]\n"
                          "width=wide\nheight=600\n"
                          "x=12\ny=99999999999\n"
                          "maximised=perhaps\n"
                          "title-width=0\nsize-width=-40\nartist-width=3\nalbum-width=123456\nsongid-width=70px\n"
                          "genre-width=90\n"
                          "sort-column=Colour\nsort-ascending=false\n"));
    KeyFile keys;
    ASSERT_TRUE(keys.Load());
    const WindowLook look = ReadWindowLook(keys, kColumns);
    EXPECT_EQ(look.width, 0);  // a size needs both
    EXPECT_EQ(look.height, 0);
    EXPECT_FALSE(look.placed);  // a place needs both
    EXPECT_FALSE(look.maximised);
    // Widths beyond the range are taken as its nearest end; Genre is not a
    // column asked for.
    const std::vector<std::pair<std::string, int>> widths = {{"Artist", kKeptColumnMin}, {"Album", kKeptColumnMax}};
    EXPECT_EQ(look.columnWidths, widths);
    EXPECT_EQ(look.sortColumn, "");  // no such column
}

TEST(WindowLook, PlacedWhollyOnTheScreen) {
    const ScreenBox small{0, 0, 1024, 600}, wide{0, 0, 1920, 1080};
    const ScreenBox right{1920, 0, 1280, 1024};  // a second monitor right of the first
    auto kept = [](int w, int h, bool placed = false, int x = 0, int y = 0) {
        WindowLook look;
        look.width = w;
        look.height = h;
        look.placed = placed;
        look.x = x;
        look.y = y;
        return look;
    };
    struct {
        const char* name;
        WindowLook look;
        ScreenBox area, placed;
    } cases[] = {
        {"nothing kept: the first size, centred", WindowLook(), wide, {560, 220, 800, 640}},
        {"nothing kept on a small screen: no larger than it", WindowLook(), small, {112, 0, 800, 600}},
        {"kept size and place", kept(900, 700, true, 100, 50), wide, {100, 50, 900, 700}},
        {"kept size without a place: centred", kept(900, 700), wide, {510, 190, 900, 700}},
        {"larger than the screen", kept(1900, 1000, true, 10, 10), small, {0, 0, 1024, 600}},
        {"off the right and the bottom", kept(800, 500, true, 3000, 2000), small, {224, 100, 800, 500}},
        {"off the left and the top", kept(800, 500, true, -500, -80), small, {0, 0, 800, 500}},
        {"partly off", kept(800, 500, true, 400, 300), small, {224, 100, 800, 500}},
        {"below the minimum", kept(200, 100, true, 50, 50), wide, {50, 50, 640, 480}},
        {"on the second monitor", kept(900, 700, true, 2000, 100), right, {2000, 100, 900, 700}},
        {"left of the second monitor", kept(900, 700, true, 100, 100), right, {1920, 100, 900, 700}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Describe(PlaceWindow(c.look, c.area, 800, 640, 640, 480)), Describe(c.placed));
    }
}
