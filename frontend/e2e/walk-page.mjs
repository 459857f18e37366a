// The walk's check of a page's layout, run in the page itself (it uses nothing from outside its own
// body): every control named, nothing cut off or sticking out of the window, no box scrolling
// sideways, no control under another one, no text under a control, and no name cut to less than a
// few letters. Gives the problems it found, one line each.
export function inspect({ minLetters, minHan }) {
  const problems = [];
  const visible = (el) => {
    const r = el.getBoundingClientRect();
    if (r.width < 1 || r.height < 1) return false;
    const s = getComputedStyle(el);
    return s.visibility !== "hidden" && s.display !== "none" && Number(s.opacity) > 0.01;
  };
  const describe = (el) => {
    const id = el.getAttribute("data-testid");
    const text = (el.textContent || "").trim().replace(/\s+/g, " ").slice(0, 40);
    return `<${el.tagName.toLowerCase()}${id ? ` data-testid=${id}` : ""}${el.className && typeof el.className === "string" ? ` class="${el.className}"` : ""}>${text ? ` "${text}"` : ""}`;
  };
  const nameOf = (el) => {
    const aria = el.getAttribute("aria-label");
    if (aria && aria.trim()) return aria.trim();
    const by = el.getAttribute("aria-labelledby");
    if (by) {
      const t = by
        .split(/\s+/)
        .map((id) => document.getElementById(id)?.textContent ?? "")
        .join(" ")
        .trim();
      if (t) return t;
    }
    if (el.labels && el.labels.length) {
      const t = Array.from(el.labels)
        .map((l) => l.textContent ?? "")
        .join(" ")
        .trim();
      if (t) return t;
    }
    const title = el.getAttribute("title");
    if (title && title.trim()) return title.trim();
    const tag = el.tagName.toLowerCase();
    const textual = tag === "button" || tag === "a" || tag === "summary" || ["button", "tab", "link", "menuitem", "option"].includes(el.getAttribute("role") ?? "");
    if (textual) {
      const t = (el.textContent || "").trim();
      if (t) return t;
      const img = el.querySelector("img[alt]");
      if (img && img.getAttribute("alt")) return img.getAttribute("alt");
    }
    return "";
  };
  const controls = Array.from(
    document.querySelectorAll("button, a[href], input:not([type=hidden]), select, textarea, summary, [role=button], [role=tab], [role=switch], [role=checkbox], [role=radio]"),
  ).filter((el) => visible(el) && !el.closest("[aria-hidden=true]") && !el.closest(".xterm") && !el.closest("[inert]"));

  // Every control says what it does.
  for (const el of controls) {
    if (el.tagName === "INPUT" && ["radio", "checkbox"].includes(el.type) && el.closest("label")) continue;
    if (!nameOf(el)) problems.push(`no name: ${describe(el)}`);
  }

  // Nothing sticks out of the window or is cut off by the box it sits in.
  if (document.scrollingElement.scrollWidth > window.innerWidth + 1)
    problems.push(`the page is wider than the window (${document.scrollingElement.scrollWidth} px)`);
  // No box scrolls sideways: what it holds fits its width (a code listing, a terminal and the
  // live desktop's picture aside, which scroll on purpose).
  for (const el of document.querySelectorAll("body *")) {
    const s = getComputedStyle(el);
    if (s.overflowX !== "auto" && s.overflowX !== "scroll") continue;
    if (el.scrollWidth <= el.clientWidth + 1 || !visible(el)) continue;
    if (el.closest("pre, textarea, .xterm, .code-block, .code-viewer, iframe, .desktop-frame, [data-scrolls-sideways]")) continue;
    // Named with what sticks out: the innermost element past the box's right edge.
    const edge = el.getBoundingClientRect().left + el.clientWidth + 1;
    let wide = null;
    for (const c of el.querySelectorAll("*")) if (c.getBoundingClientRect().right > edge && visible(c)) wide = c;
    problems.push(`scrolls sideways: ${describe(el)} (${el.scrollWidth} > ${el.clientWidth})${wide ? `, past its edge: ${describe(wide)}` : ""}`);
  }
  const clipper = (el) => {
    for (let p = el.parentElement; p; p = p.parentElement) {
      const s = getComputedStyle(p);
      if (s.overflowX !== "visible" || s.overflowY !== "visible") return p;
    }
    return null;
  };
  for (const el of controls) {
    const r = el.getBoundingClientRect();
    if (r.right > window.innerWidth + 1 || r.left < -1) {
      // A control scrolled out of a scrolling box is fine; one that the window itself cuts is not.
      const c = clipper(el);
      const s = c ? getComputedStyle(c) : null;
      const scrolls = s && (s.overflowX === "auto" || s.overflowX === "scroll");
      if (!scrolls) problems.push(`outside the window: ${describe(el)}`);
    }
    // A button's or tab's text that does not fit its box.
    if ((el.tagName === "BUTTON" || el.getAttribute("role") === "tab") && el.scrollWidth > el.clientWidth + 2 && getComputedStyle(el).textOverflow !== "ellipsis")
      problems.push(`text cut: ${describe(el)} (${el.scrollWidth} > ${el.clientWidth})`);
    // A button whose text wraps out of its height.
    if (el.tagName === "BUTTON" && el.clientHeight > 0 && el.scrollHeight > el.clientHeight + 2)
      problems.push(`text spills out of its button: ${describe(el)} (${el.scrollHeight} > ${el.clientHeight})`);
  }
  // A menu whose chosen entry does not fit its box (the arrow takes the right of it).
  const measure = document.createElement("canvas").getContext("2d");
  for (const el of document.querySelectorAll("select")) {
    if (!visible(el) || el.selectedIndex < 0) continue;
    const s = getComputedStyle(el);
    measure.font = `${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
    const text = el.options[el.selectedIndex].text;
    const room = el.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
    if (measure.measureText(text).width > room + 1) problems.push(`text cut: ${describe(el)} shows “${text}” in ${Math.round(room)} px`);
  }
  // Labels, headings and short texts that their box cuts without an ellipsis.
  for (const el of document.querySelectorAll("label, h1, h2, h3, h4, .field-text, .field-hint, .panel-title, .panel-status, .pill, th, td")) {
    if (!visible(el)) continue;
    const s = getComputedStyle(el);
    if ((s.overflowX === "hidden" || s.overflowX === "clip") && el.scrollWidth > el.clientWidth + 2 && s.textOverflow !== "ellipsis")
      problems.push(`text cut: ${describe(el)}`);
  }

  // No control lies under another one: the control on top at each control's middle is itself (or
  // its own part). With a dialog open only the dialog's controls count, and a popup (a menu the
  // user opened over the page) covers what lies under it on purpose; a control scrolled out of its
  // scrolling box is not looked at.
  const modal = document.querySelector("[aria-modal=true]");
  const selector = "button, a[href], input:not([type=hidden]), select, textarea, summary, [role=button], [role=tab], [role=switch], [role=checkbox], [role=radio]";
  const inView = (el, x, y) => {
    for (let p = el.parentElement; p; p = p.parentElement) {
      const s = getComputedStyle(p);
      if (s.overflowX === "visible" && s.overflowY === "visible") continue;
      const r = p.getBoundingClientRect();
      if (x < r.left || x > r.right || y < r.top || y > r.bottom) return false;
    }
    return x >= 0 && y >= 0 && x < window.innerWidth && y < window.innerHeight;
  };
  for (const el of controls) {
    if (modal && !modal.contains(el)) continue;
    const r = el.getBoundingClientRect();
    const x = r.left + r.width / 2;
    const y = r.top + r.height / 2;
    if (!inView(el, x, y)) continue;
    const top = document.elementFromPoint(x, y);
    if (!top || top === el || el.contains(top) || top.contains(el)) continue;
    if (el.labels && Array.from(el.labels).some((l) => l.contains(top))) continue;
    const other = top.closest(selector);
    const popup = top.closest("[role=dialog]");
    if (popup && !popup.contains(el)) continue;
    if (other && other !== el && !other.contains(el) && !el.contains(other)) problems.push(`covered: ${describe(el)} lies under ${describe(other)}`);
  }

  // No text lies under a control: at points along each line of a text, what is on top is the text's
  // own element (or one around it), never a control that does not hold the text. Only the dialog's
  // texts count with a dialog open; a popup covers the page on purpose; a text scrolled or cut out
  // of its box is not looked at where it does not show.
  const shownAt = (el, x, y) => {
    for (let p = el; p; p = p.parentElement) {
      const s = getComputedStyle(p);
      if (s.overflowX === "visible" && s.overflowY === "visible") continue;
      const r = p.getBoundingClientRect();
      if (x < r.left || x > r.right || y < r.top || y > r.bottom) return false;
    }
    return x >= 0 && y >= 0 && x < window.innerWidth && y < window.innerHeight;
  };
  const told = new Set();
  const range = document.createRange();
  const texts = document.createTreeWalker(modal ?? document.body, NodeFilter.SHOW_TEXT);
  for (let node = texts.nextNode(); node; node = texts.nextNode()) {
    const words = (node.textContent || "").trim();
    const host = node.parentElement;
    if (!words || !host || host.closest("[aria-hidden=true], .xterm, [inert], script, style, option, .visually-hidden")) continue;
    const hs = getComputedStyle(host);
    if (hs.visibility === "hidden" || Number(hs.opacity) <= 0.01) continue;
    range.selectNodeContents(node);
    for (const r of range.getClientRects()) {
      if (r.width < 2 || r.height < 2) continue;
      const y = r.top + r.height / 2;
      for (const f of [0.05, 0.3, 0.5, 0.7, 0.95]) {
        const x = r.left + r.width * f;
        if (!shownAt(host, x, y)) continue;
        const top = document.elementFromPoint(x, y);
        if (!top || top === host || top.contains(host) || host.contains(top)) continue;
        const popup = top.closest("[role=dialog], [role=menu], [role=listbox], [role=tooltip]");
        if (popup && !popup.contains(host)) continue;
        const over = top.closest(selector);
        if (!over || over.contains(host)) continue;
        const key = `${describe(host)}|${describe(over)}`;
        if (told.has(key)) continue;
        told.add(key);
        problems.push(`text under a control: “${words.slice(0, 40)}” of ${describe(host)} lies under ${describe(over)}`);
      }
    }
  }

  // No name is cut to less than a few letters: a text that its box ends with an ellipsis keeps the
  // first letters of it in view (all of a short one); a box squeezed to nothing shows none.
  for (const el of document.querySelectorAll("body *")) {
    const s = getComputedStyle(el);
    if (s.textOverflow !== "ellipsis" || (s.overflowX !== "hidden" && s.overflowX !== "clip")) continue;
    if (modal && !modal.contains(el)) continue;
    const text = (el.textContent || "").trim().replace(/\s+/g, " ");
    if (!text || el.getClientRects().length === 0 || s.visibility === "hidden") continue;
    if (el.closest("[aria-hidden=true], .xterm, [inert], .visually-hidden")) continue;
    if (el.scrollWidth <= el.clientWidth + 1) continue;
    measure.font = `${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
    const room = el.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight) - measure.measureText("…").width;
    let fits = 0;
    while (fits < text.length && measure.measureText(text.slice(0, fits + 1)).width <= room) fits++;
    const han = /\p{Script=Han}/u.test(text);
    const letters = (t) => t.replace(/[^\p{L}\p{N}]/gu, "").length;
    const need = Math.min(letters(text), han ? minHan : minLetters);
    if (letters(text.slice(0, fits)) < need)
      problems.push(`name cut: ${describe(el)} shows “${text.slice(0, fits)}…” of “${text.slice(0, 40)}” in ${Math.max(0, Math.round(room))} px`);
  }
  return problems;
}
