import { defineConfig } from "vite";

// The back end serves the build from frontend_dist/ beside its executable; during development
// this server runs on the origin the back end allows for cross-origin calls (localhost:3000).
export default defineConfig({
  build: {
    outDir: "../frontend_dist",
    emptyOutDir: true,
    target: "es2022",
  },
  server: {
    host: "localhost",
    port: 3000,
    strictPort: true,
  },
});
