// A view fetched the first time its route opens, as its own chunk, so the first frame carries only
// the shell. Until it has arrived the page shows an empty view; a failed fetch says so and is tried
// again on the next visit.
import type { ComponentType } from "preact";
import { useEffect, useState } from "preact/hooks";

export function lazyView<P extends object>(load: () => Promise<ComponentType<P>>): ComponentType<P> {
  let loaded: ComponentType<P> | null = null;
  let loading: Promise<ComponentType<P>> | null = null;
  const fetchView = () => (loading ??= load().then((v) => (loaded = v)));
  return function LazyView(props: P) {
    const [view, setView] = useState<ComponentType<P> | null>(() => loaded);
    const [failed, setFailed] = useState(false);
    useEffect(() => {
      if (view) return;
      let live = true;
      fetchView().then(
        (v) => live && setView(() => v),
        (e: unknown) => {
          loading = null;
          console.error(`could not load the view: ${e instanceof Error ? e.message : String(e)}`);
          if (live) setFailed(true);
        },
      );
      return () => {
        live = false;
      };
    }, []);
    if (view) {
      const View = view;
      return <View {...props} />;
    }
    if (failed) return <p class="page-note is-alert">This view could not be loaded.</p>;
    return <section class="page" aria-busy="true" />;
  };
}
