(() => {
  const vw = innerWidth, vh = innerHeight;
  document.querySelectorAll('[data-velk-id]').forEach((e) => e.removeAttribute('data-velk-id'));
  const sel = 'a[href],button,input:not([type=hidden]),textarea,select,[role=button],[role=link],[role=tab],' +
    '[role=menuitem],[role=checkbox],[role=option],[role=searchbox],[role=textbox],[role=combobox],' +
    '[contenteditable=true],summary,[onclick]';
  const fold = (s) => (typeof s === 'string' ? s : '').replace(/\s+/g, ' ').trim();
  const elements = [];
  let n = 0;
  for (const el of document.querySelectorAll(sel)) {
    if (n >= 150) break;
    const r = el.getBoundingClientRect();
    if (r.width < 3 || r.height < 3) continue;
    if (r.bottom < 0 || r.top > vh || r.right < 0 || r.left > vw) continue;
    const st = getComputedStyle(el);
    if (st.visibility === 'hidden' || st.display === 'none' || parseFloat(st.opacity) === 0) continue;
    let label = '';
    for (const v of [el.getAttribute('aria-label'), el.innerText, el.value, el.placeholder, el.title, el.alt, el.name]) {
      const f = fold(v);
      if (f) { label = f; break; }
    }
    if (!label) {
      const img = el.querySelector('img[alt]');
      if (img) label = img.getAttribute('alt') || '';
    }
    const tag = el.tagName.toLowerCase();
    const kind = tag === 'input' ? 'input/' + (el.getAttribute('type') || 'text') : (el.getAttribute('role') || tag);
    n += 1;
    el.setAttribute('data-velk-id', String(n));
    elements.push({ id: n, kind, label: label.slice(0, 80) });
  }
  const body = document.body ? document.body.innerText : '';
  const text = body.replace(/[ \t]+/g, ' ').replace(/\n{3,}/g, '\n\n').slice(0, 8000);
  return { url: location.href, title: document.title, text, elements, scroll_y: Math.round(scrollY),
    scroll_h: document.documentElement.scrollHeight, viewport_h: vh };
})()
