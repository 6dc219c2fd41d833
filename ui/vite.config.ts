import { defineConfig, type Plugin } from 'vitest/config';

const devPort = 1420;

// index.html's Content-Security-Policy lets the page connect to its own origin only. The
// development server's hot reload connects over a WebSocket to the same host and port, which
// 'self' does not cover in every engine: the page it serves names that socket as well.
function devServerSocket(): Plugin {
  return {
    name: 'veltra-csp-dev-socket',
    apply: 'serve',
    transformIndexHtml(html) {
      const sockets = ['localhost', '127.0.0.1'].map((host) => `ws://${host}:${devPort}`);
      return html.replace("default-src 'self';", `default-src 'self'; connect-src 'self' ${sockets.join(' ')};`);
    },
  };
}

export default defineConfig({
  plugins: [devServerSocket()],
  // The app serves the built files through its own URI scheme, so asset paths stay relative.
  base: './',
  clearScreen: false,
  server: { port: devPort, strictPort: true },
  build: { outDir: 'dist', emptyOutDir: true, target: 'es2022' },
  test: {
    include: ['test/**/*.test.ts'],
    environment: 'node',
  },
});
