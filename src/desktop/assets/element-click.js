(() => {
  const el = document.querySelector('[data-velk-id="__ID__"]');
  if (!el) return false;
  el.focus();
  el.click();
  return true;
})()
