// Loaded by startup_bench.mjs beside the real UI, as a deferred script before the page's own
// (deferred and module scripts run in document order), so that it watches from the start. Once
// the Device screen lists a board and a frame has drawn it, it reports to the benchmark's server
// and, unless the page's address ends in "?stay", ends the app. The row alone is not enough: the
// page may add it well before the web process has laid out and drawn it (the first frame's fonts
// and layout come after the page's script), and what counts is the board on the screen.
(() => {
  const listed = () => document.querySelector('table.devices tr[data-path]') !== null;

  const whenListed = () =>
    new Promise((resolve) => {
      if (listed()) return resolve();
      const observer = new MutationObserver(() => {
        if (!listed()) return;
        observer.disconnect();
        resolve();
      });
      observer.observe(document.documentElement, { childList: true, subtree: true });
    });

  // A frame callback runs before that frame's layout and painting; a task queued from it runs
  // once the frame is drawn.
  const afterNextFrame = () =>
    new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));

  whenListed()
    .then(afterNextFrame)
    .then(() => fetch('/report', { method: 'POST' }).catch(() => {}))
    .then(() => {
      if (location.search !== '?stay') return window.__veltra.facility('process', 'exit', { code: 0 });
    });
})();
