// Quorvel OS launcher: the device's name, whether it is connected, and one tile per app.
//
// The agent serves two endpoints on this page's origin: /apps ({"apps": {"deviceName", "list"}}),
// polled every 3 s, and /state ({"state": "online" | "offline"}), polled every 30 s. Apps are shown
// in reverse list order, invisible ones left out, in pages of 24 (desktop), 20 (tablet) or 16
// (phone) tiles. "newtab=1;URL" opens URL in a new tab; any other app opens full screen over the
// launcher and joins the recent apps.

const APPS_EVERY_MS = 3000;
const STATE_EVERY_MS = 30000;
const PAGE_SIZE = { desktop: 24, tablet: 20, phone: 16 };
const NEW_TAB_PREFIX = 'newtab=1;';
const NO_VALUE = 'none';
const RECENT_KEY = 'qrv.launcher.recent';
const CACHE_KEY = 'qrv.launcher.apps';
const RECENT_MAX = 8;
const TABLET_UA = /iPad|Tablet|PlayBook|Silk|Kindle|KF[A-Z]{2,}|Nexus (7|9|10)|SM-[TPX]\d|Android(?!.*Mobi)/i;
const PHONE_UA = /iPhone|iPod|Android.*Mobi|Windows Phone|BlackBerry|Opera Mini|IEMobile|Mobi/i;

// ---- small helpers ----

function h(tag, props = {}, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') el.className = value;
    else if (key === 'text') el.textContent = value;
    else if (key === 'style') el.style.cssText = value;
    else if (key.startsWith('on')) el.addEventListener(key.slice(2), value);
    else el.setAttribute(key, value === true ? '' : value);
  }
  for (const child of children.flat()) if (child) el.append(child);
  return el;
}

function svg(markup) {
  const t = document.createElement('template');
  t.innerHTML = markup.trim();
  return t.content.firstChild;
}

const ICONS = {
  prev: '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2.2" stroke-linecap="round" stroke-linejoin="round"><path d="M15 18l-6-6 6-6"/></svg>',
  next: '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2.2" stroke-linecap="round" stroke-linejoin="round"><path d="M9 18l6-6-6-6"/></svg>',
  back: '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2.2" stroke-linecap="round" stroke-linejoin="round"><path d="M15 18l-6-6 6-6"/></svg>',
  cloud:
    '<svg viewBox="0 0 64 64" fill="none" stroke="#c7d2fe" stroke-width="3.5" stroke-linejoin="round" stroke-linecap="round"><path d="M19 50h27a12 12 0 0 0 1.6-23.9A16 16 0 0 0 16.9 30.2 10 10 0 0 0 19 50z"/><path d="M32 31v11M26.5 36.5h11"/></svg>',
};

function storageGet(key) {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

function storageSet(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    /* private mode or full: the launcher works without it */
  }
}

// ---- screen classes ----

export function screenClass(width, userAgent, touchMac) {
  if (TABLET_UA.test(userAgent) || touchMac || (width >= 600 && width <= 1024)) return 'tablet';
  if (width < 600 || PHONE_UA.test(userAgent)) return 'phone';
  return 'desktop';
}

function currentScreen() {
  const touchMac = navigator.platform === 'MacIntel' && navigator.maxTouchPoints > 1;  // iPadOS
  return screenClass(window.innerWidth, navigator.userAgent, touchMac);
}

// ---- apps ----

function isApp(a) {
  return a && typeof a.name === 'string' && typeof a.appUrl === 'string' && typeof a.appIcon === 'string';
}

// The tiles to show: reverse list order, visible ones only.
export function visibleApps(list) {
  if (!Array.isArray(list)) return [];
  return list.filter(isApp).reverse().filter((a) => a.isVisible === true);
}

function appKey(a) {
  return `${a.name}\u0000${a.appUrl}\u0000${a.appIcon}`;
}

function hueOf(text) {
  let hash = 0;
  for (const ch of text) hash = (hash * 31 + ch.codePointAt(0)) >>> 0;
  return hash % 360;
}

function monogram(name) {
  const words = name.trim().split(/[\s_\-.]+/).filter(Boolean);
  const letters = words.length > 1 ? [words[0], words[1]].map((w) => Array.from(w)[0]) : Array.from(words[0] || '?').slice(0, 1);
  return letters.join('').toUpperCase();
}

function defaultIcon(name) {
  return h('div', { class: 'tile-icon tile-icon--default', style: `--hue:${hueOf(name)}` },
    h('span', { class: 'monogram', text: monogram(name), 'aria-hidden': 'true' }));
}

function appIcon(app) {
  if (app.appIcon === NO_VALUE || app.appIcon === '') return defaultIcon(app.name);
  const box = h('div', { class: 'tile-icon' });
  const img = h('img', { src: app.appIcon, alt: '', draggable: 'false', decoding: 'async' });
  img.addEventListener('error', () => box.replaceWith(defaultIcon(app.name)), { once: true });
  box.append(img);
  return box;
}

function tile(app, onSelect, index) {
  const el = h('button', {
    class: 'tile',
    type: 'button',
    title: app.name,
    'aria-label': app.name,
    style: `--i:${index}`,
    onclick: () => onSelect(app),
  }, appIcon(app), h('span', { class: 'tile-name', text: app.name }));
  // Once shown, a tile keeps still when it is moved to another page or position.
  el.addEventListener('animationend', () => el.classList.add('tile--shown'), { once: true });
  return el;
}

function placeholder() {
  return h('div', { class: 'tile tile-placeholder', 'aria-hidden': 'true' });
}

// Where an app's address leads, or null for one that must not be opened from here.
function safeUrl(url) {
  if (/^\s*(javascript|vbscript):/i.test(url)) return null;
  return url;
}

// ---- recent apps ----

function loadRecent() {
  try {
    const list = JSON.parse(storageGet(RECENT_KEY) || '[]');
    return Array.isArray(list) ? list.filter(isApp) : [];
  } catch {
    return [];
  }
}

function remember(app) {
  const rest = loadRecent().filter((r) => !(r.appUrl === app.appUrl && r.name === app.name));
  const entry = { name: app.name, appUrl: app.appUrl, appIcon: app.appIcon };
  storageSet(RECENT_KEY, JSON.stringify([entry, ...rest].slice(0, RECENT_MAX)));
}

// ---- the launcher ----

function launcher(root) {
  let screen = currentScreen();
  let apps = [];
  let appsKey = null;
  let loaded = false;
  let lastAppsText = null;
  let page = 0;
  let pageCount = 0;
  let appFailures = 0;
  let viewerApp = null;
  const tiles = new Map();

  const deviceName = h('h1', { class: 'device-name' });
  const clock = h('span', { class: 'clock', 'aria-hidden': 'true' });
  const statusText = h('span', { class: 'status-text', text: 'Connecting' });
  const status = h('div', { class: 'status', 'data-state': 'unknown', role: 'status', 'aria-live': 'polite' },
    h('span', { class: 'status-dot' }), statusText);
  const pages = h('div', { class: 'pages', 'aria-label': 'Apps' });
  const prev = h('button', { class: 'arrow arrow-prev', type: 'button', 'aria-label': 'Previous page', disabled: true,
    onclick: () => goTo(page - 1) }, svg(ICONS.prev));
  const next = h('button', { class: 'arrow arrow-next', type: 'button', 'aria-label': 'Next page', disabled: true,
    onclick: () => goTo(page + 1) }, svg(ICONS.next));
  const emptyName = h('strong');
  const empty = h('div', { class: 'empty', hidden: true },
    h('div', { class: 'empty-card' }, svg(ICONS.cloud), h('h2', { text: 'No apps yet' }),
      h('p', {}, 'Apps deployed to ', emptyName, ' appear here as soon as they are running.')));
  const notice = h('div', { class: 'notice', role: 'alert', 'aria-hidden': 'true',
    text: 'The device is not answering. Retrying…' });
  const dots = h('div', { class: 'dots', role: 'tablist', 'aria-label': 'Pages' });
  const dock = h('nav', { class: 'dock', 'aria-label': 'Recent apps', hidden: true });

  const view = h('div', { class: 'launcher', 'data-screen': screen, 'data-pages': '0' },
    h('header', { class: 'topbar' },
      h('img', { class: 'brand', src: '/assets/logo-dark-8060cbbc.png', alt: 'Quorvel OS', draggable: 'false' }),
      h('span', { class: 'brand-divider', 'aria-hidden': 'true' }), deviceName, clock, status),
    h('main', { class: 'stage' }, notice, prev, pages, next, empty),
    h('footer', { class: 'footer' }, dots, dock));

  const viewerTitle = h('div', { class: 'viewer-title' });
  const viewerRecent = h('div', { class: 'viewer-recent', 'aria-label': 'Recent apps' });
  const viewerBody = h('div', { class: 'viewer-body', style: 'min-height:0;display:grid' });
  const back = h('button', { class: 'back', type: 'button', onclick: leaveViewer }, svg(ICONS.back), h('span', { text: 'Apps' }));
  const viewer = h('section', { class: 'viewer', hidden: true, 'aria-label': 'App' },
    h('div', { class: 'viewer-bar' }, back, viewerTitle, viewerRecent), viewerBody);

  root.replaceChildren(view, viewer);

  // ---- pages ----

  function tileFor(app, index) {
    const key = appKey(app);
    let el = tiles.get(key);
    if (!el) {
      el = tile(app, select, index);
      tiles.set(key, el);
    }
    return el;
  }

  function renderPages() {
    const size = PAGE_SIZE[screen];
    pageCount = Math.ceil(apps.length / size);
    const used = new Set();
    const built = [];
    for (let p = 0; p < pageCount; p++) {
      const slice = apps.slice(p * size, (p + 1) * size);
      const cells = slice.map((app, i) => {
        used.add(appKey(app));
        return tileFor(app, i);
      });
      while (cells.length < size) cells.push(placeholder());
      built.push(h('div', { class: 'page', role: 'group', 'aria-label': `Page ${p + 1} of ${pageCount}` }, cells));
    }
    for (const key of tiles.keys()) if (!used.has(key)) tiles.delete(key);
    pages.replaceChildren(...built);
    view.dataset.screen = screen;
    view.dataset.pages = String(pageCount);
    empty.hidden = !(loaded && pageCount === 0);
    dots.replaceChildren(...Array.from({ length: pageCount }, (_, p) =>
      h('button', { class: 'dot', type: 'button', role: 'tab', 'aria-label': `Page ${p + 1}`, onclick: () => goTo(p) })));
    page = Math.max(0, Math.min(page, pageCount - 1));
    settle(page, false);
  }

  function settle(p, smooth) {
    page = p;
    pages.scrollTo({ left: p * pages.clientWidth, behavior: smooth ? 'smooth' : 'instant' });
    markPage();
  }

  function markPage() {
    dots.querySelectorAll('.dot').forEach((d, i) => d.setAttribute('aria-current', String(i === page)));
    prev.disabled = page <= 0;
    next.disabled = page >= pageCount - 1;
  }

  function goTo(p) {
    if (p < 0 || p >= pageCount) return;
    settle(p, true);
  }

  let scrollFrame = 0;
  pages.addEventListener('scroll', () => {
    cancelAnimationFrame(scrollFrame);
    scrollFrame = requestAnimationFrame(() => {
      const p = Math.round(pages.scrollLeft / Math.max(1, pages.clientWidth));
      if (p !== page && p >= 0 && p < pageCount) {
        page = p;
        markPage();
      }
    });
  });

  let wheelLocked = false;
  pages.addEventListener('wheel', (e) => {
    if (Math.abs(e.deltaY) <= Math.abs(e.deltaX) || pageCount < 2) return;
    e.preventDefault();
    if (wheelLocked) return;
    wheelLocked = true;
    setTimeout(() => (wheelLocked = false), 450);
    goTo(page + (e.deltaY > 0 ? 1 : -1));
  }, { passive: false });

  window.addEventListener('keydown', (e) => {
    if (viewerApp) {
      if (e.key === 'Escape') leaveViewer();
      return;
    }
    if (e.key === 'ArrowRight' || e.key === 'PageDown') goTo(page + 1);
    else if (e.key === 'ArrowLeft' || e.key === 'PageUp') goTo(page - 1);
  });

  let resizeFrame = 0;
  window.addEventListener('resize', () => {
    cancelAnimationFrame(resizeFrame);
    resizeFrame = requestAnimationFrame(() => {
      const now = currentScreen();
      if (now !== screen) {
        const first = page * PAGE_SIZE[screen];
        screen = now;
        page = Math.floor(first / PAGE_SIZE[screen]);
        renderPages();
      } else {
        settle(page, false);
      }
    });
  });

  // ---- data ----

  function showApps(data) {
    const inner = data && typeof data === 'object' ? data.apps : null;
    if (!inner || typeof inner !== 'object') return;
    if (typeof inner.deviceName === 'string') {
      deviceName.textContent = inner.deviceName;
      emptyName.textContent = inner.deviceName;
      document.title = inner.deviceName;
    }
    const shown = visibleApps(inner.list);
    const key = shown.map(appKey).join('\u0001');
    loaded = true;
    if (key !== appsKey) {
      appsKey = key;
      apps = shown;
      renderPages();
      renderRecent();
    } else {
      empty.hidden = pageCount !== 0;
    }
  }

  let appsBusy = false;
  async function pollApps() {
    if (appsBusy) return;
    appsBusy = true;
    try {
      const res = await fetch('/apps', { cache: 'no-store' });
      if (!res.ok) throw new Error(`status ${res.status}`);
      const text = await res.text();
      if (text !== lastAppsText) {
        showApps(JSON.parse(text));
        lastAppsText = text;
        storageSet(CACHE_KEY, text);
      }
      appFailures = 0;
    } catch {
      appFailures += 1;
    } finally {
      appsBusy = false;
      const failing = appFailures >= 2;
      notice.dataset.shown = String(failing);
      notice.setAttribute('aria-hidden', String(!failing));
    }
  }

  function showState(state) {
    status.dataset.state = state;
    statusText.textContent = state === 'online' ? 'Online' : 'Offline';
  }

  let stateBusy = false;
  async function pollState() {
    if (stateBusy) return;
    stateBusy = true;
    try {
      const res = await fetch('/state', { cache: 'no-store' });
      if (!res.ok) throw new Error(`status ${res.status}`);
      const data = await res.json();
      showState(data && data.state === 'online' ? 'online' : 'offline');
    } catch {
      showState('offline');
    } finally {
      stateBusy = false;
    }
  }

  // ---- opening apps ----

  function select(app) {
    if (app.appUrl.startsWith(NEW_TAB_PREFIX)) {
      const url = safeUrl(app.appUrl.slice(NEW_TAB_PREFIX.length));
      if (url) window.open(url, '_blank', 'noopener');
      return;
    }
    openViewer(app);
  }

  function openViewer(app) {
    if (app.appUrl !== NO_VALUE) remember(app);
    viewerApp = app;
    viewerTitle.replaceChildren(appIcon(app), h('span', { text: app.name }));
    const url = app.appUrl === NO_VALUE ? null : safeUrl(app.appUrl);
    viewerBody.replaceChildren(url
      ? h('iframe', { class: 'viewer-frame', src: url, title: app.name,
          allow: 'fullscreen; autoplay; clipboard-read; clipboard-write; camera; microphone; geolocation' })
      : h('div', { class: 'viewer-empty', text: `${app.name} has no screen to show.` }));
    renderRecent();
    if (viewer.hidden) {
      viewer.hidden = false;
      if (!(history.state && history.state.qrvViewer)) history.pushState({ qrvViewer: true }, '');
    }
    back.focus({ preventScroll: true });
  }

  function closeViewer() {
    if (viewer.hidden) return;
    viewer.hidden = true;
    viewerBody.replaceChildren();  // unloads the app
    viewerApp = null;
    renderRecent();
  }

  function leaveViewer() {
    if (history.state && history.state.qrvViewer) history.back();
    else closeViewer();
  }

  window.addEventListener('popstate', () => {
    if (!(history.state && history.state.qrvViewer)) closeViewer();
  });

  // Recent apps that are still on the device, most recent first.
  function recentApps() {
    const present = new Map(apps.map((a) => [`${a.name}\u0000${a.appUrl}`, a]));
    return loadRecent().map((r) => present.get(`${r.name}\u0000${r.appUrl}`)).filter(Boolean);
  }

  function renderRecent() {
    const recent = recentApps();
    dock.replaceChildren(...(recent.length ? [h('span', { class: 'dock-label', text: 'Recent' })] : []),
      ...recent.map((a, i) => tile(a, select, i)));
    dock.hidden = recent.length === 0;
    viewerRecent.replaceChildren(...recent.map((a, i) => {
      const t = tile(a, openViewer, i);
      if (viewerApp && a.name === viewerApp.name && a.appUrl === viewerApp.appUrl) t.setAttribute('aria-current', 'true');
      return t;
    }));
  }

  // ---- clock ----

  function tick() {
    clock.textContent = new Date().toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
  }

  // ---- start ----

  tick();
  setInterval(tick, 1000);
  const cached = storageGet(CACHE_KEY);
  if (cached) {
    try {
      showApps(JSON.parse(cached));
      loaded = false;  // an empty cache says nothing about the device yet
      empty.hidden = true;
    } catch {
      /* ignore a damaged cache */
    }
  }
  pollApps();
  pollState();
  setInterval(pollApps, APPS_EVERY_MS);
  setInterval(pollState, STATE_EVERY_MS);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') {
      pollApps();
      pollState();
    }
  });
}

launcher(document.getElementById('root'));
