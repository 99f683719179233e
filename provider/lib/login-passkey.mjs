// The passkey login method: the test user registers a passkey and signs in with it (WebAuthn with
// a discoverable credential and user verification required, checked by @simplewebauthn/server).
//
//   GET  /interaction/:uid            the page, with fresh registration and sign-in options
//   POST /interaction/:uid/register   form field "response": the browser's registration result
//   POST /interaction/:uid/login      form field "response": the browser's sign-in assertion
//   GET  /assets/<name>.js            the page's two scripts (passkeyAssets below)
//
// The page's script (public/passkey-login.js) runs the ceremony in the browser and posts its
// result as an ordinary form, so the browser follows the provider's redirects back to the app by
// itself and every error comes back as the page with a message. Challenges live in memory only;
// the passkeys too, unless a `store` (state.mjs, server.mjs --state-dir) keeps them across restarts.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { isIP } from 'node:net';

import {
  generateAuthenticationOptions,
  generateRegistrationOptions,
  verifyAuthenticationResponse,
  verifyRegistrationResponse,
} from '@simplewebauthn/server';

import { TEST_USER } from './account.mjs';
import { readForm } from './form.mjs';
import { escapeHtml, page, providerPath, redirectSchemes, sendPage } from './pages.mjs';

const CHALLENGE_TTL_MS = 10 * 60 * 1000;
const CEREMONY_TIMEOUT_MS = 120 * 1000;

// The WebAuthn user handle of the test user: stable, so that registering again after a restart
// replaces the old passkey on the authenticator instead of adding another one.
const USER_ID = new TextEncoder().encode(TEST_USER.sub);
const USER_HANDLE = Buffer.from(USER_ID).toString('base64url');

// A refusal the person can act on; `detail` is the verifier's own (English) reason.
class PasskeyRefused extends Error {
  constructor(message, detail) {
    super(message);
    this.detail = detail;
  }
}

// The relying party of a passkey login is the issuer's host: WebAuthn takes a domain name as RP ID
// (never an IP address) and checks that the page's origin lies under it.
export function relyingParty(issuer) {
  const { origin, hostname } = new URL(issuer);
  if (isIP(hostname.replace(/^\[|\]$/g, ''))) {
    throw new Error(`passkeys need a host name, not an IP address, in the issuer (${issuer}); use https://localhost:<port>`);
  }
  return { origin, rpID: hostname };
}

export function passkeyLogin({ issuer, rpName = 'Tarvo ID', store }) {
  const { origin, rpID } = relyingParty(issuer);
  // credential ID (base64url) -> { id, publicKey, counter, transports, accountId, userHandle }
  const passkeys = new Map((store?.stored ?? []).map((p) => [p.id, p]));
  const save = () => store?.save(passkeys.values());
  // interaction uid -> { registration, authentication, expires }: the challenges of the page
  // last shown for that sign-in. Each is used at most once.
  const challenges = new Map();

  const passkeysOf = (accountId) => [...passkeys.values()].filter((p) => p.accountId === accountId);

  function takeChallenge(uid, kind) {
    const now = Date.now();
    for (const [key, entry] of challenges) if (entry.expires <= now) challenges.delete(key);
    const entry = challenges.get(uid);
    const challenge = entry?.[kind];
    if (entry) delete entry[kind];
    if (!challenge) throw new PasskeyRefused('这个页面已过期，请再试一次。', `no ${kind} challenge for this page`);
    return challenge;
  }

  async function render(ctx, { uid, client }, { status = 200, message, kind = 'error' } = {}) {
    const registered = passkeysOf(TEST_USER.sub);
    const registration = await generateRegistrationOptions({
      rpName,
      rpID,
      userID: USER_ID,
      userName: TEST_USER.preferred_username,
      userDisplayName: TEST_USER.name,
      timeout: CEREMONY_TIMEOUT_MS,
      attestationType: 'none',
      excludeCredentials: registered.map(({ id, transports }) => ({ id, transports })),
      authenticatorSelection: { residentKey: 'required', userVerification: 'required' },
    });
    // No allowCredentials: the authenticator offers its discoverable credential for this RP.
    const authentication = await generateAuthenticationOptions({
      rpID,
      timeout: CEREMONY_TIMEOUT_MS,
      userVerification: 'required',
    });
    challenges.set(uid, {
      registration: registration.challenge,
      authentication: authentication.challenge,
      expires: Date.now() + CHALLENGE_TTL_MS,
    });

    // JSON inside <script>: "<" escaped so that no value can end the element.
    const options = JSON.stringify({ registered: registered.length, registration, authentication })
      .replaceAll('<', '\\u003c');
    const app = client?.clientName || client?.clientId || '';
    const action = (name) => escapeHtml(providerPath(ctx, `/interaction/${uid}/${name}`));
    const none = registered.length === 0;

    let notice = '';
    if (message) {
      notice = `<p class="${kind === 'ok' ? 'notice' : 'error'}" role="alert">${escapeHtml(message.text)}${
        message.detail ? `<span class="detail">（${escapeHtml(message.detail)}）</span>` : ''}</p>`;
    } else if (none) {
      notice = '<p class="notice" id="passkey-none">还没有为测试用户注册通行密钥。请先点击“注册通行密钥”，再用它登录。</p>';
    }

    ctx.status = status;
    sendPage(ctx, page('用通行密钥登录 Tarvo ID', `<h1>用通行密钥登录 Tarvo ID</h1>
<p>应用 <strong>${escapeHtml(app)}</strong> 请求你登录。</p>
<p>账号：<strong>${escapeHtml(TEST_USER.name)}</strong>（${escapeHtml(TEST_USER.preferred_username)}）。登录时浏览器会请你验证身份，例如输入安全密钥的 PIN 并触摸它，或在手机上用指纹、面容或锁屏密码确认。</p>
${notice}
<p id="passkey-status" class="error" role="alert" hidden></p>
<form id="passkey-login" method="post" action="${action('login')}" data-login="passkey">
<input type="hidden" name="response">
<button class="${none ? 'secondary' : 'primary'}" type="submit"${none ? '' : ' autofocus'}>使用通行密钥登录</button>
</form>
<form id="passkey-register" method="post" action="${action('register')}">
<input type="hidden" name="response">
<button class="${none ? 'primary' : 'secondary'}" type="submit"${none ? ' autofocus' : ''}>注册通行密钥</button>
</form>
<form method="post" action="${action('abort')}">
<button class="secondary" type="submit">取消</button>
</form>
<p class="muted hint">在这台电脑上可以用：安全密钥（USB 或 NFC）；手机（在浏览器的通行密钥对话框中选择手机，扫描显示的二维码，需要开启蓝牙）；浏览器自己保存的通行密钥（浏览器提供时）；或者演示自带的软件通行密钥（用 <code>scripts/demo --software-passkey</code> 启动演示）。</p>
<p class="muted">${store
    ? '这是本地测试身份提供方：注册的通行密钥保存在本机的演示状态文件夹中，服务重启后仍然可以登录；<code>scripts/demo --reset</code> 会删除它们。'
    : '这是本地测试身份提供方：通行密钥只保存在内存中，服务重启后会全部忘记，需要重新注册。'}</p>`, {
      head: `<script type="application/json" id="passkey-options">${options}</script>
<script src="${escapeHtml(providerPath(ctx, '/assets/simplewebauthn-browser.js'))}" defer></script>
<script src="${escapeHtml(providerPath(ctx, '/assets/passkey-login.js'))}" defer></script>
`,
    }), { scripts: true, redirectSchemes: redirectSchemes(client) });
  }

  // The browser's result from the hidden form field, or a refusal that explains what is missing.
  async function readResult(ctx) {
    const { response } = await readForm(ctx);
    let parsed;
    try {
      parsed = JSON.parse(response ?? '');
    } catch {
      parsed = undefined;
    }
    if (typeof parsed?.id !== 'string' || typeof parsed.response !== 'object') {
      throw new PasskeyRefused('浏览器没有发回通行密钥的结果。请使用支持通行密钥并已启用 JavaScript 的浏览器。', 'no response field');
    }
    return parsed;
  }

  // Runs one form action; a refusal shows the page again (with new challenges) and the reason.
  function action(name, handler) {
    return async (ctx, step) => {
      if (ctx.method !== 'POST') {
        ctx.status = 405;
        ctx.set('Allow', 'POST');
        return;
      }
      try {
        await handler(ctx, step);
      } catch (err) {
        if (!(err instanceof PasskeyRefused)) throw err;
        console.error(`tarvoid-provider: passkey ${name} refused: ${err.detail ?? err.message}`);
        await render(ctx, step, { status: 400, message: { text: err.message, detail: err.detail } });
      }
    };
  }

  async function register(ctx, step) {
    const response = await readResult(ctx);
    const expectedChallenge = takeChallenge(step.uid, 'registration');
    let verification;
    try {
      verification = await verifyRegistrationResponse({
        response,
        expectedChallenge,
        expectedOrigin: origin,
        expectedRPID: rpID,
        requireUserVerification: true,
      });
    } catch (err) {
      throw new PasskeyRefused('通行密钥注册没有通过验证，请再试一次。', err.message);
    }
    if (!verification.verified) throw new PasskeyRefused('通行密钥注册没有通过验证，请再试一次。', 'not verified');

    const { credential } = verification.registrationInfo;
    passkeys.set(credential.id, {
      id: credential.id,
      publicKey: credential.publicKey,
      counter: credential.counter,
      transports: credential.transports,
      accountId: TEST_USER.sub,
      userHandle: USER_HANDLE,
    });
    await save();
    console.error(`tarvoid-provider: passkey registered for ${TEST_USER.sub} (${passkeys.size} ${store ? 'kept' : 'in memory'})`);
    ctx.status = 303;
    ctx.redirect(providerPath(ctx, `/interaction/${step.uid}?registered=1`));
  }

  async function login(ctx, step) {
    const response = await readResult(ctx);
    const expectedChallenge = takeChallenge(step.uid, 'authentication');
    const passkey = passkeys.get(response.id);
    if (!passkey) {
      throw new PasskeyRefused(store
        ? '这个通行密钥没有在本服务注册，或者已经被删除了。请点击“注册通行密钥”重新注册。'
        : '这个通行密钥没有在本服务注册，或者本服务重启后已经忘记了它。请点击“注册通行密钥”重新注册。',
      'unknown credential');
    }
    // A discoverable credential names its user; it must be the one it was registered for.
    if (response.response?.userHandle !== passkey.userHandle) {
      throw new PasskeyRefused('通行密钥验证失败，请再试一次。', 'user handle does not match');
    }
    let verification;
    try {
      verification = await verifyAuthenticationResponse({
        response,
        expectedChallenge,
        expectedOrigin: origin,
        expectedRPID: rpID,
        credential: passkey,
        requireUserVerification: true,
      });
    } catch (err) {
      throw new PasskeyRefused('通行密钥验证失败，请再试一次。', err.message);
    }
    if (!verification.verified) throw new PasskeyRefused('通行密钥验证失败，请再试一次。', 'not verified');

    passkey.counter = verification.authenticationInfo.newCounter;
    await save();
    challenges.delete(step.uid);
    await step.finishLogin(passkey.accountId);
  }

  return {
    async page(ctx, step) {
      const registered = ctx.query.registered === '1' && passkeysOf(TEST_USER.sub).length > 0;
      await render(ctx, step, registered
        ? { message: { text: '通行密钥已注册。现在可以用它登录。' }, kind: 'ok' }
        : {});
    },
    actions: {
      register: action('registration', register),
      login: action('sign-in', login),
    },
  };
}

// The UMD bundle of @simplewebauthn/browser. Its "exports" hide the file from import, so it is
// found next to the package's main module (<package>/script/index.js).
function browserBundle() {
  const main = createRequire(import.meta.url).resolve('@simplewebauthn/browser');
  return path.join(path.dirname(path.dirname(main)), 'dist', 'bundle', 'index.umd.min.js');
}

// GET /assets/simplewebauthn-browser.js (the library's UMD bundle from node_modules, defining
// window.SimpleWebAuthnBrowser) and GET /assets/passkey-login.js (the page's own script).
export function passkeyAssets() {
  const publicDir = path.join(path.dirname(path.dirname(fileURLToPath(import.meta.url))), 'public');
  const assets = new Map([
    ['/assets/simplewebauthn-browser.js', readFileSync(browserBundle())],
    ['/assets/passkey-login.js', readFileSync(path.join(publicDir, 'passkey-login.js'))],
  ]);

  return async function servePasskeyAssets(ctx, next) {
    const body = assets.get(ctx.path);
    if (!body || (ctx.method !== 'GET' && ctx.method !== 'HEAD')) return next();
    ctx.type = 'application/javascript; charset=utf-8';
    ctx.set('X-Content-Type-Options', 'nosniff');
    ctx.set('Cache-Control', 'no-cache');
    ctx.body = body;
  };
}
