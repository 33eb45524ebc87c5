// The layout page is a chunk of its own, fetched on the first visit.
import { useEffect, useState } from "preact/hooks";

type LayoutModule = typeof import("./LayoutView");
let loaded: LayoutModule | null = null;
let loading: Promise<LayoutModule> | null = null;

export function loadLayoutView(): Promise<LayoutModule> {
  loading ??= import("./LayoutView").then((m) => (loaded = m));
  return loading;
}

export function LayoutRoute() {
  const [view, setView] = useState<LayoutModule | null>(loaded);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    if (view) return;
    let live = true;
    loadLayoutView().then(
      (m) => live && setView(m),
      () => {
        loading = null;
        if (live) setFailed(true);
      },
    );
    return () => {
      live = false;
    };
  }, []);
  if (view) return <view.LayoutView />;
  if (failed) return <p class="page-note is-alert">This view could not be loaded.</p>;
  return (
    <section class="page page-full page-board" aria-busy="true">
      <header class="page-header">
        <h1>Live layout</h1>
      </header>
    </section>
  );
}
