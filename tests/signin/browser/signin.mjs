// The sign-in chain in a real browser: verify the setup PIN, follow the login
// through the stand-in identity service and back, then read the profile.
// Prints one JSON line of findings; exits 1 on any failure.
// Arguments: chromium path, base address, setup PIN, SPKI pin of the stand-in's key.
import puppeteer from 'puppeteer-core';

const [chromium, base, pin, spki] = process.argv.slice(2);
const browser = await puppeteer.launch({
  executablePath: chromium,
  headless: true,
  args: ['--no-sandbox', `--ignore-certificate-errors-spki-list=${spki}`, '--disable-gpu'],
});
const findings = {};
try {
  const page = await browser.newPage();
  await page.goto(`${base}/api/setup/status`);
  findings.verify = await page.evaluate(async (p) => {
    const r = await fetch('/api/setup/verify-pin', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ Pin: p }),
    });
    return r.status;
  }, pin);
  const chain = [];
  // Only the navigation's own hops: a late event for the PIN fetch above, or
  // a favicon, is not part of the redirect chain.
  page.on('response', (r) => {
    if (!r.request().isNavigationRequest()) return;
    const url = new URL(r.url());
    if (url.protocol.startsWith('http')) chain.push(`${r.status()} ${url.pathname}`);
  });
  await page.goto(`${base}/api/auth/login`);
  findings.chain = chain;
  findings.finalUrl = page.url();
  const cookies = await page.cookies();
  const session = cookies.find((c) => c.name === 'halvern_session');
  findings.sessionHttpOnly = session ? session.httpOnly : null;
  findings.sessionSameSite = session ? session.sameSite : null;
  findings.setupCookieLeft = cookies.some((c) => c.name === 'halvern_setup');
  findings.scriptSeesSession = await page.evaluate(() => document.cookie.includes('halvern_session'));
  findings.me = await page.evaluate(async () => {
    const r = await fetch('/api/auth/me');
    return { status: r.status, body: r.status === 200 ? await r.json() : null };
  });
  console.log(JSON.stringify(findings));
} catch (e) {
  console.log(JSON.stringify({ error: String(e), ...findings }));
  process.exitCode = 1;
} finally {
  await browser.close();
}
