#!/usr/bin/env node
// The person at a browser that someone else started (scripts/demo --software-passkey), reached
// over its DevTools port: steps on the provider's passkey page, with the buttons clicked as a
// person clicks them.
//
//   node tests/browser/person.mjs --devtools http://127.0.0.1:<port> --origin <issuer> STEP...
//                                 [--window X,Y,WIDTH,HEIGHT]
//   register   waits for the provider's passkey page, clicks 注册通行密钥, waits for its notice
//   sign-in    on that page (or the next one), clicks 使用通行密钥登录 and waits for the page
//              saying the browser returned to the app
//   sign-out   on the provider's logout page, clicks 是，退出登录 and waits for the same page
//   --window   first moves that page's window there (for pictures of the screen)
// After each step it prints one JSON line, { step, url, title, text, window: { left, top, width,
// height } }, and waits for a line on stdin before the next step. Exit 1 with the page's text
// when a step does not end as it should.
//
// One connection for all steps: when a DevTools client goes, Chromium takes the virtual
// authenticators off the pages it was attached to, also those another client added.
import { createInterface } from 'node:readline';
import { parseArgs } from 'node:util';

import { chromium } from 'playwright-core';

const TIMEOUT_MS = 45_000;

function fail(message) {
  process.stderr.write(`person: ${message}\n`);
  process.exit(1);
}

const { values, positionals } = parseArgs({
  options: { devtools: { type: 'string' }, origin: { type: 'string' }, window: { type: 'string' } },
  allowPositionals: true,
});
const steps = positionals;
if (!values.devtools || !values.origin || !steps.length || steps.some((step) => !['register', 'sign-in', 'sign-out'].includes(step))) {
  fail('usage: person.mjs --devtools URL --origin ORIGIN register|sign-in|sign-out... [--window X,Y,W,H]');
}

const browser = await chromium.connectOverCDP(values.devtools).catch((err) => fail(`cannot connect: ${err.message}`));

// The provider's page with that element, in whichever tab it is (the newest one first).
async function providerPage(selector) {
  const deadline = Date.now() + TIMEOUT_MS;
  while (Date.now() < deadline) {
    const pages = browser.contexts().flatMap((context) => context.pages()).reverse();
    for (const page of pages) {
      if (!page.url().startsWith(`${values.origin}/`)) continue;
      if (await page.locator(selector).count().catch(() => 0)) return page;
    }
    await new Promise((resolve) => { setTimeout(resolve, 100); });
  }
  const urls = browser.contexts().flatMap((context) => context.pages()).map((page) => page.url());
  return fail(`no page of ${values.origin} with ${selector} within ${TIMEOUT_MS} ms; the tabs: ${urls.join(' ')}`);
}

async function windowOf(page, place) {
  const cdp = await browser.newBrowserCDPSession();
  const pageCdp = await page.context().newCDPSession(page);
  const { targetInfo } = await pageCdp.send('Target.getTargetInfo');
  const { windowId, bounds } = await cdp.send('Browser.getWindowForTarget', { targetId: targetInfo.targetId });
  if (!place) return bounds;
  const [left, top, width, height] = place.split(',').map(Number);
  await cdp.send('Browser.setWindowBounds', { windowId, bounds: { left, top, width, height } });
  await page.waitForTimeout(300);
  return (await cdp.send('Browser.getWindowForTarget', { targetId: targetInfo.targetId })).bounds;
}

async function text(page) {
  return page.evaluate(() => document.body?.innerText ?? '').catch(() => '');
}

const lines = createInterface({ input: process.stdin });
const nextLine = () => new Promise((resolve) => { lines.once('line', resolve); lines.once('close', resolve); });

// The launcher's page after the hand-over to the app: "已返回 TarvoIDDemo" when the app took the
// result, another TarvoIDDemo page when it did not (the caller reads which from the text).
async function backAtTheApp(page) {
  await page.waitForFunction(() => document.title.includes('TarvoIDDemo') && document.readyState === 'complete', null,
    { timeout: TIMEOUT_MS }).catch(async () => fail(`not back at the app; the page says: ${await text(page)}`));
}

let window;
for (const [index, step] of steps.entries()) {
  if (index > 0) await nextLine();
  const page = await providerPage(step === 'sign-out' ? '[id="op.logoutForm"]' : '#passkey-login');
  window ??= await windowOf(page, values.window);
  const button = (name) => page.getByRole('button', { name, exact: true });
  if (step === 'register') {
    await button('注册通行密钥').click({ timeout: TIMEOUT_MS });
    await page.getByText('通行密钥已注册', { exact: false }).waitFor({ timeout: TIMEOUT_MS })
      .catch(async () => fail(`no passkey registered; the page says: ${await text(page)}`));
  } else if (step === 'sign-in') {
    await button('使用通行密钥登录').click({ timeout: TIMEOUT_MS });
    await backAtTheApp(page);
  } else {
    await button('是，退出登录').click({ timeout: TIMEOUT_MS });
    await backAtTheApp(page);
  }
  process.stdout.write(`${JSON.stringify({ step, url: page.url(), title: await page.title(), text: await text(page), window })}\n`);
}
process.exit(0);
