// An administrator with a browser on a LAN client: the console's address leads to the login
// page, a wrong password back to it, the right one to the console, which loads the gateway's
// state; logout ends the session. Screenshots go to SHOTS_DIR.
// Run in the client namespace; PLAYWRIGHT_CORE names the playwright-core package folder.
const path = require('path');
const { chromium } = require(process.env.PLAYWRIGHT_CORE || 'playwright-core');

const shots = process.env.SHOTS_DIR;
const password = process.env.ADMIN_PASSWORD;
const version = process.env.EXPECTED_VERSION;
const mac = process.env.EXPECTED_MAC;

function check(what, ok, detail) {
  if (!ok) throw new Error(`${what}: ${detail}`);
  console.log(`browser: ${what}`);
}

async function shot(page, name) {
  await page.screenshot({ path: path.join(shots, name), fullPage: true });
}

(async () => {
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
  try {
    const context = await browser.newContext({ viewport: { width: 1100, height: 760 } });
    const page = await context.newPage();
    const failures = [];
    page.on('pageerror', (e) => failures.push(e.message));

    await page.goto('http://10.200.1.1/', { timeout: 15000 });
    check('the console address leads to the login page', page.url() === 'http://10.200.1.1/login.htm',
          page.url());
    check('login page title', (await page.title()) === 'Login', await page.title());
    await shot(page, 'login.png');

    await page.fill('input[name=username]', 'admin');
    await page.fill('input[name=password]', 'not the password');
    await Promise.all([page.waitForURL('http://10.200.1.1/login.htm', { timeout: 15000 }),
                       page.click('button[type=submit]')]);
    check('a wrong password shows the login page again', (await page.$('input[name=password]')) !== null,
          page.url());

    await page.fill('input[name=username]', 'admin');
    await page.fill('input[name=password]', password);
    const loginStart = Date.now();
    await Promise.all([page.waitForURL('http://10.200.1.1/admin.htm', { timeout: 20000 }),
                       page.click('button[type=submit]')]);
    const consoleShown = Date.now();
    const token = (await context.cookies()).find((c) => c.name === 'sessauth');
    check('logged in, the console holds the session', token && /^[0-9a-f]{32}$/.test(token.value),
          JSON.stringify(await context.cookies()));

    // The opening queries fill the status pane.
    await page.waitForFunction((v) => document.getElementById('zelk_ver').textContent === v,
                               version, { timeout: 15000 });
    await page.waitForFunction(() => ['router_model', 'uptime', 'radius_stat', 'users_stat', 'public_ip']
      .every((id) => document.getElementById(id).textContent.trim() !== ''), null, { timeout: 15000 });
    console.log(`login to console page: ${consoleShown - loginStart} ms, ` +
                `console page to status filled: ${Date.now() - consoleShown} ms`);
    check('the status pane shows the gateway', (await page.textContent('#mac_addr')) === mac,
          await page.textContent('#mac_addr'));
    check('uptime', /^(\d+d )?\d\dh \d\dm \d\ds$/.test((await page.textContent('#uptime')).trim()),
          await page.textContent('#uptime'));
    check('users', (await page.textContent('#users_stat')).trim() === '0', await page.textContent('#users_stat'));
    check('radius state', ['Online', 'Offline'].includes((await page.textContent('#radius_stat')).trim()),
          await page.textContent('#radius_stat'));
    check('hotspot button shows the running hotspot', (await page.textContent('#btngreen')) === 'Stop',
          await page.textContent('#btngreen'));
    // The settings queries answer one by one; each field the checks read is waited for.
    await page.waitForFunction(() => ['wifi_ssid', 'radius_1', 'secret', 'redir_url']
      .every((id) => document.getElementById(id).value !== ''), null, { timeout: 15000 });
    await shot(page, 'console-status.png');

    // The settings panes hold what the gateway has; seven clicks on the header show the rest.
    for (let i = 0; i < 7; i++) await page.click('#header', { position: { x: 400, y: 20 } });
    await page.click('text=SETUP');
    check('advanced blocks after seven clicks', await page.isVisible('#secret'), 'Radius Secret hidden');
    check('RADIUS server shown', (await page.inputValue('#radius_1')) === '192.0.2.10',
          await page.inputValue('#radius_1'));
    check('the secret is not sent to the browser', (await page.inputValue('#secret')) === '********',
          await page.inputValue('#secret'));
    check('redirect URL decoded', (await page.inputValue('#redir_url')).startsWith('http://'),
          await page.inputValue('#redir_url'));
    await shot(page, 'console-setup.png');
    await page.click('text=SSID');
    check('SSID from uci', (await page.inputValue('#wifi_ssid')) === process.env.EXPECTED_SSID,
          await page.inputValue('#wifi_ssid'));
    await shot(page, 'console-ssid.png');
    await page.click('text=WHITELIST');
    await shot(page, 'console-whitelist.png');
    await page.click('text=SYSTEM');
    await shot(page, 'console-system.png');
    check('no script errors', failures.length === 0, failures.join('; '));

    // Settings saved from the console are there after a reload of the page.
    const dialogs = [];
    page.on('dialog', async (d) => { dialogs.push(d.message()); await d.accept(); });
    const saw = async (text, count) => {
      for (let i = 0; i < 200 && dialogs.filter((m) => m === text).length < count; i++)
        await page.waitForTimeout(100);
      check(`the console says "${text}"`, dialogs.filter((m) => m === text).length >= count, dialogs.join(' | '));
    };
    await page.click('text=SETUP');
    await page.fill('#inact_val', '1200');
    await page.click('#save_settings');
    await saw('Please restart Router to take effect', 1);
    await page.selectOption('#dns', 'OpenDNS');
    await page.click('#save_dns');
    await saw('Please wait one minute, then restart Router to take effect', 1);
    await page.click('text=WHITELIST');
    await page.click('label[for=social_fb] >> nth=0');
    await page.fill('#whitelist', 'news.example\nweather.example');
    await page.click('#save_whitelist');
    await saw('Please wait one minute, then restart Router to take effect', 2);

    await page.reload();
    check('a reload shows the console again', page.url() === 'http://10.200.1.1/admin.htm',
          page.url() + ' ' + JSON.stringify(await context.cookies()));
    await page.waitForFunction(() => document.getElementById('whitelist').value !== '', null, { timeout: 15000 });
    check('idle logout shown as saved', (await page.inputValue('#inact_val')) === '1200', await page.inputValue('#inact_val'));
    check('DNS shown as saved', (await page.inputValue('#dns')) === 'OpenDNS', await page.inputValue('#dns'));
    check('walled garden shown as saved', (await page.inputValue('#whitelist')) === 'news.example\nweather.example',
          await page.inputValue('#whitelist'));
    check('social block shown as saved', await page.isChecked('#social_fb'), 'Facebook off');
    check('the secret kept', (await page.inputValue('#secret')) === '********', await page.inputValue('#secret'));
    await page.click('text=SETUP');
    await shot(page, 'console-saved.png');

    // A firmware image the upgrade tool accepts shows its checksum and the Flash button.
    await page.click('text=SYSTEM');
    await page.setInputFiles('#uploadfrmw', { name: 'firmware.bin', mimeType: 'application/octet-stream',
                                              buffer: Buffer.from('sandbox firmware image\n') });
    await page.click('#fuplfrmw button[type=submit]');
    await page.waitForFunction(() => document.getElementById('upl_stat').textContent !== '', null, { timeout: 15000 });
    check('firmware upload checked', (await page.textContent('#upl_stat')) === 'Ok' &&
          (await page.textContent('#md5_sum')) === '842c8099d5ba7715b45f5507edfdd1bb',
          `${await page.textContent('#upl_stat')} ${await page.textContent('#md5_sum')}`);
    check('Flash button shown', await page.isVisible('#flash_btn'), 'hidden');
    await shot(page, 'console-upload.png');

    await Promise.all([page.waitForURL('http://10.200.1.1/login.htm', { timeout: 15000 }),
                       page.click('#logout')]);
    const after = await page.evaluate(async (t) =>
      (await fetch('get_zelk_ver?sessauth=' + t)).text(), token.value);
    check('after logout the old session is refused', after === 'Not authorized', after);
  } finally {
    await browser.close();
  }
})().catch((e) => { console.error(`browser: ${e.message}`); process.exit(1); });
