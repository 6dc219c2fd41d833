// Opens links in the system's default handler instead of the window: a primary-button click on a
// link to http, https, mailto or tel that targets "_blank" or is made with Ctrl or Shift. Clicks
// with Meta or Alt, and clicks the page already handled, are left alone. The listener sits on the
// window in the bubbling phase, so every page handler has run before it.
(() => {
  const schemes = new Set(['http:', 'https:', 'mailto:', 'tel:']);
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = event.composedPath().find(
      (node) => node instanceof HTMLAnchorElement && node.hasAttribute('href'));
    if (!link) return;
    let url;
    try {
      url = new URL(link.href, document.baseURI);
    } catch {
      return;
    }
    if (!schemes.has(url.protocol)) return;
    if (link.target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    event.preventDefault();
    if (window.__veltra) {
      window.__veltra.facility('opener', 'open_url', { url: url.href }).catch(() => {});
    }
  });
})();
