(() => {
  for (const el of document.querySelectorAll('div,section,aside,dialog,form')) {
    if (el.offsetHeight < 40) continue;
    const st = getComputedStyle(el);
    if (!(st.position === 'fixed' || st.position === 'sticky' || el.getAttribute('role') === 'dialog')) continue;
    if (/cookie|consent|einwilligung|datenschutz/i.test((el.innerText || '').slice(0, 2000))) return true;
  }
  return false;
})()
