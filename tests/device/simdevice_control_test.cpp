// The control socket's own client, `simdevice --socket PATH --control
// COMMAND`, as the README uses it: the reply on standard output, and an exit
// status that tells an answer from a refusal or no simulator at all.
#include "tests/device/simdevice_probe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>

namespace {

TEST(SimDeviceControl, SendsOneCommandAndPrintsTheReply) {
    TempDir dir;
    const std::string root = dir / "media";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    SimDevice sim(root);
    sim.UseInThisProcess();
    const std::string control = std::string("timeout 15 ") + TUNESLUICE_SIMDEVICE + " --socket " + sim.SocketPath();

    CommandResult stats = RunCommand(control + " --control stats");
    EXPECT_EQ(stats.status, 0) << stats.out;
    EXPECT_NE(stats.out.find("\nattached 1\n"), std::string::npos) << stats.out;

    CommandResult detach = RunCommand(control + " --control=detach");
    EXPECT_EQ(detach.status, 0);
    EXPECT_EQ(detach.out, "ok\n");
    EXPECT_EQ(sim.Stat("attached"), 0);
    EXPECT_EQ(RunCommand(control + " --control attach").out, "ok\n");
    EXPECT_EQ(sim.Stat("attached"), 1);

    // A command the simulator does not know: its answer, and status 1.
    CommandResult unknown = RunCommand(control + " --control reboot");
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.out,
              "error: unknown command (attach [UDID], detach, plug UDID, unplug UDID, stall, resume, lock, "
              "unlock, stats, quit)\n");

    CommandResult quit = RunCommand(control + " --control quit");
    EXPECT_EQ(quit.out, "ok\n");
    const int status = sim.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // No simulator there any more.
    CommandResult gone = RunCommand(control + " --control stats");
    EXPECT_EQ(gone.status, 1);
    EXPECT_NE(gone.out.find("simdevice: no simulator answers at " + sim.SocketPath() + ".ctl"), std::string::npos)
        << gone.out;
}

TEST(SimDeviceControl, CommandLineErrors) {
    const std::string bin = std::string("timeout 5 ") + TUNESLUICE_SIMDEVICE;
    for (const char* args :
         {" --control stats", " --socket /tmp/x.sock --control", " --socket /tmp/x.sock --control ''"}) {
        CommandResult r = RunCommand(bin + args);
        EXPECT_EQ(r.status, 2) << args << "\n" << r.out;
        EXPECT_NE(r.out.find("simdevice: "), std::string::npos) << args << "\n" << r.out;
    }
}

}  // namespace
