#include "shell/platform/gtk/main_thread.hpp"

#include <glib.h>

#include <memory>

namespace veltra::gtk {

void post_to_main(std::function<void()> job) {
  // g_main_context_invoke would run the job right here on any thread that can acquire the
  // default context, which every thread can while the loop is not running.
  if (g_main_context_is_owner(g_main_context_default())) {
    job();
    return;
  }
  auto owned = std::make_unique<std::function<void()>>(std::move(job));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      owned.release(),
      [](gpointer data) {
        std::unique_ptr<std::function<void()>>(static_cast<std::function<void()>*>(data));
      });
}

void drain_main_queue() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace veltra::gtk
