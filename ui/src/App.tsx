import { useEffect, useState } from "preact/hooks";
import { appVersion, hasBridge } from "./bridge";

type Status = { kind: "waiting" } | { kind: "browser" } | { kind: "answer"; text: string } | { kind: "error"; text: string };

// The placeholder page: the product name and the answer of one native command.
export function App() {
  const [status, setStatus] = useState<Status>(hasBridge() ? { kind: "waiting" } : { kind: "browser" });

  useEffect(() => {
    if (!hasBridge()) return;
    let live = true;
    void appVersion().then((result) => {
      if (!live || !result) return;
      setStatus(result.ok ? { kind: "answer", text: `Version ${result.value}` } : { kind: "error", text: result.error });
    });
    return () => {
      live = false;
    };
  }, []);

  // Marks the page as settled once the answer is on screen (tests and benchmarks wait for it).
  useEffect(() => {
    if (status.kind === "answer" || status.kind === "error") document.documentElement.dataset["ready"] = "true";
  }, [status.kind]);

  return (
    <main class="placeholder">
      <h1 data-testid="title">Corvane</h1>
      <p data-testid="status" data-kind={status.kind} aria-live="polite">
        {status.kind === "waiting" && "Asking the desktop app…"}
        {status.kind === "browser" && "Running in a browser: the desktop app is not connected."}
        {(status.kind === "answer" || status.kind === "error") && status.text}
      </p>
    </main>
  );
}
