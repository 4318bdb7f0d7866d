// Opens halvo-server's menu in Debian's headless Chromium as one web account,
// clicks "Log" and checks that the account's own incoming log is shown.
// Usage: node browser.mjs CONFIG.json; prints one "ok"/"FAIL" line per check
// and exits 1 when any check failed.
import { chromium } from 'playwright-core';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const config = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
// config: { base, prefix, user, password, home, mustSee: [], mustNotSee: [], shots }

const flags = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--disable-dev-shm-usage',
  // Nothing but the literal 127.0.0.1 may be reached: every host name fails.
  '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
];

let failures = 0;
function check(what, good, detail = '') {
  if (good) {
    console.log(`ok   - browser ${config.user}: ${what}`);
  } else {
    failures++;
    console.log(`FAIL - browser ${config.user}: ${what}${detail ? `\n       ${detail}` : ''}`);
  }
}

// A fresh profile for each launch; Playwright hands it over as --user-data-dir.
async function launch(credentials) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'halvo-e2e-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: flags,
    httpCredentials: credentials,
    timeout: 60_000,
  });
  context.setDefaultTimeout(20_000);
  const page = context.pages()[0] ?? (await context.newPage());
  return {
    page,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

const menuUrl = `${config.base}${config.prefix}/`;

// Without credentials, and with a wrong password, the server answers 401 and
// no page of the account is shown. Chromium may end the navigation with an
// authentication error instead of showing the 401 page: both are refusals.
for (const [what, credentials] of [
  ['no credentials', undefined],
  ['wrong password', { username: config.user, password: `${config.password}-wrong` }],
]) {
  const { page, close } = await launch(credentials);
  try {
    let status = null;
    page.on('response', (response) => {
      if (response.url() === menuUrl) status = response.status();
    });
    let body = '';
    try {
      await page.goto(menuUrl);
      body = await page.textContent('body');
    } catch (error) {
      console.log(`note - browser ${config.user}: ${what}: ${error.message.split('\n')[0]}`);
    }
    check(`${what}: status 401`, status === 401, `status ${status}`);
    check(`${what}: no menu`, !body.includes('HOME:'), body.slice(0, 200));
  } finally {
    await close();
  }
}

{
  const { page, close } = await launch({ username: config.user, password: config.password });
  try {
    const response = await page.goto(menuUrl);
    check('menu: status 200', response.status() === 200, `status ${response.status()}`);
    await page.screenshot({ path: path.join(config.shots, `${config.user}-menu.png`), fullPage: true });
    const menu = await page.textContent('body');
    check(`menu: shows HOME: ${config.home}`, menu.includes(`HOME: ${config.home}`), menu.slice(0, 300));
    for (const label of ['Pending', 'Bounce List', 'Black List', 'White List', 'Log', 'Settings']) {
      check(`menu: button "${label}"`, (await page.getByRole('button', { name: label, exact: true }).count()) === 1);
    }

    await Promise.all([
      page.waitForURL(`${config.base}${config.prefix}/?log`),
      page.getByRole('button', { name: 'Log', exact: true }).click(),
    ]);
    check(`log: at ${config.prefix}/?log`, page.url() === `${config.base}${config.prefix}/?log`, page.url());
    await page.screenshot({ path: path.join(config.shots, `${config.user}-log.png`), fullPage: true });
    const heading = await page.textContent('body');
    check('log: heading "ORVEK List Log"', heading.includes('ORVEK List Log'));
    check('log: shows the account\'s incoming.log',
      heading.includes(`ORVEK List File: "${config.home}/.halvo/incoming.log"`));
    const log = await page.locator('pre').innerText();
    for (const text of config.mustSee) {
      check(`log: shows ${JSON.stringify(text)}`, log.includes(text));
    }
    for (const text of config.mustNotSee) {
      check(`log: does not show ${JSON.stringify(text)}`, !log.includes(text));
    }
  } finally {
    await close();
  }
}

process.exit(failures === 0 ? 0 : 1);
