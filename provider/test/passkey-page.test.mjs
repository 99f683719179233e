// The passkey login page as plain HTTP sees it (the ceremony itself runs in tests/browser): what
// the page asks the authenticator for, its scripts and Content-Security-Policy, the refusals that
// need no browser, the expired sign-in, and the command line checks of --login.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  authorizationUrl, browse, makeTls, pkce, request, startProvider,
} from '../testing/harness.mjs';

let tls;
let provider;
let issuer;

before(async () => {
  tls = await makeTls();
  provider = startProvider(tls);
  issuer = await provider.ready;
});

after(async () => {
  await provider?.stop();
  await tls?.remove();
});

// A browser's cookie handling, enough for one sign-in.
function browserSession() {
  const cookies = new Map();
  return async function send(url, options = {}) {
    const res = await request(new URL(url, issuer), {
      ...options,
      ca: tls.ca,
      headers: { accept: 'text/html', cookie: [...cookies].map((c) => c.join('=')).join('; '), ...options.headers },
    });
    for (const c of res.headers['set-cookie'] ?? []) {
      const [pair] = c.split(';');
      cookies.set(pair.slice(0, pair.indexOf('=')), pair.slice(pair.indexOf('=') + 1));
    }
    return res;
  };
}

async function openLoginPage(send) {
  const start = await send(authorizationUrl(issuer, { code_challenge: pkce().challenge }));
  assert.equal(start.status, 303);
  const page = await send(start.headers.location);
  assert.equal(page.status, 200);
  return { page, path: new URL(start.headers.location, issuer).pathname };
}

const form = (fields) => ({
  method: 'POST',
  headers: { 'content-type': 'application/x-www-form-urlencoded' },
  body: new URLSearchParams(fields).toString(),
});

describe('the passkey page', () => {
  let page;
  let path;
  let send;

  before(async () => {
    send = browserSession();
    ({ page, path } = await openLoginPage(send));
  });

  test('asks for a discoverable credential with user verification, for RP ID localhost', () => {
    const json = /<script type="application\/json" id="passkey-options">([^<]*)<\/script>/.exec(page.text);
    assert.ok(json, 'the page carries its options');
    const { registered, registration, authentication } = JSON.parse(json[1]);
    assert.equal(registered, 0);
    assert.equal(registration.rp.id, 'localhost');
    assert.deepEqual(registration.authenticatorSelection,
      { residentKey: 'required', userVerification: 'required', requireResidentKey: true });
    assert.equal(registration.user.name, 'tester');
    assert.equal(Buffer.from(registration.user.id, 'base64url').toString(), 'tarvo-test-user');
    assert.equal(authentication.rpId, 'localhost');
    assert.equal(authentication.userVerification, 'required');
    assert.equal(authentication.allowCredentials, undefined, 'any discoverable credential of the RP');
    assert.notEqual(registration.challenge, authentication.challenge);
  });

  test('is sent with a strict Content-Security-Policy and its own two scripts', async () => {
    const csp = page.headers['content-security-policy'];
    assert.match(csp, /default-src 'none'/);
    assert.match(csp, /script-src 'self'(;|$)/);
    assert.match(csp, /style-src 'sha256-[A-Za-z0-9+/]+=*'(;|$)/);
    // Chromium checks form-action on the redirects after a form, up to the app's own scheme.
    assert.match(csp, /form-action 'self' com\.tarvoid\.demo:(;|$)/);
    assert.match(csp, /frame-ancestors 'none'/);
    assert.doesNotMatch(csp, /unsafe/);
    assert.equal(page.headers['cache-control'], 'no-store');

    const scripts = [...page.text.matchAll(/<script src="([^"]+)"/g)].map((m) => m[1]);
    assert.deepEqual(scripts, ['/assets/simplewebauthn-browser.js', '/assets/passkey-login.js']);
    for (const script of scripts) {
      const res = await request(`${issuer}${script}`, { ca: tls.ca });
      assert.equal(res.status, 200, script);
      assert.match(res.headers['content-type'], /^application\/javascript/);
    }
    assert.match((await request(`${issuer}${scripts[0]}`, { ca: tls.ca })).text, /SimpleWebAuthnBrowser/);
  });

  test('says in Chinese what works on this desktop and that passkeys are kept in memory', () => {
    assert.match(page.text, /<html lang="zh-CN">/);
    assert.match(page.text, /在这台电脑上可以用：安全密钥（USB 或 NFC）；手机（[^）]*扫描显示的二维码[^）]*）；浏览器自己保存的通行密钥[^；]*；或者演示自带的软件通行密钥/);
    assert.doesNotMatch(page.text, /Windows/);
    assert.match(page.text, /通行密钥只保存在内存中，服务重启后会全部忘记，需要重新注册。/);
    assert.match(page.text, /还没有为测试用户注册通行密钥。/);
  });

  for (const [action, fields] of [
    ['login', {}],
    ['login', { response: '{"id":"x"}' }],
    ['register', { response: 'not json' }],
  ]) {
    test(`POST ${action} with ${JSON.stringify(fields)} shows the page again with the reason`, async () => {
      const res = await send(`${path}/${action}`, form(fields));
      assert.equal(res.status, 400);
      assert.match(res.text, /<p class="error" role="alert">浏览器没有发回通行密钥的结果。/);
      assert.match(res.text, /id="passkey-login"/, 'registration and sign-in stay offered');
    });
  }

  test('browse.mjs refuses the page with a hint instead of submitting a form', async () => {
    const { challenge } = pkce();
    const result = await browse(authorizationUrl(issuer, { code_challenge: challenge }), { ca: tls.caFile });
    assert.equal(result.code, 1);
    assert.match(result.stderr, /needs a passkey \(WebAuthn\).*--login simple or --headless-login/);
  });
});

test('a sign-in whose interaction cookie is gone shows the expired page', async () => {
  const { path } = await openLoginPage(browserSession());
  for (const res of [
    await request(`${issuer}${path}`, { ca: tls.ca, headers: { accept: 'text/html' } }),
    await request(`${issuer}${path}/login`, { ca: tls.ca, ...form({ response: '{}' }) }),
  ]) {
    assert.equal(res.status, 400);
    assert.match(res.text, /<h1>登录已过期<\/h1>/);
    assert.match(res.text, /请关闭此页面，回到应用重新点击登录。/);
  }
});

describe('--login', () => {
  for (const [name, args, message] of [
    ['an unknown method', ['--login', 'password'], /--login must be passkey or simple/],
    ['passkeys with an IP address as issuer host', ['--issuer', 'https://127.0.0.1:18999'], /passkeys need a host name/],
  ]) {
    test(`refuses ${name}`, async () => {
      const run = startProvider(tls, args, { port: '18999' });
      await assert.rejects(run.ready);
      assert.equal(await run.exited, 2);
      assert.match(run.out.stderr, message);
    });
  }
});
