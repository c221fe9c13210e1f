// Draws the console's images (www/*.png, favicon.ico) from the vector drawings below, with the
// test browser: node scripts/draw-www-images.js [PLAYWRIGHT_CORE_DIR]
const path = require('path');
const fs = require('fs');
const { chromium } = require(process.argv[2] ||
  '/usr/local/lib/varnholt-test-node/node_modules/playwright-core');

const www = path.join(__dirname, '..', 'www');

// The mark: three signal arcs rising from a dot, in a leaf-like tilt.
const mark = (color) => `
  <g fill="none" stroke="${color}" stroke-linecap="round">
    <path d="M9 27 A12 12 0 0 1 27 9" stroke-width="3.6"/>
    <path d="M14.5 27 A7.5 7.5 0 0 1 27 14.5" stroke-width="3.6"/>
  </g>
  <circle cx="24.5" cy="24.5" r="3.4" fill="${color}"/>`;

const drawings = {
  'logo-t1.png': { w: 168, h: 40, svg: `
    <svg xmlns="http://www.w3.org/2000/svg" width="168" height="40" viewBox="0 0 168 40">
      <g transform="translate(2,2)">${mark('#ffffff')}</g>
      <text x="42" y="28.5" font-family="DejaVu Sans, Arial, sans-serif" font-size="24"
            font-weight="bold" fill="#ffffff" letter-spacing="0.5">Zelkora</text>
    </svg>` },
  'favicon-32x32.png': { w: 32, h: 32, svg: `
    <svg xmlns="http://www.w3.org/2000/svg" width="32" height="32" viewBox="0 0 36 36">
      <defs><linearGradient id="g" x1="0" y1="0" x2="0" y2="1">
        <stop offset="0" stop-color="#4fa5c8"/><stop offset="1" stop-color="#3c82b3"/>
      </linearGradient></defs>
      <rect x="0" y="0" width="36" height="36" rx="8" fill="url(#g)"/>
      <g transform="translate(1,1)">${mark('#ffffff')}</g>
    </svg>` },
  'favicon-16x16.png': { w: 16, h: 16, svg: `
    <svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 36 36">
      <rect x="0" y="0" width="36" height="36" rx="7" fill="#3c82b3"/>
      <g transform="translate(1,1)" stroke-width="1.3">${mark('#ffffff')}</g>
    </svg>` },
  'refresh_blue.png': { w: 24, h: 24, svg: `
    <svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24">
      <path d="M19.5 12 A7.5 7.5 0 1 1 16.8 6.2" fill="none" stroke="#3c82b3" stroke-width="2.6"
            stroke-linecap="round"/>
      <path d="M13.2 3.2 L19.6 4.4 L18.0 10.6 Z" fill="#3c82b3"/>
    </svg>` },
};

// An ICO file that holds PNG images (Windows Vista and every browser read these).
function ico(pngs) {
  const head = Buffer.alloc(6 + 16 * pngs.length);
  head.writeUInt16LE(0, 0);
  head.writeUInt16LE(1, 2);
  head.writeUInt16LE(pngs.length, 4);
  let offset = head.length;
  pngs.forEach(({ size, data }, i) => {
    const e = 6 + 16 * i;
    head.writeUInt8(size, e);
    head.writeUInt8(size, e + 1);
    head.writeUInt16LE(1, e + 4);
    head.writeUInt16LE(32, e + 6);
    head.writeUInt32LE(data.length, e + 8);
    head.writeUInt32LE(offset, e + 12);
    offset += data.length;
  });
  return Buffer.concat([head, ...pngs.map((p) => p.data)]);
}

(async () => {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
  try {
    const page = await browser.newPage();
    for (const [name, d] of Object.entries(drawings)) {
      await page.setViewportSize({ width: d.w, height: d.h });
      await page.setContent(`<html><body style="margin:0;background:transparent">${d.svg}</body></html>`);
      await page.screenshot({ path: path.join(www, name), omitBackground: true,
                              clip: { x: 0, y: 0, width: d.w, height: d.h } });
    }
    fs.writeFileSync(path.join(www, 'favicon.ico'), ico([
      { size: 16, data: fs.readFileSync(path.join(www, 'favicon-16x16.png')) },
      { size: 32, data: fs.readFileSync(path.join(www, 'favicon-32x32.png')) }]));
  } finally {
    await browser.close();
  }
})().catch((e) => { console.error(e.message); process.exit(1); });
