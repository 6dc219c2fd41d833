// Loaded by startup_bench.mjs beside the real UI: once the Device screen lists a board, reports
// to the benchmark's server and, unless the page's address ends in "?stay", ends the app.
const listed = () => document.querySelector('table.devices tr[data-path]') !== null;

await new Promise((resolve) => {
  if (listed()) return resolve();
  const observer = new MutationObserver(() => {
    if (!listed()) return;
    observer.disconnect();
    resolve();
  });
  observer.observe(document.documentElement, { childList: true, subtree: true });
});
await fetch('/report', { method: 'POST' }).catch(() => {});
if (location.search !== '?stay') await window.__veltra.facility('process', 'exit', { code: 0 });
