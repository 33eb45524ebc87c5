import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";

// The program's version: the native build passes the project's version (ui/CMakeLists.txt); a build
// or test run by hand reads the same line of the top CMakeLists.txt.
declare const process: { env: Record<string, string | undefined> };
async function projectVersion(): Promise<string> {
  const given = process.env.CORVANE_VERSION;
  if (given) return given;
  // Node's own module, named through a variable: the page's type check knows no Node types.
  const fsModule = "node:fs";
  const fs = (await import(fsModule)) as { readFileSync(p: URL, e: "utf8"): string };
  const top = fs.readFileSync(new URL("../CMakeLists.txt", import.meta.url), "utf8");
  const found = /^project\(\s*corvane\s+VERSION\s+([0-9][0-9A-Za-z.+-]*)/m.exec(top);
  if (!found?.[1]) throw new Error("no project version in CMakeLists.txt");
  return found[1];
}
const version = await projectVersion();

// The version also stands in the page's head, where the native tests read it back.
function versionMeta(): Plugin {
  return {
    name: "corvane-version-meta",
    transformIndexHtml: () => [{ tag: "meta", attrs: { name: "corvane-version", content: version }, injectTo: "head" }],
  };
}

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
  plugins: [versionMeta(), firstFrameFirst()],
  define: { __CORVANE_VERSION__: JSON.stringify(version) },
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
  // The style sheet is read as text by the tests that check what it draws. A test may take long on
  // a loaded two-core machine; the time limit only ends one that hangs. The test files share worker
  // processes instead of taking one each, and start with fresh modules (src/testing/fresh-modules.ts).
  test: {
    environment: "happy-dom",
    testTimeout: 30000,
    env: { TZ: "America/St_Johns" },
    css: { include: [/styles\.css/] },
    pool: "forks",
    isolate: false,
    setupFiles: ["src/testing/fresh-modules.ts"],
  },
});
