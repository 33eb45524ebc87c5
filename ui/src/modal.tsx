// A modal dialog: the keyboard focus moves into it whenever it has none (on opening and when the
// focused control goes away with a change of content), Tab cycles inside it, and on closing the
// focus goes back to where it was before the dialog opened.
import type { ComponentChildren } from "preact";
import { useEffect, useLayoutEffect, useRef } from "preact/hooks";

export const focusable =
  "a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex='-1'])";

// The controls Tab may reach: those drawn (a control hidden by the window's size is skipped).
function reachable(box: HTMLElement, selector: string): HTMLElement[] {
  return [...box.querySelectorAll<HTMLElement>(selector)].filter((el) =>
    typeof el.checkVisibility === "function" ? el.checkVisibility() : true,
  );
}

// The focus goes to the first action, else the first control, else the dialog itself. A dialog that
// holds the focus itself gives it to a control as soon as one appears.
function focusInto(box: HTMLElement): void {
  const active = document.activeElement;
  if (active !== box && box.contains(active)) return;
  const first = reachable(box, ".modal-actions button:not([disabled])")[0] ?? reachable(box, focusable)[0];
  if (first) first.focus();
  else if (active !== box) box.focus();
}

export function Modal(props: { class: string; labelledBy: string; children: ComponentChildren }) {
  const ref = useRef<HTMLDivElement>(null);
  // Taken before the dialog's first frame, so it is the control that opened it.
  const opener = useRef<Element | null>(typeof document === "undefined" ? null : document.activeElement);

  useEffect(() => {
    const box = ref.current;
    if (box) focusInto(box);
  });

  useLayoutEffect(() => {
    const box = ref.current;
    if (!box) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Tab") return;
      const items = reachable(box, focusable);
      const head = items[0];
      const tail = items[items.length - 1];
      if (!head || !tail) {
        // Nothing to move to: the focus stays on the dialog.
        e.preventDefault();
        box.focus();
      } else if (!box.contains(document.activeElement) || document.activeElement === box) {
        e.preventDefault();
        (e.shiftKey ? tail : head).focus();
      } else if (e.shiftKey && document.activeElement === head) {
        e.preventDefault();
        tail.focus();
      } else if (!e.shiftKey && document.activeElement === tail) {
        e.preventDefault();
        head.focus();
      }
    };
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("keydown", onKey);
      const back = opener.current;
      if (back instanceof HTMLElement && back.isConnected && back !== document.body) back.focus();
    };
  }, []);

  return (
    <div class="modal-backdrop">
      <div class={props.class} role="dialog" aria-modal="true" aria-labelledby={props.labelledBy} tabIndex={-1} ref={ref}>
        {props.children}
      </div>
    </div>
  );
}
