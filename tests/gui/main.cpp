// Test entry for the window tests: starts wx on the Xvfb display the launcher
// provides, turns wx assertions into test failures, and runs every test.
#include "settings/keyfile.h"
#include "tests/support/gui/drive.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/log.h>

#include <cstring>

namespace {

void FailOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
                  const wxString& msg) {
    ADD_FAILURE() << "wx assertion at " << file << ":" << line << " in " << func << ": " << cond << " " << msg;
}

// Each test starts as a program whose key file is empty: what a window of
// an earlier test kept there (its size, its sort) stays with that test.
class FreshKeys : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { g_keys.Clear(); }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    bool listing = false;
    for (int i = 1; i < argc; ++i) listing |= std::strncmp(argv[i], "--gtest_list_tests", 18) == 0;
    if (listing) return RUN_ALL_TESTS();

    if (!StartWx(argc, argv)) return 1;
    wxSetAssertHandler(FailOnAssert);
    wxLog::SetActiveTarget(new wxLogStderr);
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshKeys);
    int rc;
    {
        // An outer loop, so that modal dialogs and wxYield nest as in the program.
        wxEventLoop loop;
        wxEventLoopActivator activate(&loop);
        rc = RUN_ALL_TESTS();
    }
    StopWx();
    return rc;
}
