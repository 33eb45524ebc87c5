// The heat map's route: its page frame at once, and the view itself from its own script file,
// fetched on the first visit.
import type { FunctionComponent } from "preact";
import { useEffect, useState } from "preact/hooks";

type ViewModule = typeof import("./HeatmapView");
let loaded: ViewModule | null = null;
let loading: Promise<ViewModule> | null = null;

export function loadHeatmapView(): Promise<ViewModule> {
  loading ??= import("./HeatmapView").then((m) => (loaded = m));
  return loading;
}

export function HeatmapRoute() {
  const [view, setView] = useState<ViewModule | null>(loaded);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    if (view) return;
    let live = true;
    loadHeatmapView().then(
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
  const Body: FunctionComponent | null = view ? view.HeatmapView : null;
  return (
    <section class="page page-full page-board">
      <header class="page-header">
        <h1>Training heat map</h1>
      </header>
      {Body ? <Body /> : failed ? <p class="page-note is-alert">The heat map could not be loaded.</p> : <div aria-busy="true" />}
    </section>
  );
}
