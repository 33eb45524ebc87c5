import { defineConfig } from "vitest/config";

// The build is embedded into the program and served under its private scheme,
// so every file is addressed from the root.
export default defineConfig({
  base: "/",
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: {
    target: "es2022",
    assetsDir: "",
    sourcemap: false,
    rollupOptions: {
      output: {
        entryFileNames: "corvane-ui-[hash].js",
        chunkFileNames: "[name]-[hash].js",
        assetFileNames: (info) => (info.name === "index.css" ? "styles-[hash][extname]" : "[name]-[hash][extname]"),
      },
    },
  },
  server: { port: 1420, strictPort: true },
  test: { environment: "happy-dom", env: { TZ: "America/St_Johns" } },
});
