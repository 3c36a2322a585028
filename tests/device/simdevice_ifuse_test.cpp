// ifuse mounts the simulated device like a real one (where FUSE is usable).
#include "tests/device/simdevice_probe.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool FuseUsable(std::string& why) {
    int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        why = "/dev/fuse cannot be opened here";
        return false;
    }
    close(fd);
    if (RunCommand("command -v ifuse && command -v fusermount").status != 0) {
        why = "ifuse or fusermount is not installed";
        return false;
    }
    return true;
}

// Unmounts whatever happens to the test.
struct Mount {
    std::string point;
    bool mounted = false;
    ~Mount() {
        if (mounted) RunCommand("fusermount -u '" + point + "'");
    }
};

TEST(SimDeviceIfuse, MountsAndCopiesByteIdentically) {
    std::string why;
    if (!FuseUsable(why)) GTEST_SKIP() << "no FUSE: " << why;

    TempDir dir;
    std::string root = dir / "media";
    mkdir(root.c_str(), 0755);
    mkdir((root + "/Music").c_str(), 0755);
    const std::string bytes = PatternBytes(5 * 1024 * 1024 + 321);
    WriteFile(root + "/Music/song.m4a", bytes);
    SimDevice sim(root);
    sim.UseInThisProcess();

    Mount m;
    m.point = dir / "mnt";
    mkdir(m.point.c_str(), 0755);
    CommandResult mount = RunCommand("ifuse '" + m.point + "'");
    if (mount.status != 0) GTEST_SKIP() << "ifuse cannot mount here: " << mount.out;
    m.mounted = true;

    EXPECT_EQ(RunCommand("ls '" + m.point + "/Music'").out, "song.m4a\n");
    CommandResult cp = RunCommand("cp '" + m.point + "/Music/song.m4a' '" + (dir / "copy.m4a") + "'");
    EXPECT_EQ(cp.status, 0) << cp.out;
    EXPECT_TRUE(ReadFile(dir / "copy.m4a") == bytes);
    // Writing through the mount is refused and changes nothing.
    EXPECT_NE(RunCommand("cp '" + (dir / "copy.m4a") + "' '" + m.point + "/Music/new.m4a'").status, 0);
    EXPECT_NE(RunCommand("rm '" + m.point + "/Music/song.m4a'").status, 0);
    EXPECT_FALSE(PathExists(root + "/Music/new.m4a"));
    EXPECT_TRUE(ReadFile(root + "/Music/song.m4a") == bytes);
    EXPECT_GE(sim.Stat("refused_modifications"), 2);
    EXPECT_GE(sim.Stat("afc_bytes_read"), static_cast<long long>(bytes.size()));
}

}  // namespace
