// What a guest on the Wi-Fi tries against the console, in a real browser where the administrator
// is logged in: a login whose destination is a script in the gateway's origin, a page on the
// outside host that posts a certificate to the console and links its logout, and a script in the
// portal's origin that posts one with the administrator's cookie. None of them reaches the session.
// Run in the client namespace on an admitted address; PLAYWRIGHT_CORE names the playwright-core
// package folder, ADMIN_PASSWORD is the console's password, CERT_FILE a valid key and certificate.
const { chromium } = require(process.env.PLAYWRIGHT_CORE || 'playwright-core');

function check(what, ok, detail) {
  if (!ok) throw new Error(`${what}: ${detail}`);
  console.log(`browser: ${what}`);
}

const consoleUrl = 'http://10.200.1.1/admin.htm';

(async () => {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--host-resolver-rules=MAP login.varnholt.net 198.51.100.2'],
  });
  try {
    const context = await browser.newContext();
    const stolen = [];
    await context.exposeFunction('stolen', (text) => { stolen.push(String(text)); });
    const page = await context.newPage();

    // The administrator logs in; the cookies are out of reach of scripts and of other sites.
    await page.goto('http://10.200.1.1/', { timeout: 15000 });
    await page.fill('input[name=username]', 'admin');
    await page.fill('input[name=password]', process.env.ADMIN_PASSWORD);
    await Promise.all([page.waitForURL(consoleUrl, { timeout: 20000 }), page.click('button[type=submit]')]);
    const cookies = await context.cookies('http://10.200.1.1/');
    const session = cookies.find((c) => c.name === 'sessauth');
    check('the session cookie is HttpOnly and SameSite=Strict, not Secure over plain HTTP',
          session && session.httpOnly && session.sameSite === 'Strict' && !session.secure,
          JSON.stringify(cookies));
    const forLogin = cookies.find((c) => c.name === 'for_login');
    check('the login cookie too', forLogin && forLogin.httpOnly && forLogin.sameSite === 'Strict',
          JSON.stringify(cookies));
    check('the console\'s script does not see the session in document.cookie',
          !(await page.evaluate(() => document.cookie)).includes(session.value),
          await page.evaluate(() => document.cookie));
    // The page has its token from the page itself: its queries work.
    await page.waitForFunction(() => document.getElementById('zelk_ver').textContent.trim() !== '',
                               null, { timeout: 15000 });
    check('the console\'s queries are answered', (await page.textContent('#zelk_ver')) !== 'Not authorized',
          await page.textContent('#zelk_ver'));

    // A guest's login on the portal port of the console's address, whose destination is a script
    // that would send the cookie away: the success page does not follow it, the browser ends on
    // the status page of the session.
    const guest = await context.newPage();
    const attack = 'javascript:stolen(document.cookie)';
    await guest.goto('http://10.200.1.1:8081/linkloginonly?username=alice&password=wonderland&dst=' +
                     encodeURIComponent(attack), { timeout: 20000 });
    // The guest also presses "Continue..." if the success page is still there.
    try {
      await guest.click('input[value="Continue..."]', { timeout: 2000, noWaitAfter: true });
    } catch (e) { /* the page had already gone on */ }
    const until = Date.now() + 20000;
    let title = '';
    while (stolen.length === 0 && title !== 'Hotspot' && Date.now() < until) {
      title = await guest.title().catch(() => '');
      await new Promise((r) => setTimeout(r, 100));
    }
    check('a script destination is not followed', stolen.length === 0, stolen.join(' | '));
    check('the browser ends on the status page of the session', title === 'Hotspot', title);
    const inPortal = await guest.evaluate(() => document.cookie);
    check('a script in the portal\'s origin does not see the console\'s session',
          !inPortal.includes(session.value), inPortal);

    // That script posts a certificate to the console: the browser sends the cookie (same site),
    // but without the token the upload is refused.
    const certificate = require('fs').readFileSync(process.env.CERT_FILE, 'utf8');
    const sameSite = await guest.evaluate(async (pem) => {
      const form = new FormData();
      form.append('uploadssl', new Blob([pem]), 'cert.pem');
      const reply = await fetch('http://10.200.1.1/uploadssl', {
        method: 'POST', body: form, mode: 'no-cors', credentials: 'include' });
      return reply.type;
    }, certificate);
    check('a same-site post without the token was sent', sameSite === 'opaque', sameSite);

    // A page on the outside host posts a certificate to the console and links its logout.
    const outside = await context.newPage();
    await outside.goto('http://192.0.2.80/cross-site', { timeout: 15000 });
    await outside.waitForFunction(() => document.title === 'logout tried', null, { timeout: 15000 });
    await outside.setInputFiles('#file', process.env.CERT_FILE);
    await Promise.all([outside.waitForURL('http://10.200.1.1/uploadssl', { timeout: 15000 }),
                       outside.click('#send')]);
    const refusal = (await outside.textContent('body')).trim();
    check('the cross-site upload is refused', refusal === 'Not authorized', refusal);

    // The session is still the administrator's: neither the logout link nor the uploads ended it.
    await page.reload({ timeout: 15000 });
    check('the console is still open', page.url() === consoleUrl && (await page.$('#logout')) !== null,
          page.url());
    const version = await page.evaluate(async (t) => (await fetch('get_zelk_ver?sessauth=' + t)).text(),
                                        session.value);
    check('the session still answers', version !== 'Not authorized' && version !== '', version);
  } finally {
    await browser.close();
  }
})().catch((e) => { console.error(`browser: ${e.message}`); process.exit(1); });
