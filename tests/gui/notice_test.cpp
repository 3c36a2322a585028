// A copy of 10 s or more ends with a desktop notification when the window
// is not active: what the window decides, and the notification as the
// desktop's service (here one of the test's own, on a bus of its own)
// receives it. Without a bus or a service nothing is sent and nothing waits.
#include "app/WidgetsFrame.h"
#include "tests/support/gui/probe.h"

#include "app/ids.h"
#include "device/session.h"
#include "jobs/copy_ui.h"
#include "settings/uisetting.h"
#include "tests/support/gui/boxes.h"
#include "tests/support/gui/drive.h"
#include "tests/support/mklibrary.h"
#include "tests/support/simdevice.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/temp.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/frame.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

// GDBus checks calls and replies against these signatures, so they must agree with what Call
// unpacks and returns. Notify's inputs count from 0: the summary is argument 3 and the body
// argument 4, both strings.
const char kInterface[] =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "</interface></node>";

// A session bus (dbus-daemon) in a folder of its own, and a notification
// service on it that records what it is sent, on a thread of its own.
class NotificationService {
public:
    // Starts the daemon, waits for its socket, then lets the thread connect. It returns only once
    // Serve has reported, so Ok() is final by then and the destructor can read m_context and
    // m_loop.
    explicit NotificationService(const std::string& folder) : m_address("unix:path=" + folder + "/bus") {
        m_daemon = fork();
        if (m_daemon == 0) {
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            const std::string address = "--address=" + m_address;
            execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", address.c_str(),
                   static_cast<char*>(nullptr));
            // Reached only when execlp fails. _exit ends the child at once, without running the
            // exit handlers it copied from the test process, and keeps it from going on as a
            // second test run.
            _exit(127);
        }
        // Waits for at most 500 * 10 ms = 5 s. A socket that never appears needs no branch here:
        // Serve then fails to connect and m_ok stays false.
        for (int i = 0; i < 500 && !PathExists(folder + "/bus"); ++i) std::this_thread::sleep_for(10ms);
        std::promise<bool> ready;
        m_thread = std::thread([this, &ready] { Serve(ready); });
        m_ok = ready.get_future().get();
    }
    // Ends the thread before the bus, so that Serve closes its connection while the daemon still
    // runs.
    ~NotificationService() {
        if (m_loop) {
            // Queues the quit on the service's own context, so it runs inside the loop. A direct
            // g_main_loop_quit could fall between ready.set_value and g_main_loop_run and be lost,
            // and the join would then wait forever.
            g_main_context_invoke(
                m_context,
                [](gpointer loop) -> gboolean {
                    g_main_loop_quit(static_cast<GMainLoop*>(loop));
                    return G_SOURCE_REMOVE;
                },
                m_loop);
        }
        if (m_thread.joinable()) m_thread.join();
        // A failed fork leaves -1 here, and kill with -1 would signal every process the user may
        // signal. waitpid reaps the child so that no zombie stays behind.
        if (m_daemon > 0) {
            kill(m_daemon, SIGTERM);
            waitpid(m_daemon, nullptr, 0);
        }
    }

    bool Ok() const { return m_ok; }
    const std::string& Address() const { return m_address; }
    // Summary and body of each notification received.
    std::vector<std::pair<std::string, std::string>> Received() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }

private:
    void Serve(std::promise<bool>& ready) {
        m_context = g_main_context_new();
        // Must come before the object is registered: GDBus delivers method calls in the context
        // that is the thread's default at registration, and m_loop runs this one.
        g_main_context_push_thread_default(m_context);
        // A private connection, not the shared one g_bus_get_sync gives, so this service and the
        // window are separate clients of the bus. MESSAGE_BUS_CONNECTION makes GDBus send the
        // Hello the daemon requires first.
        GDBusConnection* bus =
            g_dbus_connection_new_for_address_sync(m_address.c_str(),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
        static const GDBusInterfaceVTable vtable = {Call, nullptr, nullptr, {}};
        // The object is registered before the name is asked for, so whoever finds the name also
        // finds the object behind it.
        bool ok = bus && node &&
                  g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0], &vtable,
                                                    this, nullptr, nullptr) != 0;
        if (ok) {
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.Notifications", 0u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            ok = reply != nullptr;
            if (reply) g_variant_unref(reply);
        }
        if (ok) m_loop = g_main_loop_new(m_context, FALSE);
        // Reported before the loop starts, because the constructor is waiting and g_main_loop_run
        // returns only after the destructor's quit.
        ready.set_value(ok);
        if (m_loop) g_main_loop_run(m_loop);
        if (bus) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        if (node) g_dbus_node_info_unref(node);
        if (m_loop) g_main_loop_unref(m_loop);
        g_main_context_pop_thread_default(m_context);
        g_main_context_unref(m_context);
    }

    // Runs on the service thread for each method call GDBus lets through. Every branch answers, as
    // a caller waiting for a reply would otherwise hang until its timeout.
    static void Call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* args,
                     GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<NotificationService*>(data);
        const std::string name = method;
        if (name == "Notify") {
            const gchar* summary = nullptr;
            const gchar* body = nullptr;
            g_variant_get_child(args, 3, "&s", &summary);
            g_variant_get_child(args, 4, "&s", &body);
            // Recorded before the reply goes out, so once a sender has its answer, Received()
            // shows the notification.
            std::lock_guard<std::mutex> lock(self->m_mutex);
            self->m_received.emplace_back(summary, body);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
        } else if (name == "GetServerInformation") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "test", "test", "1", "1.2"));
        } else if (name == "GetCapabilities") {
            const gchar* caps[] = {"body", nullptr};
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
        } else {
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }

    std::string m_address;
    pid_t m_daemon = -1;
    std::thread m_thread;
    bool m_ok = false;
    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    std::mutex m_mutex;
    std::vector<std::pair<std::string, std::string>> m_received;
};

// Sets an environment variable (or unsets it, given null) until the end of the scope.
class ScopedEnv {
public:
    // m_had tells a variable that was unset from one set to an empty string, so the destructor can
    // restore either. The old value is copied because setenv may invalidate getenv's pointer.
    ScopedEnv(const char* name, const char* value) : m_name(name) {
        const char* old = std::getenv(name);
        m_had = old != nullptr;
        if (old) m_old = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (m_had)
            setenv(m_name.c_str(), m_old.c_str(), 1);
        else
            unsetenv(m_name.c_str());
    }

private:
    std::string m_name, m_old;
    bool m_had;
};

class Notice : public ::testing::Test {
protected:
    void SetUp() override {
        _init_uisetting(&g_ui);
        unsetenv("TUNESLUICE_MOBILEDEVICE");
    }
    // Runs before the fixture's members are destroyed, so sim still exists while windows and
    // session go. Both tests change the global g_folderOpener, hence the reset.
    void TearDown() override {
        DestroyAllWindows();
        afc_shutdown();
        g_folderOpener = "xdg-open";
    }

    // The window over `description`'s library, then another window in
    // front: the main window is not active.
    void OpenBehindAnother(const std::string& description, const std::vector<std::string>& args = {}) {
        std::string error;
        ASSERT_TRUE(MakeLibraryFrom(media.path(), description, &error)) << error;
        StdoutCapture quiet;
        sim = AttachDevice(media.path(), args);
        ASSERT_NE(sim, nullptr);
        f = new WidgetsFrame(wxT("Halvorn Tunesluice"));
        Pump();
        ASSERT_NE(Probe(f).library, nullptr);
        ASSERT_TRUE(PumpUntil([this] { return f->IsActive(); }));
        auto* other = new wxFrame(nullptr, wxID_ANY, wxT("Elsewhere"));
        other->Show();
        other->Raise();
        ASSERT_TRUE(PumpUntil([this, other] { return !f->IsActive() && other->IsActive(); }));
    }

    ScopedHome home;
    TempDir media;
    std::unique_ptr<SimDevice> sim;
    WidgetsFrame* f = nullptr;
};

TEST_F(Notice, DecidedForALongJobWhileTheWindowIsNotActive) {
    // No session bus to be found: nothing is sent, and nothing waits for it.
    TempDir runtime;
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", nullptr);
    // With the address unset, GLib looks for a socket named bus in this folder, so an empty folder
    // keeps the test off a real desktop session's bus.
    ScopedEnv dir("XDG_RUNTIME_DIR", runtime.path().c_str());
    OpenBehindAnother("track title=Song size=1000\n");
    // The limit is inclusive: 9999 ms is too short, 10,000 ms is enough.
    EXPECT_FALSE(Probe(f).NoticeWanted(9999ms));
    EXPECT_TRUE(Probe(f).NoticeWanted(10s));
    Probe(f).NoticeJobEnd(12s, wxT("Copy finished"), wxT("Copied 3 tracks."));
    // The text is kept even with no bus to take it. Later checks compare with it: still "3 tracks"
    // means no new notice was decided.
    EXPECT_EQ(Probe(f).noticeSent, wxT("Copied 3 tracks."));
    Pump(200);

    // Active again, the window says it itself.
    f->Raise();
    ASSERT_TRUE(PumpUntil([this] { return f->IsActive(); }));
    EXPECT_FALSE(Probe(f).NoticeWanted(10min));
    Probe(f).NoticeJobEnd(10min, wxT("Copy finished"), wxT("Copied 4 tracks."));
    EXPECT_EQ(Probe(f).noticeSent, wxT("Copied 3 tracks."));

    // A short copy behind another window tells nothing either.
    g_folderOpener = "true";
    for (wxWindow* w : wxTopLevelWindows)
        if (w != f) w->Raise();
    ASSERT_TRUE(PumpUntil([this] { return !f->IsActive(); }));
    StdoutCapture quiet;
    wxCommandEvent copy(wxEVT_BUTTON, ID_COPY);
    std::vector<ShownBox> boxes;
    wxTEST_DIALOG(f->OnCopy(copy), AnswerBox(&boxes, wxID_OK).Optional());
    EXPECT_TRUE(PathExists(home / "iphone.backup/Song.mp3"));
    EXPECT_EQ(Probe(f).noticeSent, wxT("Copied 3 tracks."));
}

// A real copy of over 10 s (5.5 MB at 0.5 MB/s) behind another window.
TEST_F(Notice, ALongCopyEndsWithANotificationTheDesktopReceives) {
    TempDir bus;
    // Declared after its folder and before the address, so at the end of the test the variable is
    // restored first, then the daemon stops, then the folder goes.
    NotificationService service(bus.path());
    ASSERT_TRUE(service.Ok());
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", service.Address().c_str());
    // At that rate the copy takes about 11 s, little more than the 10 s limit; a smaller size or
    // faster rate could leave no notice due.
    OpenBehindAnother("track title=Long size=5500000\n", {"--rate", "0.5"});
    g_folderOpener = "true";
    {
        StdoutCapture quiet;
        wxCommandEvent copy(wxEVT_BUTTON, ID_COPY);
        std::vector<ShownBox> boxes;
        wxTEST_DIALOG(f->OnCopy(copy), AnswerBox(&boxes, wxID_OK).Optional());
    }
    EXPECT_TRUE(PathExists(home / "iphone.backup/Long.mp3"));
    const char kCopied[] = "Copied 1 new track (5.5 MB) to ~/iphone.backup.";
    EXPECT_EQ(Probe(f).noticeSent, wxString::FromUTF8(kCopied));
    EXPECT_TRUE(PumpUntil([&] { return !service.Received().empty(); }, 5000));
    const std::vector<std::pair<std::string, std::string>> expected = {{"Copy finished", kCopied}};
    EXPECT_EQ(service.Received(), expected);

    // This process's connection to the bus goes before the bus does (GLib
    // would end the process with it).
    if (GDBusConnection* own = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        g_dbus_connection_set_exit_on_close(own, FALSE);
        g_dbus_connection_close_sync(own, nullptr, nullptr);
        g_object_unref(own);
    }
}

}  // namespace
