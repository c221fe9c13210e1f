// An administrator with a browser on a LAN client, desktop and phone: the login page, the console
// and what it saves, as the gateway stores it. Every check waits for what it then asserts.
// Run in the client namespace (the sandbox's files are this process's files too);
// PLAYWRIGHT_CORE names the playwright-core package folder, SHOTS_DIR takes the screenshots.
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');
const { chromium } = require(process.env.PLAYWRIGHT_CORE || 'playwright-core');

const shots = process.env.SHOTS_DIR;
const version = process.env.EXPECTED_VERSION;
const mac = process.env.EXPECTED_MAC;
const password = process.env.ADMIN_PASSWORD;  // the one the gateway made at its first start
const passwdInput = process.env.PASSWD_INPUT;  // what the passwd stand-in was given
const passwdStatus = process.env.PASSWD_STATUS;  // the status it answers with
const restarts = process.env.DAEMON_RESTARTS;  // one line per daemon exit: its status
const certificate = process.env.CERTIFICATE;  // a key and certificate the gateway may take
const consoleUrl = 'http://10.200.1.1/admin.htm';
const loginUrl = 'http://10.200.1.1/login.htm';
const desktop = { width: 1100, height: 760 };
const phone = { width: 390, height: 844 };
const tabs = ['STATUS', 'SETUP', 'SSID', 'WHITELIST', 'SYSTEM'];

function check(what, ok, detail) {
  if (!ok) throw new Error(`${what}: ${detail}`);
  console.log(`browser: ${what}`);
}

// Polls `read` until `ok` holds of its value (at most `ms`), then checks it.
async function eventually(what, read, ok, ms = 15000) {
  const until = Date.now() + ms;
  let value = await read();
  while (!ok(value) && Date.now() < until) {
    await new Promise((r) => setTimeout(r, 100));
    value = await read();
  }
  check(what, ok(value), JSON.stringify(value));
  return value;
}

const uci = (key) => {
  try { return execFileSync('uci', ['-q', 'get', key], { encoding: 'utf8' }).replace(/\n$/, ''); }
  catch (e) { return `(missing ${key})`; }
};
// A value of the configuration file as its reader takes it: "key = value ;", the value maybe
// quoted.
function iniValue(key) {
  const line = fs.readFileSync('/etc/varnholtconfig.ini', 'utf8').split('\n').find((l) => l.startsWith(key + ' = '));
  if (!line) return `(missing ${key})`;
  const v = line.slice(key.length + 3).replace(/ ;$/, '');
  return /^(["']).*\1$/.test(v) ? v.slice(1, -1) : v;
}
const readText = (file) => { try { return fs.readFileSync(file, 'utf8'); } catch (e) { return ''; } };

async function shot(page, name) {
  await page.screenshot({ path: path.join(shots, name), fullPage: true });
}

// Every form control has a label (a label element, aria-label or aria-labelledby).
async function unlabelled(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll('input, select, textarea'))
    .filter((e) => e.type !== 'hidden' && !e.closest('.hidden') && !(e.labels && e.labels.length) &&
                   !e.getAttribute('aria-label') && !e.getAttribute('aria-labelledby'))
    .map((e) => e.id || e.name || e.outerHTML.slice(0, 60)));
}

// Visible texts whose colour against the background behind them is below 4.5:1 (3:1 for large
// text); a gradient counts with each of its colours.
async function lowContrast(page) {
  return page.evaluate(() => {
    const parse = (c) => { const m = c.match(/rgba?\(([^)]+)\)/); if (!m) return null;
      const v = m[1].split(',').map(Number); return { r: v[0], g: v[1], b: v[2], a: v.length > 3 ? v[3] : 1 }; };
    const over = (top, under) => ({ r: top.r * top.a + under.r * (1 - top.a), g: top.g * top.a + under.g * (1 - top.a),
                                     b: top.b * top.a + under.b * (1 - top.a), a: 1 });
    const lum = (c) => { const f = (x) => { x /= 255; return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4; };
      return 0.2126 * f(c.r) + 0.7152 * f(c.g) + 0.0722 * f(c.b); };
    const ratio = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
    // The backgrounds behind `el`: its own and its ancestors' layers down to an opaque one.
    const backgrounds = (el) => {
      const layers = [];
      for (let e = el; e; e = e.parentElement) {
        const s = getComputedStyle(e);
        const stops = (s.backgroundImage.match(/rgba?\([^)]+\)/g) || []).map(parse);
        if (stops.length) { layers.push(stops); break; }
        const c = parse(s.backgroundColor);
        if (c && c.a > 0) { layers.push([c]); if (c.a === 1) break; }
      }
      let result = [{ r: 255, g: 255, b: 255, a: 1 }];
      for (let i = layers.length - 1; i >= 0; i--)
        result = [].concat(...layers[i].map((c) => result.map((u) => over(c, u))));
      return result;
    };
    const bad = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement;
      if (!n.textContent.trim() || !el || !el.getClientRects().length) continue;
      const s = getComputedStyle(el);
      if (s.visibility !== 'visible' || Number(s.opacity) === 0) continue;
      const size = parseFloat(s.fontSize);
      const large = size >= 24 || (size >= 18.66 && Number(s.fontWeight) >= 700);
      const fg = parse(s.color);
      for (const bg of backgrounds(el)) {
        const r = ratio(over(fg, bg), bg);
        if (r < (large ? 3 : 4.5)) { bad.push(`"${n.textContent.trim().slice(0, 30)}" ${r.toFixed(2)}:1`); break; }
      }
    }
    return bad;
  });
}

async function accessible(page, where) {
  check(`${where}: every control has a label`, (await unlabelled(page)).length === 0, await unlabelled(page));
  const low = await lowContrast(page);
  check(`${where}: text contrast at least 4.5:1`, low.length === 0, low.join('; '));
}

async function login(page, password) {
  await page.fill('#username', 'admin');
  await page.fill('#password', password);
  await Promise.all([page.waitForURL((u) => u.pathname === '/admin.htm' || u.pathname === '/login.htm',
                                     { timeout: 20000 }),
                     page.click('button[type=submit]')]);
  return page.url() === consoleUrl;
}

// The console after login: the status pane filled, and the settings the checks below read.
async function consoleLoaded(page) {
  await eventually('the status pane shows the version', () => page.textContent('#zelk_ver'), (v) => v === version);
  await eventually('the status pane shows the gateway', () => page.textContent('#mac_addr'), (v) => v === mac);
  await eventually('the hotspot button shows the running hotspot', () => page.textContent('#btngreen'),
                   (v) => v === 'Stop');
  await eventually('uptime', async () => (await page.textContent('#uptime')).trim(),
                   (v) => /^(\d+d )?\d\dh \d\dm \d\ds$/.test(v));
  await eventually('users', async () => (await page.textContent('#users_stat')).trim(), (v) => v === '0');
  await eventually('radius state', async () => (await page.textContent('#radius_stat')).trim(),
                   (v) => ['Online', 'Offline'].includes(v));
  await eventually('the settings are loaded', () => page.evaluate(() =>
    ['wifi_ssid', 'radius_1', 'redir_url', 'controller_addr'].map((id) => document.getElementById(id).value)),
    (v) => v.every((x) => x !== ''));
}

// The dialogs a page shows, accepted as they come.
function dialogsOf(page) {
  const seen = [];
  page.on('dialog', async (d) => { seen.push(d.message()); await d.accept(); });
  return seen;
}

async function showAdvanced(page) {
  for (let i = 0; i < 7; i++) await page.click('#header', { position: { x: 150, y: 20 } });
}

async function tab(page, name) {
  await page.click(`.tab:has-text("${name}")`);
  await eventually(`${name} pane shown`, () => page.isVisible(`#PageTab${tabs.indexOf(name) + 1}`), (v) => v);
}

// Saves one pane and waits for the success message it then shows.
async function saveAndSee(page, dialogs, button, message, ms = 15000) {
  const before = dialogs.filter((m) => m === message).length;
  await page.click(button);
  // The message lines come along, for the reason when the success does not come.
  await eventually(`"${message}" after ${button}`, async () => ({ dialogs: dialogs.slice(-3), lines: await page.evaluate(() =>
    Array.from(document.querySelectorAll('.message, .refusal')).map((e) => e.textContent).filter((t) => t)) }),
    (v) => dialogs.filter((m) => m === message).length > before, ms);
}

// Values as operators type them. Each row goes through every setter that takes text; the
// configuration file takes no value with both quote kinds, the Wi-Fi key 8 to 63 characters, and
// the gateway limits each value as the page sends it, encoded (the PPPoE fields below 50).
const valueTable = [
  'Tea+Cake&42',
  'Tom & Jerry #1',
  "p&ss'word",
  '50% "off"; a=b?',
  'Grüße Åsa ñ ü',
];

// A redirect URL that carries the value (with an "&" of its own where it fits): the gateway takes
// at most 99 characters of it as the page sends it, encoded.
function redirectOf(value, row) {
  const withQuery = `http://r.example/?a=${row}&b=${encodeURIComponent(value)}`;
  return encodeURIComponent(withQuery).length < 100 ? withQuery : `http://r.example/${encodeURIComponent(value)}`;
}

async function fillValues(page, value, row) {
  await tab(page, 'SETUP');
  await page.fill('#secret', `${value} secret`);
  await page.fill('#redir_url', redirectOf(value, row));
  await page.selectOption('#protocol', 'pppoe');
  await page.fill('#pppoe_user', `${value} u`);
  await page.fill('#pppoe_password', `${value} p`);
  await tab(page, 'SSID');
  await page.fill('#wifi_ssid', value);
  await page.check('#enabled_wifi2', { force: true });
  await page.fill('#wifi_ssid2', `${value} 2`);
  await page.check('#enabled_wifi2_pass', { force: true });
  await page.fill('#wifi_pass2', `${value} key`);
  await tab(page, 'WHITELIST');
  await page.fill('#whitelist', `news.example\n${value}`);
  await page.fill('#dev_whitelist', `${value} device`);
}

async function saveValues(page, dialogs) {
  await tab(page, 'SETUP');
  await saveAndSee(page, dialogs, '#save_settings', 'Please restart Router to take effect');
  await tab(page, 'SSID');
  await saveAndSee(page, dialogs, '#save_ssid', 'Please wait one minute, then restart Router to take effect', 60000);
  await tab(page, 'WHITELIST');
  await saveAndSee(page, dialogs, '#save_whitelist', 'Please wait one minute, then restart Router to take effect');
  await saveAndSee(page, dialogs, '#save_dev_whitelist', 'Please wait one minute, then restart Router to take effect');
}

async function valuesStored(page, value, row) {
  const stored = {
    'the SSID in uci': [uci('wireless.default_radio0.ssid'), value],
    'the guest SSID in uci': [uci('wireless.guest0.ssid'), `${value} 2`],
    'the guest key in uci': [uci('wireless.guest0.key'), `${value} key`],
    'the PPPoE user in uci': [uci('network.wan.username'), `${value} u`],
    'the PPPoE password in uci': [uci('network.wan.password'), `${value} p`],
    'the RADIUS secret in the file': [iniValue('rad_secret'), `${value} secret`],
    'the redirect URL in the file': [iniValue('hotspot_srv_addr'),
                                     redirectOf(value, row)],
    'the walled garden in its file': [readText('/etc/whitelist.txt').split('\n').slice(-2).join('\n'),
                                      `news.example\n${value}`],
    'the device list in its file': [readText('/etc/devwhitelist.txt'), `${value} device`],
  };
  for (const [what, [got, typed]] of Object.entries(stored))
    check(`${JSON.stringify(value)}: ${what}`, got === typed, `${JSON.stringify(got)} for ${JSON.stringify(typed)}`);
  await page.reload();
  await consoleLoaded(page);
  await showAdvanced(page);
  const shown = await page.evaluate(() => ['wifi_ssid', 'wifi_ssid2', 'redir_url', 'pppoe_user', 'whitelist', 'dev_whitelist']
    .map((id) => document.getElementById(id).value));
  const typed = [value, `${value} 2`, redirectOf(value, row),
                 `${value} u`, `news.example\n${value}`, `${value} device`];
  check(`${JSON.stringify(value)}: read back after a reload as typed`, JSON.stringify(shown) === JSON.stringify(typed),
        `${JSON.stringify(shown)} for ${JSON.stringify(typed)}`);
}

async function screenshotsOfPanes(page, size) {
  for (const name of tabs) {
    await tab(page, name);
    await shot(page, `console-${size}-${name.toLowerCase()}.png`);
    await accessible(page, `${size} ${name}`);
  }
}

// The caption of every visible switch stays on the switch's line, right of it.
async function captionsAwayFromSwitches(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll('.switch + label')).filter((caption) => {
    const sw = caption.previousElementSibling.getBoundingClientRect();
    const c = caption.getBoundingClientRect();
    if (!c.width || !sw.width) return false;
    return !(c.top < sw.bottom && c.bottom > sw.top && c.left >= sw.right - 1);
  }).map((c) => c.textContent.trim()));
}

async function screenshotsOfPanes(page, size) {
  for (const name of tabs) {
    await tab(page, name);
    await shot(page, `console-${size}-${name.toLowerCase()}.png`);
    await accessible(page, `${size} ${name}`);
    const away = await captionsAwayFromSwitches(page);
    check(`${size} ${name}: every switch caption beside its switch`, away.length === 0, away.join('; '));
  }
}

const restartText = 'Please restart Router to take effect';
const waitText = 'Please wait one minute, then restart Router to take effect';

// The save chain of the SETUP pane's DNS "Save", then the page reloaded.
async function saveChain(page, dialogs) {
  await tab(page, 'SETUP');
  await saveAndSee(page, dialogs, '#save_dns', waitText, 60000);
  await page.reload();
  await consoleLoaded(page);
  await showAdvanced(page);
  await tab(page, 'SETUP');
}

(async () => {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
  try {
    const context = await browser.newContext({ viewport: desktop });
    const page = await context.newPage();
    const failures = [];
    page.on('pageerror', (e) => failures.push(e.message));
    const dialogs = dialogsOf(page);

    // The login page: labelled, readable, and a wrong password says so.
    await page.goto('http://10.200.1.1/', { timeout: 15000 });
    check('the console address leads to the login page', page.url() === loginUrl, page.url());
    check('login page title', (await page.title()) === 'Login', await page.title());
    await accessible(page, 'login page');
    await shot(page, 'login-desktop.png');
    check('a wrong password shows the login page again', !(await login(page, 'not the password')), page.url());
    await eventually('a wrong password says so', () => page.textContent('#login_error'),
                     (t) => /wrong/i.test(t || ''));
    await shot(page, 'login-desktop-wrong.png');

    const loginStart = Date.now();
    check('logged in', await login(page, password), page.url());
    const consoleShown = Date.now();
    await consoleLoaded(page);
    console.log(`login to console page: ${consoleShown - loginStart} ms, ` +
                `console page to status filled: ${Date.now() - consoleShown} ms`);

    // By keyboard: the tabs are reached and moved between with the arrow keys.
    await page.focus('.tab.active');
    for (const name of tabs.slice(1)) {
      await page.keyboard.press('ArrowRight');
      await eventually(`the arrow key reaches ${name}`, () => page.evaluate(() =>
        [document.activeElement.textContent.trim(), document.activeElement.getAttribute('aria-selected')]),
        (v) => v[0] === name && v[1] === 'true');
      check(`${name} shown by keyboard`, await page.isVisible(`#PageTab${tabs.indexOf(name) + 1}`), 'hidden');
    }
    const outline = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
    check('the focused tab is shown focused', outline !== 'none', outline);
    await page.keyboard.press('Home');
    await page.keyboard.press('Tab');
    check('Tab leaves the tabs for the pane', await page.evaluate(() => !document.activeElement.classList.contains('tab')),
          await page.evaluate(() => document.activeElement.outerHTML.slice(0, 80)));

    // The panes hold what the gateway has; seven clicks on the header show the rest.
    await showAdvanced(page);
    await tab(page, 'SETUP');
    check('advanced blocks after seven clicks', await page.isVisible('#secret'), 'Radius Secret hidden');
    check('RADIUS server shown', (await page.inputValue('#radius_1')) === '192.0.2.10', await page.inputValue('#radius_1'));
    await eventually('the secret is not sent to the browser', () => page.inputValue('#secret'),
                     (v) => v === '********');
    await tab(page, 'SSID');
    check('SSID from uci', (await page.inputValue('#wifi_ssid')) === process.env.EXPECTED_SSID,
          await page.inputValue('#wifi_ssid'));
    await screenshotsOfPanes(page, 'desktop');

    // A value the gateway refuses is shown next to its field, and no success.
    await tab(page, 'SETUP');
    const goodRadius = await page.inputValue('#radius_1');
    await page.fill('#radius_1', 'not-an-ip');
    await page.click('#save_settings');
    await eventually('the refusal is shown beside its field', () => page.evaluate(() => {
      const f = document.getElementById('radius_1');
      const note = document.getElementById(f.getAttribute('aria-describedby') || 'none');
      return [f.getAttribute('aria-invalid'), note && note.textContent, note && note.closest('.row') === f.closest('.row')];
    }), (v) => v[0] === 'true' && v[1] === 'Invalid radius_ip' && v[2] === true);
    await eventually('and the pane says it', () => page.textContent('#msg_settings'),
                     (v) => v === 'Invalid radius_ip');
    check('no success message for a refusal', !dialogs.includes(restartText), dialogs.join(' | '));
    check('nothing saved', iniValue('rad_server') === goodRadius, iniValue('rad_server'));
    await shot(page, 'console-desktop-refusal.png');
    await page.fill('#radius_1', goodRadius);

    // A Wi-Fi save waits for the radios (longer than the page's old 10 s) and shows it applies.
    await tab(page, 'SSID');
    await page.fill('#wifi_ssid', 'Cafe Guests');
    const okBefore = dialogs.filter((m) => m === waitText).length;
    await page.click('#save_ssid');
    await eventually('the Wi-Fi save shows that it applies', () => page.evaluate(() =>
      [document.getElementById('msg_ssid').className, document.getElementById('save_ssid').disabled]),
      (v) => v[0] === 'message applying' && v[1] === true);
    await shot(page, 'console-desktop-applying.png');
    await eventually('one click saves the whole chain', () => dialogs.filter((m) => m === waitText).length,
                     (n) => n === okBefore + 1, 60000);
    check('no time-out on the way', !dialogs.includes('Error!'), dialogs.join(' | '));
    check('the SSID in uci', uci('wireless.default_radio0.ssid') === 'Cafe Guests', uci('wireless.default_radio0.ssid'));

    // Every value arrives as typed, in uci and the files, and after a reload.
    for (let row = 0; row < valueTable.length; row++) {
      await fillValues(page, valueTable[row], row);
      await saveValues(page, dialogs);
      await valuesStored(page, valueTable[row], row);
    }
    check('no Wi-Fi step timed out', !dialogs.includes('Error!'), dialogs.join(' | '));

    // The WAN modes through the save chain: static with its addresses, then DHCP.
    await tab(page, 'SETUP');
    await page.selectOption('#protocol', 'static');
    await page.fill('#stat_ip', '192.0.2.50');
    await page.fill('#stat_netmask', '255.255.255.0');
    await page.fill('#stat_gateway', '192.0.2.1');
    await saveChain(page, dialogs);
    const wan = ['proto', 'ipaddr', 'netmask', 'gateway'].map((k) => uci(`network.wan.${k}`)).join(' ');
    check('a static WAN in uci', wan === 'static 192.0.2.50 255.255.255.0 192.0.2.1', wan);
    await eventually('and shown after a reload',
      () => page.evaluate(() => ['protocol', 'stat_ip', 'stat_netmask', 'stat_gateway']
        .map((id) => document.getElementById(id).value).join(' ')),
      (shown) => shown === 'static 192.0.2.50 255.255.255.0 192.0.2.1');
    await page.selectOption('#protocol', 'dhcp');
    await page.selectOption('#dns', 'OpenDNS');
    await saveChain(page, dialogs);
    check('a DHCP WAN in uci', uci('network.wan.proto') === 'dhcp', uci('network.wan.proto'));
    await eventually('DHCP shown after a reload', () => page.inputValue('#protocol'), (v) => v === 'dhcp');
    await eventually('DNS shown as saved', () => page.inputValue('#dns'), (v) => v === 'OpenDNS');

    // Settings saved from the console are there after a reload of the page.
    await page.fill('#inact_val', '1200');
    await saveAndSee(page, dialogs, '#save_settings', restartText);
    await tab(page, 'WHITELIST');
    if (!(await page.isChecked('#social_fb'))) await page.click('label[for=social_fb] >> nth=0');
    await page.fill('#whitelist', 'news.example\nweather.example');
    await saveAndSee(page, dialogs, '#save_whitelist', waitText);
    await page.reload();
    await consoleLoaded(page);
    await eventually('idle logout shown as saved', () => page.inputValue('#inact_val'), (v) => v === '1200');
    await eventually('walled garden shown as saved', () => page.inputValue('#whitelist'),
                     (v) => v === 'news.example\nweather.example');
    await eventually('social block shown as saved', () => page.isChecked('#social_fb'), (v) => v);
    // Saves that leave the secret and the guest key alone keep them.
    const last = valueTable[valueTable.length - 1];
    await eventually('the secret is kept', () => page.inputValue('#secret'), (v) => v === '********');
    check('the secret is kept in the file', iniValue('rad_secret') === `${last} secret`, iniValue('rad_secret'));
    check('the guest key is kept', uci('wireless.guest0.key') === `${last} key`, uci('wireless.guest0.key'));

    // A firmware image the upgrade tool accepts shows its checksum and the Flash button.
    await tab(page, 'SYSTEM');
    await page.setInputFiles('#uploadfrmw', { name: 'firmware.bin', mimeType: 'application/octet-stream',
                                              buffer: Buffer.from('sandbox firmware image\n') });
    await page.click('#fuplfrmw button[type=submit]');
    await eventually('firmware upload checked', async () =>
      `${await page.textContent('#upl_stat')} ${await page.textContent('#md5_sum')}`,
      (v) => v === 'Ok 842c8099d5ba7715b45f5507edfdd1bb');
    await eventually('Flash button shown', () => page.isVisible('#flash_btn'), (v) => v);
    await shot(page, 'console-desktop-upload.png');

    // The password change: a passwd that fails changes nothing and says so; then it is changed.
    const newPassword = 'Tea+Cake&42 ü';
    fs.writeFileSync(passwdStatus, '1\n');
    const record = readText('/www/varnholt/.spasswd');
    await page.fill('#password', newPassword);
    await page.fill('#pass_confirmation', newPassword);
    await page.click('#save_password');
    await eventually('a failed passwd is shown', () => page.evaluate(() =>
      [document.getElementById('msg_password').textContent, document.getElementById('msg_password').className]),
      (v) => v[0] !== '' && v[1] === 'message error');
    check('and the console password is kept', readText('/www/varnholt/.spasswd') === record, 'rewritten');
    fs.writeFileSync(passwdStatus, '0\n');
    await page.click('#save_password');
    await eventually('the password is changed', () => page.textContent('#msg_password'),
                     (t) => t === 'The password is changed.');
    check('passwd got the password as typed', readText(passwdInput) === `${newPassword}\n${newPassword}\n`,
          JSON.stringify(readText(passwdInput)));
    await shot(page, 'console-desktop-password.png');

    // Another login ends this session: the next save leads back to the login page.
    const other = await browser.newContext({ viewport: desktop });
    const otherPage = await other.newPage();
    await otherPage.goto('http://10.200.1.1/', { timeout: 15000 });
    check('the other browser logs in with the new password', await login(otherPage, newPassword), otherPage.url());
    await other.close();
    await tab(page, 'SETUP');
    await page.click('#save_settings');
    await page.waitForURL((u) => u.pathname === '/login.htm', { timeout: 15000 });
    check('an ended session leads to the login page', page.url() === loginUrl, page.url());
    check('the old password no longer logs in', !(await login(page, password)), page.url());

    // Logout ends the session.
    check('the new password logs in', await login(page, newPassword), page.url());
    await consoleLoaded(page);
    await Promise.all([page.waitForURL(loginUrl, { timeout: 15000 }), page.click('#logout')]);
    await page.goto(consoleUrl, { timeout: 15000 });
    check('after logout the console leads to the login page', page.url() === loginUrl, page.url());
    check('no script errors', failures.length === 0, failures.join('; '));

    // The phone: the login page and every pane at its width.
    const phoneContext = await browser.newContext({ viewport: phone, isMobile: true, hasTouch: true });
    const small = await phoneContext.newPage();
    small.on('pageerror', (e) => failures.push(e.message));
    await small.goto('http://10.200.1.1/', { timeout: 15000 });
    await accessible(small, 'phone login page');
    await shot(small, 'login-phone.png');
    check('phone: logged in', await login(small, newPassword), small.url());
    await consoleLoaded(small);
    const wide = await small.evaluate(() => document.documentElement.scrollWidth);
    check('phone: nothing wider than the screen', wide <= phone.width, `${wide} px`);
    await showAdvanced(small);
    await screenshotsOfPanes(small, 'phone');
    check('no script errors on the phone', failures.length === 0, failures.join('; '));

    // A certificate upload: the gateway says so and restarts with it; the console takes a new login.
    const phoneDialogs = dialogsOf(small);
    await tab(small, 'SETUP');
    await small.setInputFiles('#uploadssl', certificate);
    await small.click('#fupladssl button[type=submit]');
    await eventually('the certificate is taken', () => phoneDialogs.slice(),
                     (d) => d.includes('You are successfully upload ssl certificate, please wait one minute to hotspot reload'));
    await eventually('the daemon restarts for it', () => readText(restarts), (t) => t === '0\n', 30000);
    await eventually('the restarted gateway asks for a login', async () => {
      try { await small.goto(consoleUrl, { timeout: 5000 }); } catch (e) { return e.message; }
      return small.url();
    }, (u) => u === loginUrl, 60000);
    check('and the password holds over the restart', await login(small, newPassword), small.url());
    await consoleLoaded(small);
  } finally {
    await browser.close();
  }
})().catch((e) => { console.error(`browser: ${e.message}`); process.exit(1); });
