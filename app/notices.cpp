#include "app/notices.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace {

constexpr const char kService[] = "org.freedesktop.Notifications";
// A bus that takes longer than this to answer has no service worth waiting for.
constexpr int kBusTimeoutMs = 2000;

struct Asking {
    std::function<void(bool)> then;
    GDBusConnection* bus = nullptr;
};

void Answer(Asking* asking, bool there) {
    if (asking->bus) g_object_unref(asking->bus);
    auto then = std::move(asking->then);
    delete asking;
    then(there);
}

// Where GLib would find the session bus without starting one: the address
// given in the environment, or the user's bus socket. (Otherwise it would
// "autolaunch" a bus for the display.)
bool SessionBusKnown() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return true;
    struct stat st;
    const std::string socket = std::string(g_get_user_runtime_dir()) + "/bus";
    return stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool BooleanReply(GObject* bus, GAsyncResult* result, const char* type, bool (*read)(GVariant*)) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    if (!reply) {
        g_error_free(error);
        return false;
    }
    const bool yes = g_variant_is_of_type(reply, G_VARIANT_TYPE(type)) && read(reply);
    g_variant_unref(reply);
    return yes;
}

void OnActivatable(GObject* bus, GAsyncResult* result, gpointer data) {
    const bool listed = BooleanReply(bus, result, "(as)", [](GVariant* reply) {
        GVariant* names = g_variant_get_child_value(reply, 0);
        bool found = false;
        for (gsize i = 0; i < g_variant_n_children(names) && !found; ++i) {
            const gchar* name = nullptr;
            g_variant_get_child(names, i, "&s", &name);
            found = g_strcmp0(name, kService) == 0;
        }
        g_variant_unref(names);
        return found;
    });
    Answer(static_cast<Asking*>(data), listed);
}

void OnOwner(GObject* bus, GAsyncResult* result, gpointer data) {
    auto* asking = static_cast<Asking*>(data);
    const bool owned = BooleanReply(bus, result, "(b)", [](GVariant* reply) {
        gboolean yes = FALSE;
        g_variant_get(reply, "(b)", &yes);
        return yes != FALSE;
    });
    if (owned) return Answer(asking, true);
    // Some desktops start their service at the first call.
    g_dbus_connection_call(asking->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
                           kBusTimeoutMs, nullptr, OnActivatable, asking);
}

void OnBus(GObject*, GAsyncResult* result, gpointer data) {
    auto* asking = static_cast<Asking*>(data);
    GError* error = nullptr;
    asking->bus = g_bus_get_finish(result, &error);
    if (!asking->bus) {
        g_error_free(error);
        return Answer(asking, false);
    }
    g_dbus_connection_call(asking->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", g_variant_new("(s)", kService), G_VARIANT_TYPE("(b)"),
                           G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, OnOwner, asking);
}

}  // namespace

void AskForNotificationService(std::function<void(bool)> then) {
    auto* asking = new Asking{std::move(then)};
    if (!SessionBusKnown()) {
        // Answered from the main loop too, as the bus would answer.
        g_idle_add(
            [](gpointer data) -> gboolean {
                Answer(static_cast<Asking*>(data), false);
                return G_SOURCE_REMOVE;
            },
            asking);
        return;
    }
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, OnBus, asking);
}
