// The UI is served from wherever the service is mounted (also a sub-path
// behind a reverse proxy), so every URL in the built files is relative.
import { defineConfig } from "vite";

export default defineConfig({
  base: "./",
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: {
    target: "es2022",
    assetsInlineLimit: 0,
    reportCompressedSize: true,
  },
});
