/*
 * Starts a dbus-daemon, reads its address from a pipe and exports it, so that mock services
 * started later inherit it and join the same bus. The bus object has to exist before the process
 * first asks GLib for its session bus, because GLib then keeps that shared connection. The helpers
 * that talk to the mocks open a short-lived connection of their own for each call and leave the
 * shared one alone. On destruction the services go first, then the daemon, and the earlier address
 * is put back.
 */
#pragma once
// A private D-Bus session bus for one test suite, with python3-dbusmock services
// on it. The bus address replaces DBUS_SESSION_BUS_ADDRESS; the code under test
// reaches it only when nothing in the process used a session bus before (as
// under CTest, which runs each case in a process of its own).
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/wait_until.h"

namespace orvel::testing {

class PrivateSessionBus {
public:
    // With --nofork the pid in daemon_ is that of the daemon itself, which the destructor signals.
    // If the spawn fails, address_ stays empty, the environment is untouched and ready() returns
    // false.
    PrivateSessionBus() {
        if (const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS")) previous_ = previous;
        gchar* argv[] = {const_cast<gchar*>("dbus-daemon"), const_cast<gchar*>("--session"),
                         const_cast<gchar*>("--nofork"), const_cast<gchar*>("--print-address=1"), nullptr};
        gint out_fd = -1;
        if (!g_spawn_async_with_pipes(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &daemon_, nullptr,
                                      &out_fd, nullptr, nullptr))
            return;
        // Blocks until the daemon has printed its address line, which also means it is listening.
        // If it exits first, the read hits end of file and the address stays empty.
        std::string line;
        char c = 0;
        while (::read(out_fd, &c, 1) == 1 && c != '\n') line += c;
        ::close(out_fd);
        address_ = line;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    }
    ~PrivateSessionBus() {
        for (GPid pid : services_) stop(pid);
        // The check matters because kill with pid 0 would signal the test's own process group.
        if (daemon_ > 0) stop(daemon_);
        if (previous_.empty()) ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        else ::setenv("DBUS_SESSION_BUS_ADDRESS", previous_.c_str(), 1);
    }

    bool ready() const { return !address_.empty(); }

    // Whether the process's own session bus connection is this bus.
    bool is_process_session_bus() const {
        // Creates the shared connection if there is none yet, using the address exported at that
        // moment. The server's guid is also part of the printed address, so finding it there
        // proves that both are the same bus.
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!bus) return false;
        std::string guid = g_dbus_connection_get_guid(bus) ? g_dbus_connection_get_guid(bus) : "";
        g_object_unref(bus);
        return !guid.empty() && address_.find("guid=" + guid) != std::string::npos;
    }

    // python3 -m dbusmock with the arguments; waits until `name` is owned.
    bool start_mock(const std::vector<std::string>& arguments, const std::string& name) {
        std::vector<gchar*> argv{const_cast<gchar*>("/usr/bin/python3"), const_cast<gchar*>("-m"),
                                 const_cast<gchar*>("dbusmock")};
        // The pointers are borrowed from arguments, which outlives the spawn call; the list must
        // end in a null pointer.
        for (const auto& argument : arguments) argv.push_back(const_cast<gchar*>(argument.c_str()));
        argv.push_back(nullptr);
        GPid pid = 0;
        if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &pid, nullptr))
            return false;
        // Stored before the wait, so the destructor stops the process even when the name never
        // appears.
        services_.push_back(pid);
        return wait_until([&] { return has_owner(name); });
    }

    // The calls the mock object recorded: method name and arguments.
    std::vector<std::pair<std::string, GVariant*>> calls(const char* service, const char* path) {
        // The caller owns a reference to each returned GVariant and must unref it. A failed call
        // gives an empty list, the same as no recorded calls.
        std::vector<std::pair<std::string, GVariant*>> out;
        GVariant* reply = call(service, path, "org.freedesktop.DBus.Mock", "GetCalls", nullptr);
        if (!reply) return out;
        GVariant* list = g_variant_get_child_value(reply, 0);
        for (gsize i = 0; i < g_variant_n_children(list); ++i) {
            // An entry holds the time, the method name and the arguments, hence indexes 1 and 2.
            GVariant* entry = g_variant_get_child_value(list, i);
            GVariant* method = g_variant_get_child_value(entry, 1);
            out.emplace_back(g_variant_get_string(method, nullptr), g_variant_get_child_value(entry, 2));
            g_variant_unref(method);
            g_variant_unref(entry);
        }
        g_variant_unref(list);
        g_variant_unref(reply);
        return out;
    }

    // Returns a reply the caller must unref, or null when connecting or calling fails. A floating
    // parameters value is consumed by the call, so callers can pass g_variant_new directly.
    GVariant* call(const char* service, const char* path, const char* interface, const char* method,
                   GVariant* parameters) {
        // The message bus flag makes GLib register with the daemon, without which services could
        // not be addressed by name. The call itself gives up after 5000 ms.
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (!bus) return nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus, service, path, interface, method, parameters, nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        g_object_unref(bus);
        return reply;
    }

private:
    bool has_owner(const std::string& name) {
        GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                               g_variant_new("(s)", name.c_str()));
        // A failed query counts as not owned, so the wait in start_mock simply tries again.
        if (!reply) return false;
        // g_variant_get writes a gboolean, which is an int; a C++ bool would be too small for it.
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
        return owned;
    }
    static void stop(GPid pid) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        g_spawn_close_pid(pid);
    }

    GPid daemon_ = 0;
    std::vector<GPid> services_;
    std::string address_;
    std::string previous_;
};

}  // namespace orvel::testing
