/*
 * Ties GLib objects, g_malloc'd strings and GError values to C++ scopes, so early returns need no
 * cleanup by hand.
 */
#pragma once
// Owners for GLib/GTK references: one reference, released when the owner goes.
#include <glib-object.h>

#include <memory>

namespace veltra::gtk {

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};

template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

struct GErrorOwner {
  GError* error = nullptr;
  GErrorOwner() = default;
  GErrorOwner(const GErrorOwner&) = delete;
  GErrorOwner& operator=(const GErrorOwner&) = delete;
  ~GErrorOwner() { g_clear_error(&error); }
  // For a GError** parameter. GLib expects the slot to be null on entry, so use a fresh owner for
  // each call.
  GError** out() { return &error; }
  const char* message() const { return error ? error->message : "unknown error"; }
};

}  // namespace veltra::gtk
