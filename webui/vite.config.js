import { defineConfig } from 'vite';

// The helper serves dist/ as its web root; during development the Vite
// server forwards the helper's own paths to a running helper instead.
const helper = process.env.HELPER_URL || 'http://127.0.0.1:9417';
const helperPaths = ['/status', '/events', '/action', '/focus-lr', '/thumbs'];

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
    // The helper accepts only loopback Host headers and refuses actions from
    // other origins: changeOrigin false passes the browser's own Host on.
    proxy: Object.fromEntries(helperPaths.map((p) => [p, { target: helper, changeOrigin: false }])),
    // The client module lives beside this folder, in ../client.
    fs: { allow: ['.', '../client'] },
  },
});
