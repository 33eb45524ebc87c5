// A view fetched the first time its route opens, as its own chunk, so the first frame carries only
// the shell. Until it has arrived the page shows `waiting` (an empty view by default); a failed
// fetch shows `failed` and is tried again on the next visit.
import type { ComponentChildren, ComponentType } from "preact";
import { useEffect, useState } from "preact/hooks";

export interface LazyOptions {
  waiting?: () => ComponentChildren;
  failed?: string;
}

export function lazyView<P extends object>(load: () => Promise<ComponentType<P>>, options: LazyOptions = {}): ComponentType<P> {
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
    if (failed) return <p class="page-note is-alert">{options.failed ?? "This view could not be loaded."}</p>;
    return options.waiting ? <>{options.waiting()}</> : <section class="page" aria-busy="true" />;
  };
}
