// --headless-login, --app-id, the offline_access fix-up, and the process itself: test endpoints
// off by default, SIGTERM, a port that is taken.
import assert from 'node:assert/strict';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';

import {
  CLIENT_ID, authorizationUrl, browse, callbackParams, makeTls, pkce, postForm, request,
  startProvider,
} from '../testing/harness.mjs';

const APP = 'org.example.headless';

let tls;
let provider;
let issuer;

before(async () => {
  tls = await makeTls();
  provider = startProvider(tls, ['--headless-login', '--app-id', APP]);
  issuer = await provider.ready;
});

after(async () => {
  await provider?.stop();
  await tls?.remove();
});

async function signIn(params) {
  const { verifier, challenge } = pkce();
  const redirectUri = `${APP}://oauth/callback`;
  const result = await browse(
    authorizationUrl(issuer, { redirect_uri: redirectUri, code_challenge: challenge, ...params }),
    { ca: tls.caFile, verbose: true },
  );
  assert.equal(result.code, 0, result.stderr);
  const { base, params: got } = callbackParams(result.stdout.trim());
  assert.equal(base, redirectUri);
  const { status, json } = await postForm(`${issuer}/token`, {
    client_id: CLIENT_ID, grant_type: 'authorization_code', code: got.code, code_verifier: verifier, redirect_uri: redirectUri,
  }, { ca: tls.ca });
  assert.equal(status, 200, JSON.stringify(json));
  return { log: result.stderr, tokens: json };
}

test('headless login reaches the callback through redirects only', async () => {
  const { log } = await signIn();
  assert.doesNotMatch(log, /-> 200|submitting/, log);
  assert.match(log, /\/interaction\//, 'login and consent still run as interactions');
});

describe('a refresh token exactly when offline_access is asked for', () => {
  for (const [scope, prompt, expected] of [
    ['openid offline_access', undefined, true],
    ['openid profile offline_access', 'login', true],
    ['openid offline_access', 'consent', true],
    ['openid profile', undefined, false],
  ]) {
    test(`scope "${scope}"${prompt ? `, prompt=${prompt}` : ''}`, async () => {
      const { tokens } = await signIn({ scope, prompt });
      assert.equal(tokens.scope, scope);
      assert.equal('refresh_token' in tokens, expected);
    });
  }
});

test('the test endpoints are off unless asked for', async () => {
  for (const [method, path] of [['POST', '/test/echo-form'], ['GET', '/test/stats'], ['GET', '/test/timings'],
    ['POST', '/test/stats/reset']]) {
    const { status } = method === 'POST'
      ? await postForm(`${issuer}${path}`, 'a=b', { ca: tls.ca })
      : await request(`${issuer}${path}`, { ca: tls.ca });
    assert.equal(status, 404, `${method} ${path}`);
  }
});

test('the web portal at / names the issuer and the discovery document', async () => {
  const { status, text: body } = await request(`${issuer}/`, { ca: tls.ca });
  assert.equal(status, 200);
  assert.match(body, /Tarvo ID Web 体验站/);
  assert.ok(body.includes(`${issuer}/.well-known/openid-configuration`));
});

// Whether this machine lets a process listen on ::1, asked of the system rather than of the
// provider under test.
async function hasIPv6Loopback() {
  const probe = net.createServer();
  try {
    await new Promise((resolve, reject) => {
      probe.once('error', reject);
      probe.listen(0, '::1', resolve);
    });
    return true;
  } catch {
    return false;
  } finally {
    probe.close();
  }
}

test('serves both loopback addresses', async (t) => {
  const port = new URL(issuer).port;
  const hosts = ['127.0.0.1', '[::1]'];
  if (!(await hasIPv6Loopback())) {
    t.diagnostic('this machine has no ::1; checked 127.0.0.1 only');
    hosts.pop();
  }
  for (const host of hosts) {
    const { status } = await request(`https://${host}:${port}/.well-known/openid-configuration`, { ca: tls.ca });
    assert.equal(status, 200, host);
  }
});

test('a second provider on a taken port fails with a message and no ready line', async () => {
  const second = startProvider(tls, [], { port: new URL(issuer).port });
  await assert.rejects(second.ready);
  assert.notEqual(await second.exited, 0);
  assert.match(second.out.stderr, /already in use/);
  assert.equal(second.out.stdout, '');
});

test('SIGTERM stops the provider with exit code 0', async () => {
  const other = startProvider(tls);
  await other.ready;
  assert.equal(await other.stop(), 0);
});
