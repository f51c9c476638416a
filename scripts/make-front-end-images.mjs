// Draws the launcher page's images into front-end/ from the vector sources below, with Debian's
// Chromium (through playwright-core, as the browser tests use it). The images are committed; run this
// only to change them:
//   (cd tests/browser && npm ci) && node scripts/make-front-end-images.mjs
import { chromium } from '../tests/browser/node_modules/playwright-core/index.mjs';
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const out = join(dirname(fileURLToPath(import.meta.url)), '..', 'front-end');

// The mark: a "Q" whose tail ends in a node, on a sky-to-violet tile.
const mark = (id = 'q') => `
<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64">
  <defs>
    <linearGradient id="${id}-tile" x1="0" y1="0" x2="1" y2="1">
      <stop offset="0" stop-color="#38bdf8"/>
      <stop offset="0.5" stop-color="#6366f1"/>
      <stop offset="1" stop-color="#a855f7"/>
    </linearGradient>
    <radialGradient id="${id}-shine" cx="0.3" cy="0.2" r="0.9">
      <stop offset="0" stop-color="#fff" stop-opacity="0.35"/>
      <stop offset="0.6" stop-color="#fff" stop-opacity="0"/>
    </radialGradient>
  </defs>
  <rect x="2" y="2" width="60" height="60" rx="17" fill="url(#${id}-tile)"/>
  <rect x="2" y="2" width="60" height="60" rx="17" fill="url(#${id}-shine)"/>
  <circle cx="30" cy="30" r="13.5" fill="none" stroke="#fff" stroke-width="6.5"/>
  <path d="M37.5 37.5 L44.5 44.5" stroke="#fff" stroke-width="6.5" stroke-linecap="round"/>
  <circle cx="47" cy="47" r="5" fill="#fff"/>
</svg>`;

const wordmark = (size, color) => `
<div style="display:flex;align-items:center;gap:${size * 0.32}px;font-family:'DejaVu Sans',sans-serif;color:${color};white-space:nowrap">
  <div style="width:${size}px;height:${size}px">${mark('w')}</div>
  <div style="font-size:${size * 0.56}px;letter-spacing:${size * 0.004}px;line-height:1">
    <span style="font-weight:700">Quorvel</span><span style="font-weight:200;opacity:.8"> OS</span>
  </div>
</div>`;

const cloud = `
<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64">
  <path d="M19 50h27a12 12 0 0 0 1.6-23.9A16 16 0 0 0 16.9 30.2 10 10 0 0 0 19 50z"
        fill="none" stroke="#fff" stroke-width="4.5" stroke-linejoin="round"/>
  <path d="M26 40l5 5 9-10" fill="none" stroke="#7dd3fc" stroke-width="4.5" stroke-linecap="round" stroke-linejoin="round"/>
</svg>`;

// Night-sky background: soft light pools over deep navy, drawn small (it is blurred anyway).
const background = (variant) => `
<div style="position:absolute;inset:0;background:#070d1f;overflow:hidden">
  <div style="position:absolute;inset:0;background:
    radial-gradient(60% 70% at ${variant ? '80% 10%' : '12% 8%'}, rgba(56,189,248,.55), transparent 70%),
    radial-gradient(55% 60% at ${variant ? '10% 90%' : '88% 20%'}, rgba(168,85,247,.50), transparent 70%),
    radial-gradient(70% 60% at 50% 110%, rgba(79,70,229,.55), transparent 70%),
    linear-gradient(180deg, #0b1533 0%, #070d1f 100%)"></div>
</div>`;

async function render(page, html, width, height, file, transparent = true, justify = 'center') {
  await page.setViewportSize({ width, height });
  await page.setContent(`<!doctype html><html><body style="margin:0;width:${width}px;height:${height}px;
    display:flex;align-items:center;justify-content:${justify};background:transparent;position:relative">${html}</body></html>`);
  const png = await page.screenshot({ omitBackground: transparent, clip: { x: 0, y: 0, width, height } });
  if (file) {
    mkdirSync(dirname(join(out, file)), { recursive: true });
    writeFileSync(join(out, file), png);
  }
  return png;
}

const fill = (svg) => `<div style="width:100%;height:100%">${svg}</div>`;

// An icon file holding PNG images (understood by every current browser).
function ico(pngs) {
  const header = Buffer.alloc(6);
  header.writeUInt16LE(0, 0);
  header.writeUInt16LE(1, 2);
  header.writeUInt16LE(pngs.length, 4);
  const entries = [];
  let offset = 6 + 16 * pngs.length;
  for (const { size, png } of pngs) {
    const e = Buffer.alloc(16);
    e.writeUInt8(size >= 256 ? 0 : size, 0);
    e.writeUInt8(size >= 256 ? 0 : size, 1);
    e.writeUInt8(0, 2);
    e.writeUInt8(0, 3);
    e.writeUInt16LE(1, 4);
    e.writeUInt16LE(32, 6);
    e.writeUInt32LE(png.length, 8);
    e.writeUInt32LE(offset, 12);
    offset += png.length;
    entries.push(e);
  }
  return Buffer.concat([header, ...entries, ...pngs.map((p) => p.png)]);
}

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--no-first-run', '--force-color-profile=srgb'],
});
const page = await browser.newPage({ deviceScaleFactor: 1 });

writeFileSync(join(out, 'quorvel-logo.svg'), mark('q').trim() + '\n');
const icons = [];
for (const size of [16, 32, 48]) icons.push({ size, png: await render(page, fill(mark()), size, size, null) });
writeFileSync(join(out, 'favicon.ico'), ico(icons));
await render(page, fill(mark()), 192, 192, 'android-chrome-192x192.png');
await render(page, fill(mark()), 512, 512, 'android-chrome-512x512.png');
await render(page, fill(cloud), 128, 128, 'cloud-icon.png');
await render(page, wordmark(96, '#ffffff'), 560, 128, 'quorvel-os-logo.png');
// Starts with the mark at its left edge, so that a narrow screen can show the mark alone.
await render(page, wordmark(64, '#ffffff'), 320, 64, 'assets/logo-dark-8060cbbc.png', true, 'flex-start');
await render(page, background(false), 480, 300, 'assets/bg-7a158861.png', false);
await render(page, background(false), 480, 300, 'bg.png', false);
await render(page, background(true), 640, 400, 'launcher-background.png', false);

await browser.close();
console.log('images written to', out);
