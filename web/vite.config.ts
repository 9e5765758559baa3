import { defineConfig } from 'vite';

// The built folder dist/ is compressed into the executable at build time; the development
// server (plain HTTP on the local machine) serves the same page while it is being written.
export default defineConfig({
  clearScreen: false,
  server: { host: 'localhost', port: 1420, strictPort: true },
  build: { outDir: 'dist', emptyOutDir: true, target: 'es2022', reportCompressedSize: false },
});
