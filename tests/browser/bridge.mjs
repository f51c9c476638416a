// A small bridge that lets the Python end-to-end tests drive Debian's Chromium through playwright-core.
// One JSON request per line on standard input, one JSON answer per line on standard output:
//   {"id": 1, "op": "open", "width": 1440, "height": 900}  ->  {"id": 1, "value": "p1"}
//   {"id": 2, "op": "eval", "page": "p1", "expr": "document.title"}  ->  {"id": 2, "value": "..."}
// A failed request answers {"id": n, "error": "..."}. The browser is started once, never downloaded.
import { chromium } from 'playwright-core';
import { createInterface } from 'node:readline';
import { mkdirSync } from 'node:fs';
import { dirname } from 'node:path';

const browser = await chromium.launch({
  executablePath: process.env.QRV_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--no-first-run', '--disable-dev-shm-usage'],
});

const pages = new Map();
let next = 1;

const ops = {
  // A page in a context of its own (fresh storage), with the given window and device.
  async open({ width, height, userAgent, isMobile, hasTouch, deviceScaleFactor }) {
    const context = await browser.newContext({
      viewport: { width, height },
      userAgent: userAgent || undefined,
      isMobile: Boolean(isMobile),
      hasTouch: Boolean(hasTouch),
      deviceScaleFactor: deviceScaleFactor || 1,
    });
    const page = await context.newPage();
    const id = `p${next++}`;
    const entry = { context, page, errors: [], popups: [] };
    page.on('pageerror', (e) => entry.errors.push(String(e)));
    // A failed load names its resource, so that tests can tell the page's own from a foreign tile's icon.
    page.on('console', (m) => {
      if (m.type() !== 'error') return;
      const where = m.location() && m.location().url;
      entry.errors.push(`console: ${m.text()}` + (where && m.text().startsWith('Failed to load resource') ? ` (${where})` : ''));
    });
    page.on('popup', (p) => entry.popups.push(p));
    pages.set(id, entry);
    return id;
  },
  async goto({ page, url }) {
    await get(page).page.goto(url, { waitUntil: 'load' });
  },
  async eval({ page, expr }) {
    return await get(page).page.evaluate(expr);
  },
  // Waits until the expression is truthy in the page; gives its value.
  async wait({ page, expr, timeout }) {
    const handle = await get(page).page.waitForFunction(expr, null, { timeout: timeout ?? 10000, polling: 50 });
    return await handle.jsonValue();
  },
  async click({ page, selector }) {
    await get(page).page.click(selector, { timeout: 10000 });
  },
  async press({ page, key }) {
    await get(page).page.keyboard.press(key);
  },
  async resize({ page, width, height }) {
    await get(page).page.setViewportSize({ width, height });
  },
  // Clicks and gives the address of the tab the click opened.
  async click_popup({ page, selector }) {
    const entry = get(page);
    const [popup] = await Promise.all([entry.page.waitForEvent('popup', { timeout: 10000 }),
      entry.page.click(selector, { timeout: 10000 })]);
    await popup.waitForLoadState('load').catch(() => {});
    const url = popup.url();
    await popup.close();
    return url;
  },
  async screenshot({ page, path }) {
    mkdirSync(dirname(path), { recursive: true });
    await get(page).page.screenshot({ path });
  },
  // Fake timers for the page, stopped from the start (call before goto): its timers run only
  // when run_clock moves the clock on.
  async install_paused_clock({ page }) {
    const now = Date.now();
    await get(page).page.clock.install({ time: now });
    await get(page).page.clock.pauseAt(now + 1000);
  },
  async run_clock({ page, ms }) {
    await get(page).page.clock.runFor(ms);
  },
  async errors({ page }) {
    return get(page).errors;
  },
  async close({ page }) {
    const entry = get(page);
    pages.delete(page);
    await entry.context.close();
  },
};

function get(id) {
  const entry = pages.get(id);
  if (!entry) throw new Error(`no page ${id}`);
  return entry;
}

function reply(message) {
  process.stdout.write(JSON.stringify(message) + '\n');
}

process.stdout.write(JSON.stringify({ ready: true, version: browser.version() }) + '\n');
const lines = createInterface({ input: process.stdin });
let chain = Promise.resolve();
lines.on('line', (line) => {
  chain = chain.then(async () => {
    let request;
    try {
      request = JSON.parse(line);
      const op = ops[request.op];
      if (!op) throw new Error(`unknown op ${request.op}`);
      const value = await op(request);
      reply({ id: request.id, value: value === undefined ? null : value });
    } catch (e) {
      reply({ id: request && request.id, error: String(e && e.stack ? e.stack : e) });
    }
  });
});
lines.on('close', async () => {
  await chain;
  await browser.close();
  process.exit(0);
});
