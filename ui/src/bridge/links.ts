// Web, mail and phone links meant for a new window open in the system's handler instead of the
// application window (which never navigates away from its own pages).
import { openUrl } from "./operations";

const external = /^(https?:|mailto:|tel:)/i;

export function installExternalLinks(target: Window = window): () => void {
  const onClick = (e: MouseEvent) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const link = e.target instanceof Element ? e.target.closest("a") : null;
    if (!link || !link.href || !external.test(link.href)) return;
    const base = target.document.querySelector("base[target]");
    const where = link.target || (base ? base.getAttribute("target") ?? "" : "");
    if (where === "_blank" || e.ctrlKey || e.shiftKey) {
      e.preventDefault();
      void openUrl(link.href).then((result) => {
        if (result && !result.ok) console.error(`could not open ${link.href}`);
      });
    }
  };
  target.addEventListener("click", onClick);
  return () => target.removeEventListener("click", onClick);
}
