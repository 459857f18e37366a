(() => {
  const el = document.querySelector('[data-velk-id="__ID__"]');
  if (!el) return null;
  el.scrollIntoView({ block: 'center', inline: 'center', behavior: 'instant' });
  const r = el.getBoundingClientRect();
  const textOf = (e) => {
    for (const v of [e.getAttribute('aria-label'), e.innerText, e.value, e.placeholder, e.title]) {
      if (typeof v === 'string' && v.trim()) return v.replace(/\s+/g, ' ').trim().slice(0, 60);
    }
    return '';
  };
  const label = textOf(el);
  const W = innerWidth, H = innerHeight;
  const points = [[0.5, 0.5], [0.25, 0.5], [0.75, 0.5], [0.5, 0.25], [0.5, 0.75], [0.12, 0.5], [0.88, 0.5]];
  let inside = false, cover = null;
  for (const [fx, fy] of points) {
    const x = r.left + r.width * fx, y = r.top + r.height * fy;
    if (x < 0 || y < 0 || x >= W || y >= H) continue;
    inside = true;
    const hit = document.elementFromPoint(x, y);
    const covered = hit && hit !== el && !el.contains(hit) && !hit.contains(el);
    if (!covered) return { x, y, label, covered_by: null };
    if (!cover) cover = hit;
  }
  const cx = r.left + r.width / 2, cy = r.top + r.height / 2;
  if (!inside) return { x: cx, y: cy, label, covered_by: null };
  let layer = null;
  for (let n = cover; n && n !== document.body; n = n.parentElement) {
    const st = getComputedStyle(n);
    if (st.position === 'fixed' || st.position === 'sticky' || n.getAttribute('role') === 'dialog' ||
        n.getAttribute('aria-modal') === 'true' || n.tagName === 'DIALOG') { layer = n; break; }
  }
  layer = layer || cover;
  const lr = layer.getBoundingClientRect();
  const modal = layer.getAttribute('role') === 'dialog' || layer.getAttribute('aria-modal') === 'true' ||
    layer.tagName === 'DIALOG' || lr.width * lr.height > W * H * 0.4;
  const buttons = Array.from(layer.querySelectorAll('[data-velk-id]')).slice(0, 8)
    .map((b) => '[' + b.getAttribute('data-velk-id') + '] ' + (textOf(b) || b.tagName.toLowerCase()));
  return { x: cx, y: cy, label, covered_by: cover.tagName.toLowerCase() + ' "' + textOf(cover) + '"', modal, buttons };
})()
