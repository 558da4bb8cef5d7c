import { defineConfig } from 'vite';

// The helper serves dist/ as its web root; during development the Vite
// server forwards the helper's own paths to a running helper instead.
const helper = process.env.HELPER_URL || 'http://127.0.0.1:9417';

// Exact paths, not prefixes: a key without "^" matches every URL that starts
// with it, and would send the page's own /statusBar.js or /events.css to the
// helper. Each pattern takes the path alone or with its query.
const exactly = (path) => `^${path}(\\?.*)?$`;
const helperPaths = {
  [exactly('/status')]: {},
  [exactly('/events')]: {},
  [exactly('/action')]: {},
  [exactly('/focus-lr')]: {},
  // The folder, its listing and every file in it; not /thumbsGrid.js.
  '^/thumbs(/.*)?(\\?.*)?$': {},
  // The socket: Vite forwards the upgrade only with ws set.
  [exactly('/socket')]: { ws: true },
};

export default defineConfig({
  base: './',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    rollupOptions: {
      output: {
        // The helper caches /assets/ files for a year only when the part
        // after the last "-" is at least 6 letters, digits or "_". The
        // default hash alphabet can contain "-", so keep to base 36.
        hashCharacters: 'base36',
        entryFileNames: 'assets/[name]-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
      },
    },
  },
  server: {
    // Opened as 127.0.0.1: the helper answers only loopback Host names.
    host: '127.0.0.1',
    // changeOrigin false passes the browser's own Host on, and Vite leaves
    // Origin as the browser sent it: the helper takes actions, focus and the
    // socket only from a page whose origin is http:// + Host.
    proxy: Object.fromEntries(
      Object.entries(helperPaths).map(([path, extra]) => [path, { target: helper, changeOrigin: false, ...extra }]),
    ),
    // The client module lives beside this folder, in ../client.
    fs: { allow: ['.', '../client'] },
  },
});
