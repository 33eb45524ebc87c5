// The layout page is a chunk of its own, fetched on the first visit; its heading shows meanwhile.
import { lazyView } from "../../lazyView";

export const LayoutRoute = lazyView(() => import("./LayoutView").then((m) => m.LayoutView), {
  waiting: () => (
    <section class="page page-full page-board" aria-busy="true">
      <header class="page-header">
        <h1>Live layout</h1>
      </header>
    </section>
  ),
});
