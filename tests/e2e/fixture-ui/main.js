// Records every event the page receives, for the window tests.
window.received = [];
for (const name of ['menu-check-app-update', 'menu-update-firmware', 'hid-rx-data',
                    'device-status', 'telemetry-update', 'fw-progress', 'test-event']) {
  window.__veltra.listen(name, (payload) => window.received.push([name, payload]));
}
document.getElementById('status').textContent = 'ready';
