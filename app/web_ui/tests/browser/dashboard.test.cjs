// The dashboard in Debian's headless Chromium, driven by playwright-core:
// live events reach the page, its controls act, and the log console keeps
// to its newest line until the reader scrolls away.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { chromium } = require(path.join(process.env.WEB_DIR, 'node_modules', 'playwright-core'));

let server;
let base;
let browser;
let profile;

before(async () => {
  server = spawn(process.env.DASHBOARD_SERVER, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    const rl = readline.createInterface({ input: server.stdout });
    rl.on('line', (l) => {
      const m = /^listening (\d+)$/.exec(l);
      if (m) resolve(m[1]);
    });
    server.on('exit', (c) => reject(new Error(`server exited with ${c}`)));
  });
  base = `http://127.0.0.1:${port}`;
  profile = fs.mkdtempSync(path.join(os.tmpdir(), 'cirrolux-chromium-'));
  // A new, empty profile; never a downloaded browser.
  browser = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1200, height: 900 },
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
});

after(async () => {
  if (browser) await browser.close();
  if (server) server.stdin.end();
  if (profile) fs.rmSync(profile, { recursive: true, force: true });
});

async function post(page, route, body) {
  return page.evaluate(async ([r, b]) => {
    const res = await fetch(r, {
      method: 'POST',
      headers: b === undefined ? {} : { 'content-type': 'application/x-www-form-urlencoded' },
      body: b,
    });
    return res.status;
  }, [route, body]);
}

test('live state, controls and the log console', async () => {
  const page = await browser.newPage();
  // Nothing is fetched from outside the loopback server.
  const foreign = [];
  page.on('request', (r) => { if (!r.url().startsWith(base)) foreign.push(r.url()); });
  await page.goto(base + '/');
  assert.strictEqual(await page.title(), 'VORTAN Cirrolux Server');

  // The first events fill the swap targets.
  await page.waitForSelector('[sse-swap="sim-current"] select[name="sim"]');
  await page.waitForSelector('[sse-swap="sim-status"] .bg-red-700');
  await page.waitForSelector('[sse-swap="minimized-status"] [hx-post="/settings/start-minimized/on"]');
  await page.waitForSelector('[sse-swap="discovery-status"] [hx-post="/discovery/start"]');
  // The stylesheet is inlined and has the theme colour.
  const bg = await page.$eval('footer', (f) => getComputedStyle(f.parentElement).backgroundColor);
  assert.strictEqual(bg, 'rgb(41, 62, 175)');

  // The discovery switch starts discovery; the page follows its status.
  await page.click('[sse-swap="discovery-status"] [hx-post="/discovery/start"]');
  await page.waitForSelector('[sse-swap="discovery-status"] [hx-post="/discovery/stop"]');
  // The start-minimized switch.
  await page.click('[sse-swap="minimized-status"] [hx-post="/settings/start-minimized/on"]');
  await page.waitForSelector('[sse-swap="minimized-status"] [hx-post="/settings/start-minimized/off"]');

  // Choosing a simulator posts the select; the choice and the log come back.
  await page.selectOption('select[name="sim"]', 'fsuipc');
  await page.waitForSelector('select[name="sim"] option[value="fsuipc"][selected]', { state: 'attached' });
  await page.waitForFunction(() => document.getElementById('console').textContent.includes('setting sim to fsuipc (Some(Fsuipc))'));
  await page.screenshot({ path: path.join(process.env.SHOT_DIR || os.tmpdir(), 'dashboard.png') });

  // A message with markup shows as text.
  assert.strictEqual(await post(page, '/simulator', 'sim=' + encodeURIComponent('<b id="x">bold</b>')), 200);
  await page.waitForFunction(() => document.getElementById('console').textContent.includes('<b id="x">bold</b>'));
  assert.strictEqual(await page.$('#console b#x'), null);

  // Pinned to the newest line while lines arrive.
  const atBottom = () => page.$eval('#console', (c) => c.scrollHeight - c.scrollTop - c.clientHeight);
  for (let i = 0; i < 40; i++) await post(page, '/simulator', 'sim=fill-' + i);
  await page.waitForFunction(() => document.getElementById('console').textContent.includes('fill-39'));
  await page.waitForTimeout(100);
  assert.ok(await atBottom() <= 1, 'console follows the newest line');

  // Scrolled up by more than 50 pixels: it stays where the reader is.
  await page.$eval('#console', (c) => { c.scrollTop = c.scrollHeight - c.clientHeight - 200; });
  await page.waitForTimeout(100);
  const kept = await page.$eval('#console', (c) => c.scrollTop);
  for (let i = 0; i < 5; i++) await post(page, '/simulator', 'sim=more-' + i);
  await page.waitForFunction(() => document.getElementById('console').textContent.includes('more-4'));
  await page.waitForTimeout(100);
  assert.strictEqual(await page.$eval('#console', (c) => c.scrollTop), kept);

  // Back within 50 pixels of the bottom: it follows again.
  await page.$eval('#console', (c) => { c.scrollTop = c.scrollHeight - c.clientHeight - 10; });
  await page.waitForTimeout(100);
  await post(page, '/simulator', 'sim=again');
  await page.waitForFunction(() => document.getElementById('console').textContent.includes('sim to again'));
  await page.waitForTimeout(100);
  assert.ok(await atBottom() <= 1, 'console follows again');

  assert.deepStrictEqual(foreign, []);
  await page.close();
});

test('settings form saves and returns to the dashboard', async () => {
  const page = await browser.newPage();
  await page.goto(base + '/settings');
  await page.selectOption('select[name="startup_sim"]', 'xplane-native');
  // The boxes are hidden inside their labels; set them as a click would.
  await page.$eval('input[name="discover_on_startup"]', (i) => { i.checked = false; });
  await page.$eval('input[name="minimize_window_on_startup"]', (i) => { i.checked = true; });
  await page.evaluate(() => document.querySelector('form').removeAttribute('target'));
  await Promise.all([page.waitForNavigation(), page.click('input[type="submit"]')]);
  assert.strictEqual(new URL(page.url()).pathname, '/');
  await page.goto(base + '/settings');
  assert.strictEqual(await page.$eval('select[name="startup_sim"]', (s) => s.value), 'xplane-native');
  // An unchecked box is absent from the post and saved as false.
  assert.strictEqual(await page.$eval('input[name="discover_on_startup"]', (i) => i.checked), false);
  assert.strictEqual(await page.$eval('input[name="minimize_window_on_startup"]', (i) => i.checked), true);
  await page.close();
});
