import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";

// The built page's first frame needs nothing but index.html: the styles go inline, and the entry
// module is fetched at once (modulepreload) but run only once that frame is drawn (index.html's own
// loader). Run earlier, it holds the frame back by its whole fetch, parse and first render.
function firstFrameFirst(): Plugin {
  return {
    name: "corvane-first-frame-first",
    apply: "build",
    enforce: "post",
    transformIndexHtml: {
      order: "post",
      handler(html, ctx) {
        let out = html;
        for (const [name, asset] of Object.entries(ctx.bundle ?? {})) {
          if (asset.type !== "asset" || !name.endsWith(".css")) continue;
          const tag = new RegExp(`<link rel="stylesheet"[^>]*href="/${name.replace(/[.]/g, "[.]")}"[^>]*>`);
          if (!tag.test(out)) continue;
          out = out.replace(tag, () => `<style>${String(asset.source)}</style>`);
          delete ctx.bundle?.[name];
        }
        return out.replace(
          /<script type="module" crossorigin src="([^"]+)"><\/script>/,
          (_all, src: string) => `<link rel="modulepreload" crossorigin href="${src}" data-entry>`,
        );
      },
    },
  };
}

// The build is embedded into the program and served under its private scheme,
// so every file is addressed from the root.
export default defineConfig({
  base: "/",
  plugins: [firstFrameFirst()],
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: {
    target: "es2022",
    assetsDir: "",
    sourcemap: false,
    rollupOptions: {
      // The fonts are made by the native build and join the built page beside it (ui/CMakeLists.txt).
      external: [/^\/fonts\//],
      output: {
        entryFileNames: "corvane-ui-[hash].js",
        chunkFileNames: "[name]-[hash].js",
        assetFileNames: (info) => (info.name === "index.css" ? "styles-[hash][extname]" : "[name]-[hash][extname]"),
      },
    },
  },
  server: { port: 1420, strictPort: true },
  // The style sheet is read as text by the tests that check what it draws.
  test: { environment: "happy-dom", env: { TZ: "America/St_Johns" }, css: { include: [/styles\.css/] } },
});
