// A person on the held client with a browser: the first page is the login page, a wrong
// password comes back with the gateway's error text, the right one opens the outside world.
// Run in the client namespace; PLAYWRIGHT_CORE names the playwright-core package folder.
const { chromium } = require(process.env.PLAYWRIGHT_CORE || 'playwright-core');

function check(what, ok, detail) {
  if (!ok) throw new Error(`${what}: ${detail}`);
  console.log(`browser: ${what}`);
}

(async () => {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--ignore-certificate-errors',
           '--host-resolver-rules=MAP login.varnholt.net 198.51.100.2, MAP hotspot.varnholt.net 10.200.0.1'],
  });
  try {
    const page = await browser.newPage();
    await page.goto('http://192.0.2.80/news', { timeout: 15000 });
    check('held client lands on the login page', page.url().startsWith('http://login.varnholt.net/login?identity='),
          page.url());
    check('login page names the client', (await page.textContent('p:nth-of-type(2)')).includes('10.200.0.10'),
          await page.content());

    await page.fill('input[name=username]', 'bob');
    await page.fill('input[name=password]', 'wrong');
    await Promise.all([page.waitForURL(/[?&]error=Wrong/, { timeout: 20000 }), page.click('#login')]);
    check('wrong password shows the gateway\'s error',
          (await page.textContent('#error')) === 'Wrong username or password, or expired account, or quota',
          await page.textContent('#error'));

    await page.fill('input[name=username]', 'alice');
    await page.fill('input[name=password]', 'wonderland');
    // The success page sends the browser on at once, to the site first asked for: the failed
    // try in between kept it.
    await Promise.all([
      page.waitForURL((url) => url.pathname !== '/linkloginonly' && url.hostname !== 'login.varnholt.net',
                      { timeout: 20000 }),
      page.click('#login')]);
    check('after a failed try the login leads to the site asked for', new URL(page.url()).hostname === '192.0.2.80',
          page.url());
    await page.waitForSelector('h1', { timeout: 15000 });
    check('logged in, the outside web host is reached', (await page.textContent('h1')) === 'outside web host',
          await page.content());

    // The gateway's own pages now show the guest's status: the data left, in a declared language.
    await page.goto('http://hotspot.varnholt.net/', { timeout: 15000 });
    check('the status page names the user', (await page.textContent('td[colspan="2"]')) === 'alice',
          await page.content());
    check('the status page shows the data left', (await page.textContent('body')).includes('Data left'),
          await page.content());
    check('the status page declares its language',
          (await page.evaluate(() => document.documentElement.getAttribute('lang'))) === 'en', await page.content());
  } finally {
    await browser.close();
  }
})().catch((e) => { console.error(`browser: ${e.message}`); process.exit(1); });
