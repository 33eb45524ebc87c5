// The heat map's route: its page frame at once, and the view itself from its own script file,
// fetched on the first visit.
import { lazyView } from "../../lazyView";

const HeatmapBody = lazyView(() => import("./HeatmapView").then((m) => m.HeatmapView), {
  waiting: () => <div aria-busy="true" />,
  failed: "The heat map could not be loaded.",
});

export function HeatmapRoute() {
  return (
    <section class="page page-full page-board">
      <header class="page-header">
        <h1>Training heat map</h1>
      </header>
      <HeatmapBody />
    </section>
  );
}
