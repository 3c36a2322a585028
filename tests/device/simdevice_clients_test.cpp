// The simulated device as the standard tools and libimobiledevice's API see
// it: discovery, device values, reading, listing, file info, refused writes.
#include "tests/device/simdevice_probe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace {

const size_t kBigSize = 3 * 1024 * 1024 + 12345;  // not a multiple of any request size

// A small device folder: one big file, an empty one, a folder, a link.
struct Media {
    TempDir dir;
    std::string root = dir / "media";
    std::string big = PatternBytes(kBigSize);
    Media() {
        mkdir(root.c_str(), 0755);
        mkdir((root + "/Music").c_str(), 0755);
        mkdir((root + "/Podcasts").c_str(), 0755);
        WriteFile(root + "/Music/big.mp3", big);
        WriteFile(root + "/Music/empty.m4a", "");
        symlink("Music/big.mp3", (root + "/link.mp3").c_str());
    }
};

bool Contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(SimDeviceClients, IdeviceIdListsTheDevice) {
    Media m;
    SimDevice sim(m.root);
    sim.UseInThisProcess();
    CommandResult r = RunCommand("idevice_id -l");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, std::string(SimDevice::kDefaultUdid) + "\n");

    // A 24-character UDID is announced in the dashed form clients use.
    SimDevice other(m.root, {"--udid", "00008101000A1B2C3D4E5F60"});
    other.UseInThisProcess();
    EXPECT_EQ(RunCommand("idevice_id -l").out, "00008101-000A1B2C3D4E5F60\n");
    EXPECT_EQ(RunCommand("ideviceinfo -k UniqueDeviceID").out, "00008101-000A1B2C3D4E5F60\n");
}

TEST(SimDeviceClients, IdeviceinfoAnswers) {
    Media m;
    {
        SimDevice sim(m.root);
        sim.UseInThisProcess();
        CommandResult all = RunCommand("ideviceinfo");
        EXPECT_EQ(all.status, 0) << all.out;
        for (const char* line : {"DeviceName: Simulated iPhone\n", "ProductVersion: 14.8\n", "ProductType: iPhone12,8\n",
                                 "ActivationState: Activated\n", "DeviceClass: iPhone\n"})
            EXPECT_NE(all.out.find(line), std::string::npos) << line << " missing from\n" << all.out;
        EXPECT_EQ(RunCommand("ideviceinfo -k ActivationState").out, "Activated\n");
        CommandResult disk = RunCommand("ideviceinfo -q com.apple.disk_usage -k TotalDataCapacity");
        EXPECT_EQ(disk.status, 0);
        EXPECT_GT(std::stoll(disk.out), 0);
        // A key the device does not have is an error, not an empty answer.
        EXPECT_NE(RunCommand("ideviceinfo -k NoSuchKey").out, "\n");
    }
    SimDevice sim(m.root, {"--name", "Ådne's iPod", "--product-version", "12.5.7", "--product-type", "iPod9,1",
                           "--activation-state", "Unactivated"});
    sim.UseInThisProcess();
    EXPECT_EQ(RunCommand("ideviceinfo -k ActivationState").out, "Unactivated\n");
    EXPECT_EQ(RunCommand("ideviceinfo -k DeviceName").out, "Ådne's iPod\n");
    EXPECT_EQ(RunCommand("ideviceinfo -k ProductVersion").out, "12.5.7\n");
    EXPECT_EQ(RunCommand("ideviceinfo -k DeviceClass").out, "iPod\n");
}

TEST(SimDeviceClients, ReadsFilesByteIdentically) {
    Media m;
    SimDevice sim(m.root);
    sim.UseInThisProcess();
    AfcProbe probe;
    ASSERT_TRUE(probe.ok());
    uint64_t expectedBytes = 0;
    for (uint32_t chunk : {10240u, 1048576u}) {
        SCOPED_TRACE(chunk);
        afc_error_t e;
        EXPECT_TRUE(probe.Read("/Music/big.mp3", chunk, &e) == m.big);  // not EXPECT_EQ: 3 MB diff
        EXPECT_EQ(e, AFC_E_SUCCESS);
        expectedBytes += kBigSize;
    }
    afc_error_t e;
    EXPECT_EQ(probe.Read("/Music/empty.m4a", 10240, &e), "");
    EXPECT_EQ(e, AFC_E_SUCCESS);
    EXPECT_TRUE(probe.Read("/link.mp3", 1048576) == m.big);  // links inside the folder are followed
    expectedBytes += kBigSize;
    EXPECT_EQ(sim.Stat("afc_bytes_read"), static_cast<long long>(expectedBytes));
    // 10,240-byte requests: 308 with data and one that finds the end; 1 MiB: 4 + 1; empty: 1; link: 4 + 1.
    EXPECT_EQ(sim.Stat("afc_requests_FILE_READ"), (kBigSize + 10239) / 10240 + 1 + 5 + 1 + 5);
    EXPECT_EQ(sim.Stat("afc_open_files"), 0);
}

TEST(SimDeviceClients, SeeksAndTells) {
    Media m;
    SimDevice sim(m.root);
    sim.UseInThisProcess();
    AfcProbe probe;
    ASSERT_TRUE(probe.ok());
    uint64_t h = 0, pos = 0;
    ASSERT_EQ(afc_file_open(probe.afc, "/Music/big.mp3", AFC_FOPEN_RDONLY, &h), AFC_E_SUCCESS);
    EXPECT_NE(h, 0u);
    char buf[100];
    uint32_t got = 0;
    struct Step {
        int64_t offset;
        int whence;
        uint64_t expect;
    };
    for (Step s : {Step{1000, SEEK_SET, 1000}, Step{-100, SEEK_END, kBigSize - 100}, Step{-900, SEEK_CUR, kBigSize - 900}}) {
        ASSERT_EQ(afc_file_seek(probe.afc, h, s.offset, s.whence), AFC_E_SUCCESS);
        ASSERT_EQ(afc_file_tell(probe.afc, h, &pos), AFC_E_SUCCESS);
        EXPECT_EQ(pos, s.expect);
        ASSERT_EQ(afc_file_read(probe.afc, h, buf, sizeof buf, &got), AFC_E_SUCCESS);
        ASSERT_EQ(got, sizeof buf);
        EXPECT_EQ(std::string(buf, got), m.big.substr(s.expect, sizeof buf));
    }
    EXPECT_EQ(afc_file_seek(probe.afc, h, -1, SEEK_SET), AFC_E_INVALID_ARG);
    EXPECT_EQ(afc_file_close(probe.afc, h), AFC_E_SUCCESS);
    EXPECT_EQ(afc_file_read(probe.afc, h, buf, sizeof buf, &got), AFC_E_INVALID_ARG);  // closed handle
}

TEST(SimDeviceClients, ListsFoldersAndReportsFileInfo) {
    Media m;
    SimDevice sim(m.root);
    sim.UseInThisProcess();
    AfcProbe probe;
    ASSERT_TRUE(probe.ok());

    std::vector<std::string> top = probe.List("/");
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{".", "..", "Music", "Podcasts", "link.mp3"}));
    std::vector<std::string> music = probe.List("/Music");
    EXPECT_TRUE(Contains(music, "big.mp3") && Contains(music, "empty.m4a"));
    EXPECT_EQ(probe.List("/Podcasts"), (std::vector<std::string>{".", ".."}));
    afc_error_t e;
    probe.List("/Music/big.mp3", &e);
    EXPECT_EQ(e, AFC_E_READ_ERROR);
    probe.List("/Nothing", &e);
    EXPECT_EQ(e, AFC_E_OBJECT_NOT_FOUND);

    auto file = probe.Info("/Music/big.mp3");
    EXPECT_EQ(file["st_size"], std::to_string(kBigSize));
    EXPECT_EQ(file["st_ifmt"], "S_IFREG");
    EXPECT_EQ(file["st_nlink"], "1");
    EXPECT_FALSE(file["st_blocks"].empty());
    struct stat st;
    ASSERT_EQ(stat((m.root + "/Music/big.mp3").c_str(), &st), 0);
    EXPECT_EQ(file["st_mtime"], std::to_string(st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec));
    EXPECT_EQ(probe.Info("/Music")["st_ifmt"], "S_IFDIR");
    auto link = probe.Info("/link.mp3");  // the link itself, not its target
    EXPECT_EQ(link["st_ifmt"], "S_IFLNK");
    EXPECT_EQ(link["LinkTarget"], "Music/big.mp3");
    probe.Info("/Music/none.mp3", &e);
    EXPECT_EQ(e, AFC_E_OBJECT_NOT_FOUND);

    uint64_t h = 0;
    EXPECT_EQ(afc_file_open(probe.afc, "/Music", AFC_FOPEN_RDONLY, &h), AFC_E_OBJECT_IS_DIR);
    EXPECT_EQ(afc_file_open(probe.afc, "/Music/none.mp3", AFC_FOPEN_RDONLY, &h), AFC_E_OBJECT_NOT_FOUND);

    auto dev = probe.DeviceInfo();
    EXPECT_EQ(dev["Model"], "iPhone12,8");
    EXPECT_GT(std::stoll(dev["FSBlockSize"]), 0);
    EXPECT_GT(std::stoll(dev["FSTotalBytes"]), 0);
    EXPECT_TRUE(dev.count("FSFreeBytes"));
}

TEST(SimDeviceClients, RefusesEveryModification) {
    Media m;
    std::string before = ListTree(m.root);
    SimDevice sim(m.root);
    sim.UseInThisProcess();
    AfcProbe probe;
    ASSERT_TRUE(probe.ok());
    afc_client_t afc = probe.afc;

    uint64_t h = 0;
    for (afc_file_mode_t mode : {AFC_FOPEN_RW, AFC_FOPEN_WRONLY, AFC_FOPEN_WR, AFC_FOPEN_APPEND, AFC_FOPEN_RDAPPEND}) {
        EXPECT_EQ(afc_file_open(afc, "/Music/big.mp3", mode, &h), AFC_E_PERM_DENIED) << mode;
        EXPECT_EQ(afc_file_open(afc, "/Music/new.mp3", mode, &h), AFC_E_PERM_DENIED) << mode;
    }
    ASSERT_EQ(afc_file_open(afc, "/Music/big.mp3", AFC_FOPEN_RDONLY, &h), AFC_E_SUCCESS);
    uint32_t written = 0;
    EXPECT_EQ(afc_file_write(afc, h, "xyz", 3, &written), AFC_E_PERM_DENIED);
    EXPECT_EQ(afc_file_truncate(afc, h, 10), AFC_E_PERM_DENIED);
    EXPECT_EQ(afc_file_lock(afc, h, AFC_LOCK_EX), AFC_E_SUCCESS);  // changes nothing on disk
    EXPECT_EQ(afc_file_lock(afc, h, AFC_LOCK_UN), AFC_E_SUCCESS);
    EXPECT_EQ(afc_file_close(afc, h), AFC_E_SUCCESS);
    EXPECT_EQ(afc_truncate(afc, "/Music/big.mp3", 0), AFC_E_PERM_DENIED);
    EXPECT_EQ(afc_remove_path(afc, "/Music/empty.m4a"), AFC_E_PERM_DENIED);
    EXPECT_EQ(afc_remove_path_and_contents(afc, "/Music"), AFC_E_PERM_DENIED);
    EXPECT_EQ(afc_make_directory(afc, "/New"), AFC_E_PERM_DENIED);
    EXPECT_EQ(afc_rename_path(afc, "/Music/big.mp3", "/Music/moved.mp3"), AFC_E_PERM_DENIED);
    EXPECT_EQ(afc_make_link(afc, AFC_SYMLINK, "/Music/big.mp3", "/l"), AFC_E_PERM_DENIED);
    EXPECT_EQ(afc_make_link(afc, AFC_HARDLINK, "/Music/big.mp3", "/l"), AFC_E_PERM_DENIED);
    EXPECT_EQ(afc_set_file_time(afc, "/Music/big.mp3", 0), AFC_E_PERM_DENIED);

    EXPECT_EQ(sim.Stat("refused_modifications"), 10 + 10);
    // The stream is still in step after the refused write's payload.
    EXPECT_TRUE(probe.Read("/Music/big.mp3", 1048576) == m.big);
    EXPECT_EQ(ListTree(m.root), before);
    EXPECT_TRUE(ReadFile(m.root + "/Music/big.mp3") == m.big);
}

}  // namespace

namespace {

TEST(SimDeviceClients, NothingOutsideTheFolderIsReachable) {
    TempDir dir;
    std::string root = dir / "media";
    mkdir(root.c_str(), 0755);
    mkdir((root + "/Music").c_str(), 0755);
    mkdir((dir / "outside").c_str(), 0755);
    WriteFile(dir / "secret.txt", "secret");
    WriteFile(dir / "outside/secret.txt", "secret");
    WriteFile(root + "/Music/a.mp3", "inside");
    symlink((dir / "secret.txt").c_str(), (root + "/abs").c_str());
    symlink("../secret.txt", (root + "/rel").c_str());
    symlink("../../secret.txt", (root + "/Music/deep").c_str());
    symlink((dir / "outside").c_str(), (root + "/absdir").c_str());
    symlink("../outside", (root + "/reldir").c_str());
    symlink("loop", (root + "/loop").c_str());
    // Absolute targets count from the device's root, as on the device.
    symlink("/Music", (root + "/in").c_str());

    SimDevice sim(root);
    sim.UseInThisProcess();
    AfcProbe probe;
    ASSERT_TRUE(probe.ok());

    for (const char* path : {"/../secret.txt", "../secret.txt", "/Music/../../secret.txt", "/abs", "/rel",
                             "/Music/deep", "/absdir/secret.txt", "/reldir/secret.txt", "/../outside/secret.txt",
                             "/loop"}) {
        SCOPED_TRACE(path);
        afc_error_t e;
        EXPECT_EQ(probe.Read(path, 10240, &e), "");
        EXPECT_NE(e, AFC_E_SUCCESS);
        probe.List(path, &e);
        EXPECT_NE(e, AFC_E_SUCCESS);
    }
    // ".." at the top stays at the top.
    EXPECT_EQ(probe.List("/.."), probe.List("/"));
    EXPECT_EQ(probe.List("/Music/../.."), probe.List("/"));
    afc_error_t e;
    probe.List("/absdir", &e);
    EXPECT_EQ(e, AFC_E_OBJECT_NOT_FOUND);
    // A link is reported as itself; what it names is not looked at.
    auto info = probe.Info("/abs");
    EXPECT_EQ(info["st_ifmt"], "S_IFLNK");
    EXPECT_EQ(info["LinkTarget"], dir / "secret.txt");

    EXPECT_EQ(probe.Read("/in/a.mp3", 10240), "inside");
    EXPECT_EQ(probe.Read("/Music/../in/./a.mp3", 10240), "inside");
    EXPECT_EQ(sim.Stat("afc_bytes_read"), 12);
}

}  // namespace
