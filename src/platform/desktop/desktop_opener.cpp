#include "platform/desktop/desktop_opener.h"

#include <gio/gio.h>

#include "platform/process.h"

namespace orvel::platform {
namespace {

// Starts xdg-open with the one argument; callers pass only absolute paths and
// checked http(s) addresses, so the argument never reads as an option.
Status xdg_open(std::string argument) { return spawn_detached({"xdg-open", std::move(argument)}); }

// The file manager's ShowItems on the session bus; an error when no file manager answers.
Status show_items(const std::filesystem::path& item) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::string cause = error ? error->message : "no session bus";
        if (error) g_error_free(error);
        return fail(cause);
    }
    gchar* uri = g_filename_to_uri(item.c_str(), nullptr, nullptr);
    if (!uri) {
        g_object_unref(bus);
        return fail("path cannot be written as a file URI");
    }
    const gchar* uris[] = {uri, nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_free(uri);
    g_object_unref(bus);
    if (!reply) {
        std::string cause = error ? error->message : "ShowItems failed";
        if (error) g_error_free(error);
        return fail(cause);
    }
    g_variant_unref(reply);
    return {};
}

class XdgDesktopOpener final : public DesktopOpener {
public:
    Status open_folder(const std::filesystem::path& folder) override { return xdg_open(folder.string()); }

    Status reveal_item(const std::filesystem::path& item) override {
        if (show_items(item)) return {};
        auto parent = item.has_parent_path() ? item.parent_path() : item;
        return xdg_open(parent.string());
    }

    Status open_uri(std::string_view uri) override { return xdg_open(std::string(uri)); }
};

}  // namespace

std::unique_ptr<DesktopOpener> make_xdg_desktop_opener() { return std::make_unique<XdgDesktopOpener>(); }

}  // namespace orvel::platform
