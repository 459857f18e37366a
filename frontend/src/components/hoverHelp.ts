// The setting `hover_help`: the window's controls carry short help texts as their titles, which
// the browser shows when the pointer rests on them. With the setting off the page keeps a title
// out of the browser's reach while the pointer is over its control (it waits in
// `data-hover-help`) and puts it back once the pointer has left, so the page itself stays as its
// components drew it.

const HELD = "data-hover-help";

/** Follows the pointer over `doc` from now on; `enabled` is asked at each move. Gives the undo. */
export function installHoverHelp(doc: Document, enabled: () => boolean): () => void {
  const held = new Set<Element>();
  const giveBack = (el: Element) => {
    const title = el.getAttribute(HELD);
    el.removeAttribute(HELD);
    // A title the component set again meanwhile is the newer one.
    if (title !== null && !el.hasAttribute("title")) el.setAttribute("title", title);
    held.delete(el);
  };
  const over = (e: Event) => {
    if (enabled()) return;
    for (let el = e.target instanceof Element ? e.target : null; el; el = el.parentElement) {
      const title = el.getAttribute("title");
      if (title === null) continue;
      el.setAttribute(HELD, title);
      el.removeAttribute("title");
      held.add(el);
    }
  };
  const out = (e: Event) => {
    const to = (e as MouseEvent).relatedTarget;
    for (const el of [...held]) if (!(to instanceof Node && el.contains(to))) giveBack(el);
  };
  doc.addEventListener("mouseover", over, true);
  doc.addEventListener("mouseout", out, true);
  return () => {
    doc.removeEventListener("mouseover", over, true);
    doc.removeEventListener("mouseout", out, true);
    for (const el of [...held]) giveBack(el);
  };
}
