#pragma once
// Getting work onto the GTK main thread, where every GTK and WebKit object lives.
#include <functional>

namespace veltra::gtk {

// Runs `job` on the main thread: at once when called from the running main loop, otherwise
// queued for the main loop (or drain_main_queue). It never runs on another thread, also not while
// the loop is stopped, before it starts or during shutdown.
void post_to_main(std::function<void()> job);

// Runs what is queued for the main thread without waiting for more. Call on the main thread.
void drain_main_queue();

}  // namespace veltra::gtk
