// Fault rules: what a client sees from a device whose files misbehave.
#include "tests/device/simdevice_probe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

namespace {

const size_t kSize = 300000;

struct Media {
    TempDir dir;
    std::string root = dir / "media";
    std::string bytes = PatternBytes(kSize);
    Media() {
        mkdir(root.c_str(), 0755);
        mkdir((root + "/Music").c_str(), 0755);
        WriteFile(root + "/Music/a.mp3", bytes);
        WriteFile(root + "/Music/b.mp3", bytes);
        WriteFile(dir / "x", "outside");
    }
};

TEST(SimDeviceFaults, FileRules) {
    Media m;
    SimDevice sim(m.root, {"--fault", "open-fail:/Music/a.mp3",            //
                           "--fault", "read-fail:/Music/b.mp3:100000",     //
                           "--fault", "size:/Music/a.mp3:12abc",           //
                           "--fault", "size:/Music/./b.mp3:99999999999",   // paths are normalised
                           "--fault", "zero-read:/Music/c.mp3"});
    WriteFile(m.root + "/Music/c.mp3", m.bytes);
    sim.UseInThisProcess();
    AfcProbe probe;
    ASSERT_TRUE(probe.ok());
    afc_error_t e;

    uint64_t h = 0;
    EXPECT_EQ(afc_file_open(probe.afc, "/Music/a.mp3", AFC_FOPEN_RDONLY, &h), AFC_E_PERM_DENIED);
    EXPECT_EQ(probe.Info("/Music/a.mp3")["st_size"], "12abc");

    // Reads stop with an error at the given byte, whatever the request size.
    for (uint32_t chunk : {10240u, 1048576u}) {
        std::string got = probe.Read("/Music/b.mp3", chunk, &e);
        EXPECT_EQ(e, AFC_E_IO_ERROR) << chunk;
        EXPECT_TRUE(got == m.bytes.substr(0, 100000)) << chunk << ": " << got.size();
    }
    EXPECT_EQ(probe.Info("/Music/b.mp3")["st_size"], "99999999999");

    // Looks like a whole file, reads like an empty one.
    EXPECT_EQ(probe.Info("/Music/c.mp3")["st_size"], std::to_string(kSize));
    EXPECT_EQ(probe.Read("/Music/c.mp3", 10240, &e), "");
    EXPECT_EQ(e, AFC_E_SUCCESS);
}

TEST(SimDeviceFaults, FolderRules) {
    Media m;
    const std::string longName(300, 'n');
    SimDevice sim(m.root, {"--fault", "unlistable:/Music",                   //
                           "--fault", "extra-name:/:..",                     //
                           "--fault", "extra-name:/:a/../../x",              //
                           "--fault", "extra-name:/:" + longName,            //
                           "--fault", "extra-name:/:%FF%FE",                 //
                           "--fault", "extra-name:/:colon%3Aname"});
    sim.UseInThisProcess();
    AfcProbe probe;
    ASSERT_TRUE(probe.ok());
    afc_error_t e;

    probe.List("/Music", &e);
    EXPECT_EQ(e, AFC_E_PERM_DENIED);
    EXPECT_TRUE(probe.Read("/Music/a.mp3", 1048576) == m.bytes);  // its files still open

    std::vector<std::string> top = probe.List("/", &e);
    EXPECT_EQ(e, AFC_E_SUCCESS);
    EXPECT_EQ(std::count(top.begin(), top.end(), ".."), 2);
    for (const std::string& name : {std::string("a/../../x"), longName, std::string("\xFF\xFE"),
                                    std::string("colon:name"), std::string("Music")})
        EXPECT_NE(std::find(top.begin(), top.end(), name), top.end()) << name;

    // Listed names lead nowhere outside the folder.
    for (const std::string& name : {std::string("a/../../x"), std::string("../x"), longName, std::string("\xFF\xFE")}) {
        EXPECT_EQ(probe.Read("/" + name, 10240, &e), "") << name;
        EXPECT_NE(e, AFC_E_SUCCESS) << name;
    }
}

TEST(SimDeviceFaults, BadRulesAreRejected) {
    Media m;
    for (const char* rule : {"open-fail", "nope:/a", "open-fail:relative", "read-fail:/a", "read-fail:/a:lots",
                             "size:/a", "extra-name:/", "zero-read:/a:extra", "open-fail:/a%G1"}) {
        CommandResult r = RunCommand("timeout 5 " + std::string(TUNESLUICE_SIMDEVICE) + " --socket " + (m.dir / "s") + " --root " +
                                     m.root + " --fault '" + rule + "'");
        EXPECT_EQ(r.status, 2) << rule;
        EXPECT_NE(r.out.find("simdevice:"), std::string::npos) << rule << ": " << r.out;
    }
}

}  // namespace
