// Passkeys at the local provider, in Chromium with a virtual authenticator: the errors before a
// passkey exists, registration, sign-in through a real authorization request (PKCE S256) and the
// token exchange, a forged assertion, and the logout confirmation.
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  CLIENT_ID, LOGOUT_URI, REDIRECT_URI,
  authorizationUrl, callbackParams, jwtPayload, makeTls, pkce, postForm, startProvider,
} from '../../../provider/testing/harness.mjs';
import { Journey, JourneyError } from '../lib/journey.mjs';

const outputDir = process.env.TARVOID_TEST_OUTPUT_DIR ?? path.join(tmpdir(), 'tarvoid-browser-output');

let tls;
let provider;
let issuer;
let journey;

before(async () => {
  tls = await makeTls();
  provider = startProvider(tls); // the passkey login is the default
  [issuer, journey] = await Promise.all([provider.ready, Journey.start({ caFile: tls.caFile })]);
});

after(async () => {
  await journey?.close();
  await provider?.stop();
  await tls?.remove();
});

// An authorization request as the app makes it; answers its URL and what the callback must match.
function authorization(params = {}) {
  const { verifier, challenge } = pkce();
  const url = authorizationUrl(issuer, { code_challenge: challenge, ...params });
  const sent = new URL(url).searchParams;
  return { url, verifier, state: sent.get('state'), nonce: sent.get('nonce') };
}

describe('sign-in and logout with a passkey', () => {
  let request;
  let tokens;

  test('without a registered passkey, sign-in says so and offers registration', async (t) => {
    request = authorization();
    const opened = await journey.open(request.url);
    assert.equal(opened.kind, 'passkey-login', JSON.stringify(opened));
    assert.match(opened.text, /还没有为测试用户注册通行密钥/);
    assert.match(opened.text, /在这台电脑上可以用：安全密钥（USB 或 NFC）；手机/);

    await mkdir(outputDir, { recursive: true });
    const screenshot = path.join(outputDir, 'passkey-page.png');
    await journey.page.screenshot({ path: screenshot, fullPage: true });
    t.diagnostic(`passkey page screenshot: ${screenshot}`);

    const err = await journey.signIn().catch((e) => e);
    assert.ok(err instanceof JourneyError, String(err));
    assert.match(err.state.status, /还没有注册通行密钥，无法登录。请先点击“注册通行密钥”/);
    assert.equal(journey.appUrls.length, 0);
  });

  test('a passkey registered for the test user signs in and the code buys tokens', async () => {
    const registered = await journey.registerPasskey();
    assert.match(registered.text, /通行密钥已注册。现在可以用它登录。/);
    const [credential, ...more] = await journey.authenticator.credentials();
    assert.equal(more.length, 0);
    assert.equal(credential.rpId, 'localhost');
    assert.equal(credential.isResidentCredential, true, 'a discoverable credential');
    assert.equal(Buffer.from(credential.userHandle, 'base64').toString(), 'tarvo-test-user');

    const { base, params } = callbackParams(await journey.signIn());
    assert.equal(base, REDIRECT_URI);
    assert.equal(params.state, request.state);
    assert.equal(params.iss, issuer);
    assert.ok(params.code);

    const { status, json } = await postForm(`${issuer}/token`, {
      client_id: CLIENT_ID, grant_type: 'authorization_code', code: params.code,
      code_verifier: request.verifier, redirect_uri: REDIRECT_URI,
    }, { ca: tls.ca });
    assert.equal(status, 200, JSON.stringify(json));
    assert.ok(json.access_token && json.refresh_token);
    const claims = jwtPayload(json.id_token);
    assert.equal(claims.sub, 'tarvo-test-user');
    assert.equal(claims.nonce, request.nonce);
    assert.equal(claims.iss, issuer);
    tokens = json;
    assert.deepEqual(journey.cspViolations, []);
  });

  test('an assertion with a broken signature is refused, and the next attempt signs in', async () => {
    // prompt=login asks for the passkey again although the browser holds a session now.
    const again = authorization({ prompt: 'login' });
    assert.equal((await journey.open(again.url)).kind, 'passkey-login');

    // The page's own result, with one bit of the signature flipped before the form goes out.
    // The next page the provider sends comes without this change.
    await journey.page.evaluate(() => {
      const submit = HTMLFormElement.prototype.submit;
      HTMLFormElement.prototype.submit = function submitTampered() {
        const result = JSON.parse(this.elements.response.value);
        const bytes = [...atob(result.response.signature.replaceAll('-', '+').replaceAll('_', '/'))];
        bytes[bytes.length - 1] = String.fromCharCode(bytes.at(-1).charCodeAt(0) ^ 1);
        result.response.signature = btoa(bytes.join('')).replaceAll('+', '-').replaceAll('/', '_').replace(/=+$/, '');
        this.elements.response.value = JSON.stringify(result);
        submit.call(this);
      };
    });
    const err = await journey.signIn().catch((e) => e);
    assert.ok(err instanceof JourneyError, String(err));
    assert.equal(err.state.kind, 'passkey-login', 'the page comes back with the message');
    assert.match(err.state.alert, /^通行密钥验证失败，请再试一次。/);

    const { params } = callbackParams(await journey.signIn());
    assert.equal(params.state, again.state);
    assert.ok(params.code);
  });

  test('logout asks for confirmation and returns to the post-logout redirect URI', async () => {
    const url = new URL(`${issuer}/session/end`);
    url.searchParams.set('id_token_hint', tokens.id_token);
    url.searchParams.set('post_logout_redirect_uri', LOGOUT_URI);
    url.searchParams.set('state', 'bye');
    const pages = [];
    const onResponse = (response) => { if (response.request().resourceType() === 'document') pages.push(response); };
    journey.page.on('response', onResponse);
    const opened = await journey.open(url.href);
    journey.page.off('response', onResponse);
    assert.equal(opened.kind, 'logout', JSON.stringify(opened));
    // The driver answers the redirect to the app itself, so Chromium never checks it against the
    // page's form-action, as it would at a real user's: the scheme must be allowed there.
    const csp = pages.find((response) => response.status() === 200)?.headers()['content-security-policy'];
    assert.match(csp, /form-action 'self' com\.tarvoid\.demo:(;|$)/);
    assert.match(opened.text, /应用 TarvoID Demo 请求退出登录。/);

    assert.equal(await journey.confirmLogout(), `${LOGOUT_URI}?state=bye`);
    // The session is gone: the next sign-in asks for the passkey again.
    assert.equal((await journey.open(authorization().url)).kind, 'passkey-login');
    assert.deepEqual(journey.cspViolations, []);
  });
});
