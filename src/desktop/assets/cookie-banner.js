(() => {
  const TIERS = [
    /(^|\s)(alle |alles )?(ablehnen|verweigern)(\s|$)|nicht (zustimmen|einverstanden|akzeptieren)|^(reject|decline|deny|refuse|refuser|tout refuser|rechazar)|(reject|decline|deny|refuse) (all|optional|non-essential|additional)|(nur|only|solo)\b.{0,30}(notwendig|essenziell|essentiell|erforderlich|necessary|essential|required|necesari|esencial)|(necessary|essential|required) (cookies )?only|weiter ohne|ohne (einwilligung|zustimmung)|continue without/,
    /^(auswahl (speichern|bestätigen|übernehmen)|einstellungen (speichern|bestätigen)|speichern|save( (settings|preferences|choices|my choices|selection))?|confirm (my )?(choices|selection)|guardar( (configuración|preferencias|selección))?)$/,
    /^((cookie-?)?einstellungen|anpassen|optionen|mehr optionen|weitere optionen|individuelle einstellungen|verwalten|cookies verwalten|präferenzen|manage( options| preferences| cookies| settings| choices)?|customi[sz]e|cookie settings|settings|preferences|more options|options|configurar|personalizar|gestionar( cookies)?|más opciones)$/,
    /^((alle |alles )?(cookies )?(akzeptieren|erlauben|zulassen|annehmen)( und (weiter|schließen|fortfahren))?|(allen )?zustimmen( und (weiter|fortfahren|schließen))?|einverstanden|ich stimme zu|(accept|allow|agree)( all)?( cookies)?( and (continue|close))?|i agree|i accept|got it|ok|okay|verstanden|aceptar( todo| todas| cookies)?|entendido|de acuerdo)$/,
  ];
  const HINT = /cookie|consent|gdpr|dsgvo|privacy|datenschutz|cmp|usercentrics|onetrust|didomi|cookiebot|trustarc|truste|sp_message|sp-message|quantcast|qc-cmp|borlabs|klaro|cookiefirst|iubenda|osano|termly/i;
  const TEXT = /cookie|consent|einwilligung|tracking|personalisierte werbung/i;
  const SEL = 'button,[role=button],a,input[type=button],input[type=submit],div[tabindex],span[tabindex]';
  const str = (v) => (typeof v === 'string' ? v : '');
  const fold = (s) => str(s).replace(/\s+/g, ' ').trim().toLowerCase().replace(/[.!]+$/, '');
  const bodyText = document.body ? document.body.innerText : '';
  const pageIsConsent = HINT.test(location.hostname + location.pathname) ||
    (window.top !== window && TEXT.test(bodyText.slice(0, 3000)));
  const collect = (root) => {
    const out = Array.from(root.querySelectorAll(SEL));
    for (const el of root.querySelectorAll('*')) if (el.shadowRoot) out.push(...collect(el.shadowRoot));
    return out;
  };
  const parentOf = (el) => el.parentElement || (el.parentNode && el.parentNode.host) || null;
  const isModal = (el) => {
    const st = getComputedStyle(el);
    return st.position === 'fixed' || st.position === 'sticky' || el.getAttribute('role') === 'dialog' ||
      el.getAttribute('aria-modal') === 'true' || el.tagName === 'DIALOG';
  };
  const level = (el) => {
    if (pageIsConsent) return 2;
    let cur = el;
    for (let i = 0; i < 15 && cur && cur !== document.body && cur !== document.documentElement; i++, cur = parentOf(cur)) {
      const words = [cur.id || '', str(cur.className), cur.getAttribute('aria-label') || '',
        cur.getAttribute('data-testid') || ''].join(' ');
      if (HINT.test(words) || (cur.shadowRoot && HINT.test(cur.tagName))) return 2;
      if (isModal(cur) && TEXT.test(str(cur.innerText).slice(0, 4000))) return 1;
    }
    return 0;
  };
  const labelOf = (el) => {
    for (const v of [el.innerText, el.value, el.getAttribute('aria-label'), el.title]) {
      const f = fold(v);
      if (f) return f;
    }
    return '';
  };
  const choice = [null, null, null, null];
  for (const el of collect(document)) {
    if (el.hasAttribute('data-velk-consent')) continue;
    const r = el.getBoundingClientRect();
    if (r.width < 3 || r.height < 3) continue;
    const st = getComputedStyle(el);
    if (st.visibility === 'hidden' || st.display === 'none' || parseFloat(st.opacity) === 0) continue;
    const label = labelOf(el);
    if (!label || label.length > 60) continue;
    const tier = TIERS.findIndex((t) => t.test(label));
    if (tier < 0 || choice[tier]) continue;
    const where = level(el);
    if (where === 0 || (tier === 1 && where !== 2)) continue;
    choice[tier] = el;
  }
  const el = choice.find(Boolean);
  if (!el) return null;
  el.setAttribute('data-velk-consent', '1');
  el.click();
  const shown = [el.innerText, el.value, el.getAttribute('aria-label')].map(str).find((v) => v.trim()) || labelOf(el);
  return shown.replace(/\s+/g, ' ').trim().slice(0, 60);
})()
