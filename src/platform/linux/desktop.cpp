// The desktop on a freedesktop system: URLs go to the default handler registered for their
// scheme; files are shown by the file manager's D-Bus interface, or their folder is opened where
// no file manager offers it.
#include "platform/desktop.hpp"

#include <gio/gio.h>

namespace veltra::platform {

namespace {

struct GErrorOwner {
  GError* error = nullptr;
  ~GErrorOwner() { g_clear_error(&error); }
  std::string text() const { return error ? error->message : "unknown error"; }
};

Status launch_default(const std::string& uri) {
  GErrorOwner failure;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &failure.error)) {
    return fail("failed to open `" + uri + "`: " + failure.text());
  }
  return {};
}

std::string file_uri(const std::filesystem::path& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string text = uri ? uri : "";
  g_free(uri);
  return text;
}

bool show_in_file_manager(const std::string& uri) {
  GErrorOwner failure;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &failure.error);
  if (!bus) return false;
  const gchar* uris[] = {uri.c_str(), nullptr};
  GVariant* answer = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &failure.error);
  g_object_unref(bus);
  if (!answer) return false;
  g_variant_unref(answer);
  return true;
}

}  // namespace

Status open_with_default_handler(const std::string& uri) {
  return launch_default(uri);
}

Status reveal_in_file_manager(const std::filesystem::path& item) {
  std::string uri = file_uri(item);
  if (uri.empty()) return fail("cannot reveal `" + item.string() + "`: not a file name");
  if (show_in_file_manager(uri)) return {};
  return launch_default(file_uri(item.parent_path()));
}

}  // namespace veltra::platform
