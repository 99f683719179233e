// The provider as the app meets it, with the simple login page on: discovery, sign-in through the
// browser, the token endpoint, userinfo, refresh, logout, and the test endpoints.
import assert from 'node:assert/strict';
import https from 'node:https';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  CLIENT_ID, LOGOUT_URI, REDIRECT_URI,
  authorizationUrl, browse, callbackParams, jwtPayload, makeTls, pkce, postForm, request,
  startProvider,
} from '../testing/harness.mjs';

let tls;
let provider;
let issuer;
let ca;

before(async () => {
  tls = await makeTls();
  ca = tls.ca;
  provider = startProvider(tls, ['--login', 'simple', '--test-endpoints']);
  issuer = await provider.ready;
});

after(async () => {
  await provider?.stop();
  await tls?.remove();
});

const token = (fields) => postForm(`${issuer}/token`, { client_id: CLIENT_ID, ...fields }, { ca });

// Signs in through browse.mjs and answers the callback parameters and the PKCE verifier.
async function signIn(jar, params = {}) {
  const { verifier, challenge } = pkce();
  const url = authorizationUrl(issuer, { code_challenge: challenge, ...params });
  const result = await browse(url, { jar, ca: tls.caFile, verbose: true });
  assert.equal(result.code, 0, result.stderr);
  const { base, params: got } = callbackParams(result.stdout.trim());
  assert.equal(base, REDIRECT_URI);
  return { ...got, verifier, log: result.stderr, sent: new URL(url).searchParams };
}

test('the ready line names the issuer, which discovery repeats exactly', async () => {
  assert.match(provider.out.stdout, /^tarvoid-provider ready https:\/\/localhost:\d+\n$/);
  const { status, json } = await request(`${issuer}/.well-known/openid-configuration`, { ca });
  assert.equal(status, 200);
  assert.equal(json.issuer, issuer);
  assert.deepEqual(json.code_challenge_methods_supported, ['S256']);
  assert.deepEqual(json.response_types_supported, ['code']);
  assert.equal(json.end_session_endpoint, `${issuer}/session/end`);
  assert.equal(json.revocation_endpoint, `${issuer}/token/revocation`);
  for (const scope of ['openid', 'profile', 'email', 'groups', 'offline_access']) {
    assert.ok(json.scopes_supported.includes(scope), scope);
  }
  for (const endpoint of ['authorization_endpoint', 'token_endpoint', 'userinfo_endpoint', 'jwks_uri']) {
    assert.ok(json[endpoint].startsWith(`${issuer}/`), endpoint);
  }
});

test('without --headless-login the login page is shown, and 取消 returns access_denied', async () => {
  // Cookies by name only: enough for one sign-in on one host.
  const cookies = new Map();
  const send = async (url, options = {}) => {
    const res = await request(new URL(url, issuer), {
      ...options, ca, headers: { accept: 'text/html', cookie: [...cookies].map((c) => c.join('=')).join('; '), ...options.headers },
    });
    for (const c of res.headers['set-cookie'] ?? []) {
      const [pair] = c.split(';');
      cookies.set(pair.slice(0, pair.indexOf('=')), pair.slice(pair.indexOf('=') + 1));
    }
    return res;
  };

  const { challenge } = pkce();
  const start = await send(authorizationUrl(issuer, { code_challenge: challenge, state: 's1' }));
  assert.equal(start.status, 303);
  const page = await send(start.headers.location);
  assert.equal(page.status, 200);
  assert.match(page.headers['content-type'], /^text\/html/);
  assert.match(page.text, /<html lang="zh-CN">/);
  assert.match(page.text, /以测试用户登录/);
  assert.match(page.text, /<form method="post" action="\/interaction\/[\w-]+\/login">/);

  const abort = /<form method="post" action="(\/interaction\/[\w-]+\/abort)">/.exec(page.text);
  assert.ok(abort, 'the page has a cancel form');
  const cancelled = await send(abort[1], { method: 'POST', headers: { 'content-type': 'application/x-www-form-urlencoded' }, body: '' });
  assert.equal(cancelled.status, 303);
  const back = await send(cancelled.headers.location);
  assert.equal(back.status, 303);
  const { base, params } = callbackParams(back.headers.location);
  assert.equal(base, REDIRECT_URI);
  assert.equal(params.error, 'access_denied');
  assert.equal(params.state, 's1');
});

describe('sign-in, tokens, refresh and logout', () => {
  let jar;
  let first;
  let tokens;

  before(() => { jar = path.join(tls.stateDir, 'jar.json'); });

  test('browse.mjs signs in through the login page and lands on the app callback', async () => {
    first = await signIn(jar);
    assert.match(first.log, /POST \S+\/interaction\/[\w-]+\/login -> 303/);
    assert.equal(first.state, first.sent.get('state'));
    assert.equal(first.iss, issuer);
    assert.ok(first.code);
  });

  test('the code and verifier buy access, refresh and ID tokens', async () => {
    const { status, json } = await token({
      grant_type: 'authorization_code', code: first.code, code_verifier: first.verifier, redirect_uri: REDIRECT_URI,
    });
    assert.equal(status, 200, JSON.stringify(json));
    assert.equal(json.token_type, 'Bearer');
    assert.equal(json.scope, 'openid profile email groups offline_access');
    assert.ok(json.access_token && json.refresh_token && json.id_token);
    assert.equal(json.access_token.split('.').length, 1, 'the access token is opaque');

    const claims = jwtPayload(json.id_token);
    assert.equal(claims.iss, issuer);
    assert.equal(claims.aud, CLIENT_ID);
    assert.equal(claims.sub, 'tarvo-test-user');
    assert.equal(claims.nonce, first.sent.get('nonce'));
    assert.ok(claims.exp > Date.now() / 1000 && claims.iat <= claims.exp);
    tokens = json;
  });

  test('userinfo answers the claims of the granted scopes', async () => {
    const { status, json } = await request(`${issuer}/me`, {
      ca, headers: { authorization: `Bearer ${tokens.access_token}` },
    });
    assert.equal(status, 200);
    assert.deepEqual(json, {
      sub: 'tarvo-test-user',
      name: '测试用户',
      preferred_username: 'tester',
      email: 'tester@tarvoid.test',
      groups: ['demo', 'developers'],
    });
  });

  test('a used code is refused and takes its tokens with it', async () => {
    const replay = await token({
      grant_type: 'authorization_code', code: first.code, code_verifier: first.verifier, redirect_uri: REDIRECT_URI,
    });
    assert.equal(replay.status, 400);
    assert.equal(replay.json.error, 'invalid_grant');
    const info = await request(`${issuer}/me`, { ca, headers: { authorization: `Bearer ${tokens.access_token}` } });
    assert.equal(info.status, 401);
  });

  test('refresh rotates the refresh token and answers a new ID token', async () => {
    const again = await signIn(jar);
    assert.doesNotMatch(again.log, /POST/, 'the session in the jar spares the login page');
    const { json: issued } = await token({
      grant_type: 'authorization_code', code: again.code, code_verifier: again.verifier, redirect_uri: REDIRECT_URI,
    });

    const { status, json } = await token({ grant_type: 'refresh_token', refresh_token: issued.refresh_token });
    assert.equal(status, 200, JSON.stringify(json));
    assert.ok(json.refresh_token && json.refresh_token !== issued.refresh_token);
    assert.ok(json.access_token && json.access_token !== issued.access_token);
    // Within one second the new ID token may equal the old one byte for byte (same iat).
    const claims = jwtPayload(json.id_token);
    assert.equal(claims.sub, 'tarvo-test-user');
    assert.equal(claims.iss, issuer);
    assert.equal(claims.aud, CLIENT_ID);
    assert.equal(claims.nonce, again.sent.get('nonce'), 'the refreshed ID token keeps the nonce');
    assert.ok(claims.iat >= jwtPayload(issued.id_token).iat);

    const reuse = await token({ grant_type: 'refresh_token', refresh_token: issued.refresh_token });
    assert.equal(reuse.status, 400);
    assert.equal(reuse.json.error, 'invalid_grant');
    tokens = json;
  });

  test('a public client revokes its refresh token, and with it the grant', async () => {
    const again = await signIn(jar);
    const { json: issued } = await token({
      grant_type: 'authorization_code', code: again.code, code_verifier: again.verifier, redirect_uri: REDIRECT_URI,
    });
    const revoke = (fields) => postForm(`${issuer}/token/revocation`, { client_id: CLIENT_ID, ...fields }, { ca });
    assert.equal((await revoke({ token: issued.refresh_token, token_type_hint: 'refresh_token' })).status, 200);
    const refused = await token({ grant_type: 'refresh_token', refresh_token: issued.refresh_token });
    assert.equal(refused.status, 400);
    assert.equal(refused.json.error, 'invalid_grant');
    const info = await request(`${issuer}/me`, { ca, headers: { authorization: `Bearer ${issued.access_token}` } });
    assert.equal(info.status, 401);
    // A token that is no longer valid, or never was, is answered 200 as well (RFC 7009 section 2.2).
    assert.equal((await revoke({ token: issued.access_token, token_type_hint: 'access_token' })).status, 200);
    assert.equal((await revoke({ token: 'not-a-token', token_type_hint: 'refresh_token' })).status, 200);
  });

  test('logout confirms, returns to the app and ends the session', async () => {
    const url = new URL(`${issuer}/session/end`);
    url.searchParams.set('id_token_hint', tokens.id_token);
    url.searchParams.set('post_logout_redirect_uri', LOGOUT_URI);
    url.searchParams.set('state', 'bye+&=');
    const result = await browse(url.href, { jar, ca: tls.caFile, verbose: true });
    assert.equal(result.code, 0, result.stderr);
    assert.match(result.stderr, /submitting the form to \S+\/session\/end\/confirm with logout=yes/);
    const { base, params } = callbackParams(result.stdout.trim());
    assert.equal(base, LOGOUT_URI);
    assert.deepEqual(params, { state: 'bye+&=' });

    const next = await signIn(jar);
    assert.match(next.log, /POST \S+\/login -> 303/, 'after logout the login page is back');
  });
});

describe('PKCE is required, S256 only', () => {
  for (const [name, params, error] of [
    ['no code_challenge', { code_challenge: undefined, code_challenge_method: undefined }, 'invalid_request'],
    ['method plain', { code_challenge: pkce().verifier, code_challenge_method: 'plain' }, 'invalid_request'],
  ]) {
    test(`authorization with ${name} returns ${error} to the app`, async () => {
      const result = await browse(authorizationUrl(issuer, params), { ca: tls.caFile });
      assert.equal(result.code, 0, result.stderr);
      const { base, params: got } = callbackParams(result.stdout.trim());
      assert.equal(base, REDIRECT_URI);
      assert.equal(got.error, error);
    });
  }

  for (const [name, verifier] of [['a wrong verifier', pkce().verifier], ['no verifier', undefined]]) {
    test(`the token endpoint refuses a code with ${name}`, async () => {
      const jar = path.join(tls.stateDir, `jar-pkce-${verifier ? 'wrong' : 'none'}.json`);
      const { code } = await signIn(jar);
      const fields = { grant_type: 'authorization_code', code, redirect_uri: REDIRECT_URI };
      if (verifier) fields.code_verifier = verifier;
      const { status, json } = await token(fields);
      assert.equal(status, 400);
      assert.match(json.error, /^invalid_(grant|request)$/);
    });
  }
});

describe('test endpoints', () => {
  test('echo-form decodes like the token endpoint and keeps body order', async () => {
    const values = ['a+b', 'x&y=z', '100%', 'two  spaces', '测试 ✓', '', '%zz'];
    const encoded = values.map((v, i) => `v${i}=${encodeURIComponent(v)}`);
    const body = [
      ...encoded,
      'plus=1+2', // a raw "+" is a space
      'v0=again', // repeated names stay, in place
      'noequals',
      `${encodeURIComponent('键 名')}=${encodeURIComponent('值')}`,
    ].join('&');

    const { status, json } = await postForm(`${issuer}/test/echo-form`, body, { ca });
    assert.equal(status, 200);
    assert.deepEqual(json.pairs, [
      ...values.map((v, i) => [`v${i}`, v]),
      ['plus', '1 2'],
      ['v0', 'again'],
      ['noequals', ''],
      ['键 名', '值'],
    ]);
  });

  test('echo-form refuses a body that is not a form', async () => {
    const { status } = await request(`${issuer}/test/echo-form`, {
      method: 'POST', ca, headers: { 'content-type': 'application/json' }, body: '{"a":1}',
    });
    assert.equal(status, 415);
  });

  test('stats count TCP connections and TLS handshakes since the last reset', async () => {
    const kept = new https.Agent({ keepAlive: true, maxSockets: 1, ca });
    const fresh = () => new https.Agent({ keepAlive: false, ca });
    try {
      assert.equal((await request(`${issuer}/test/stats/reset`, { method: 'POST', agent: kept })).status, 204);
      await request(`${issuer}/.well-known/openid-configuration`, { agent: kept });
      const reused = await request(`${issuer}/test/stats`, { agent: kept });
      assert.deepEqual(reused.json, { tcpConnections: 0, tlsHandshakes: 0, tlsResumed: 0, requests: 2 });

      await request(`${issuer}/.well-known/openid-configuration`, { agent: fresh() });
      const counted = await request(`${issuer}/test/stats`, { agent: fresh() });
      assert.equal(counted.json.tcpConnections, 2);
      assert.equal(counted.json.tlsHandshakes, 2);
      assert.equal(counted.json.requests, 4);
    } finally {
      kept.destroy();
    }
  });

  test('fail-once makes the next request for a path fail, and only that one', async () => {
    assert.equal((await request(`${issuer}/test/fail-once/.well-known/openid-configuration`, { method: 'POST', ca })).status, 204);
    const failed = await request(`${issuer}/.well-known/openid-configuration`, { ca });
    assert.equal(failed.status, 503);
    assert.equal(failed.json.error, 'temporarily_unavailable');
    assert.equal((await request(`${issuer}/.well-known/openid-configuration`, { ca })).status, 200);
  });

  test('fail-once takes another 5xx status, and stall-once leaves the next request unanswered', async () => {
    const path = '.well-known/openid-configuration';
    assert.equal((await request(`${issuer}/test/fail-once/${path}?status=500`, { method: 'POST', ca })).status, 204);
    assert.equal((await request(`${issuer}/${path}`, { ca })).status, 500);
    assert.equal((await request(`${issuer}/test/fail-once/${path}?status=404`, { method: 'POST', ca })).status, 400);
    assert.equal((await request(`${issuer}/test/stall-once/${path}`, { method: 'POST', ca })).status, 204);
    const stalled = await new Promise((resolve) => {
      const req = https.get(`${issuer}/${path}`, { ca, agent: false }, () => resolve('answered'));
      req.setTimeout(500, () => { req.destroy(); resolve('no answer'); });
      req.on('error', () => {});
    });
    assert.equal(stalled, 'no answer');
    assert.equal((await request(`${issuer}/${path}`, { ca })).status, 200);
  });

  test('bend-once changes members of the next JSON answer for a path, and only that one', async () => {
    const discovery = `${issuer}/.well-known/openid-configuration`;
    const bend = (body) => request(`${issuer}/test/bend-once/.well-known/openid-configuration`, { method: 'POST', ca, body });
    assert.equal((await bend('[1]')).status, 400);
    assert.equal((await bend(JSON.stringify({ token_endpoint: 'http://localhost/token', jwks_uri: null }))).status, 204);
    const bent = await request(discovery, { ca });
    assert.equal(bent.status, 200);
    assert.equal(bent.json.token_endpoint, 'http://localhost/token');
    assert.ok(!('jwks_uri' in bent.json));
    assert.equal(bent.json.issuer, issuer);
    const next = await request(discovery, { ca });
    assert.equal(next.json.token_endpoint, `${issuer}/token`);
    assert.ok(next.json.jwks_uri);
  });

  test('bend-callback-once changes the query of the next redirect to the app', async () => {
    const jar = path.join(tls.stateDir, 'bend-jar.json');
    const bend = (params) => request(`${issuer}/test/bend-callback-once`, { method: 'POST', ca, body: JSON.stringify(params) });
    assert.equal((await bend({ iss: 'https://evil.example', extra: 'x y' })).status, 204);
    const bent = await signIn(jar);
    assert.equal(bent.iss, 'https://evil.example');
    assert.equal(bent.extra, 'x y');
    assert.equal(bent.state, bent.sent.get('state'));
    assert.ok(bent.code);

    assert.equal((await bend({ iss: null })).status, 204);
    assert.ok(!('iss' in await signIn(jar)));
    assert.equal((await signIn(jar)).iss, issuer);
  });

  test('timings tell how long each request took, without its query', async () => {
    assert.equal((await request(`${issuer}/test/stats/reset`, { method: 'POST', ca })).status, 204);
    await request(`${issuer}/.well-known/openid-configuration?probe=1`, { ca });
    const { json } = await request(`${issuer}/test/timings`, { ca });
    assert.equal(json.requests.length, 1, JSON.stringify(json));
    const [discovery] = json.requests;
    assert.equal(discovery.method, 'GET');
    assert.equal(discovery.path, '/.well-known/openid-configuration');
    assert.ok(discovery.ms > 0 && discovery.ms < 5000, String(discovery.ms));
  });
});

test('nothing but the ready line reached stdout', () => {
  assert.equal(provider.out.stdout, `tarvoid-provider ready ${issuer}\n`);
});
