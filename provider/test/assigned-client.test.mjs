// The second client, as a provider that assigns the client id and has no `groups` scope would
// register the app: its own scopes only, the app's scheme or a loopback redirect on any port of
// 127.0.0.1, and the request log the app's end-to-end tests read.
import assert from 'node:assert/strict';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  ASSIGNED_CLIENT_ID, ASSIGNED_CLIENT_SCOPES, LOOPBACK_LOGOUT_URI, LOOPBACK_REDIRECT_URI,
} from '../lib/config.mjs';
import {
  CLIENT_ID, LOGOUT_URI, REDIRECT_URI,
  authorizationUrl, browse, callbackParams, jwtPayload, makeTls, pkce, postForm, request, startProvider,
} from '../testing/harness.mjs';

const SCOPE = ASSIGNED_CLIENT_SCOPES.join(' ');

let tls;
let provider;
let issuer;
let ca;
let jar;

before(async () => {
  tls = await makeTls();
  ca = tls.ca;
  provider = startProvider(tls, ['--login', 'simple', '--test-endpoints']);
  issuer = await provider.ready;
  jar = path.join(tls.stateDir, 'assigned-jar.json');
});

after(async () => {
  await provider?.stop();
  await tls?.remove();
});

const token = (fields) => postForm(`${issuer}/token`, { client_id: ASSIGNED_CLIENT_ID, ...fields }, { ca });

// A listener on 127.0.0.1 that keeps the URL of each request and answers a page without a form
// (where browse.mjs stops).
async function loopbackListener(port = 0) {
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push(new URL(req.url, `http://${req.headers.host}`));
    res.writeHead(200, { 'content-type': 'text/plain; charset=utf-8' }).end('done\n');
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  return {
    port: server.address().port,
    seen,
    close: () => new Promise((resolve) => { server.close(resolve); }),
  };
}

// Where the authorization endpoint sends a request with these parameters, unfollowed: a client
// error page for a redirect it refuses, the login interaction otherwise.
async function authorizationAnswer(params) {
  const { challenge } = pkce();
  const url = authorizationUrl(issuer, { client_id: ASSIGNED_CLIENT_ID, scope: SCOPE, code_challenge: challenge, ...params });
  return request(url, { ca });
}

describe('the assigned client with the app scheme', () => {
  let tokens;

  test('signs in with its own scopes and gets a refresh token; aud is its id', async () => {
    await postForm(`${issuer}/test/requests/reset`, {}, { ca });
    const { verifier, challenge } = pkce();
    const url = authorizationUrl(issuer, { client_id: ASSIGNED_CLIENT_ID, scope: SCOPE, code_challenge: challenge });
    const result = await browse(url, { jar, ca: tls.caFile });
    assert.equal(result.code, 0, result.stderr);
    const { base, params } = callbackParams(result.stdout.trim());
    assert.equal(base, REDIRECT_URI);

    const { status, json } = await token({
      grant_type: 'authorization_code', code: params.code, code_verifier: verifier, redirect_uri: REDIRECT_URI,
    });
    assert.equal(status, 200, JSON.stringify(json));
    assert.equal(json.scope, SCOPE);
    assert.ok(json.refresh_token && json.id_token);
    const claims = jwtPayload(json.id_token);
    assert.equal(claims.aud, ASSIGNED_CLIENT_ID);
    assert.equal(claims.iss, issuer);
    tokens = json;

    const userinfo = await request(`${issuer}/me`, { ca, headers: { authorization: `Bearer ${json.access_token}` } });
    assert.equal(userinfo.status, 200);
    assert.equal(userinfo.json.groups, undefined);
  });

  test('refresh works for it, and the build client cannot redeem its refresh token', async () => {
    const other = await postForm(`${issuer}/token`, {
      client_id: CLIENT_ID, grant_type: 'refresh_token', refresh_token: tokens.refresh_token,
    }, { ca });
    assert.equal(other.status, 400);
    assert.equal(other.json.error, 'invalid_grant');
    const { status, json } = await token({ grant_type: 'refresh_token', refresh_token: tokens.refresh_token });
    assert.equal(status, 200, JSON.stringify(json));
    assert.equal(jwtPayload(json.id_token).aud, ASSIGNED_CLIENT_ID);
  });

  test('the request log names the client, the scopes and the redirect, and keeps no secret', async () => {
    const { json } = await request(`${issuer}/test/requests`, { ca });
    const requests = json.requests;
    const authorization = requests.find((r) => r.endpoint === 'authorization');
    assert.equal(authorization.client_id, ASSIGNED_CLIENT_ID);
    assert.equal(authorization.scope, SCOPE);
    assert.equal(authorization.redirect_uri, REDIRECT_URI);
    const grants = requests.filter((r) => r.endpoint === 'token' && r.status === 200)
      .map((r) => [r.grant_type, r.client_id, r.answered_scope]);
    assert.deepEqual(grants, [
      ['authorization_code', ASSIGNED_CLIENT_ID, SCOPE],
      ['refresh_token', ASSIGNED_CLIENT_ID, SCOPE],
    ]);
    const text = JSON.stringify(requests);
    for (const secret of [tokens.refresh_token, tokens.access_token, tokens.id_token]) assert.ok(!text.includes(secret));
    const kept = new Set(['endpoint', 'method', 'status', 'client_id', 'scope', 'redirect_uri',
      'post_logout_redirect_uri', 'grant_type', 'response_type', 'answered_scope']);
    for (const entry of requests) assert.deepEqual(Object.keys(entry).filter((key) => !kept.has(key)), []);
  });

  test('groups is not among its scopes', async () => {
    const answer = await authorizationAnswer({ scope: 'openid profile groups' });
    assert.equal(answer.status, 303);
    const location = new URL(answer.headers.location);
    assert.equal(`${location.protocol}//${location.host}${location.pathname}`, REDIRECT_URI);
    assert.equal(location.searchParams.get('error'), 'invalid_scope');
  });

  test('the build client keeps its own scheme redirect and scopes', async () => {
    const answer = await request(authorizationUrl(issuer, { code_challenge: pkce().challenge }), { ca });
    assert.equal(answer.status, 303);
    assert.match(answer.headers.location, /\/interaction\//);
    const loopback = await request(authorizationUrl(issuer, {
      code_challenge: pkce().challenge, redirect_uri: 'http://127.0.0.1:8765/callback',
    }), { ca });
    assert.equal(loopback.status, 400, 'the build client has no loopback redirect');
  });
});

describe('the assigned client with a loopback redirect', () => {
  // RFC 8252 section 7.3: the port of a loopback redirect is the client's to choose.
  for (const [name, redirectUri, accepted] of [
    ['a port the system picked', 'http://127.0.0.1:49321/callback', true],
    ['a fixed port', 'http://127.0.0.1:8765/callback', true],
    ['no port', LOOPBACK_REDIRECT_URI, true],
    ['localhost in place of 127.0.0.1', 'http://localhost:49321/callback', false],
    ['IPv6 loopback', 'http://[::1]:49321/callback', false],
    ['another path', 'http://127.0.0.1:49321/other', false],
    ['the logout path', 'http://127.0.0.1:49321/logout', false],
    ['https', 'https://127.0.0.1:49321/callback', false],
    ['another host', 'http://127.0.0.2:49321/callback', false],
  ]) {
    test(`${name}: ${accepted ? 'accepted' : 'refused'}`, async () => {
      const answer = await authorizationAnswer({ redirect_uri: redirectUri });
      if (accepted) {
        assert.equal(answer.status, 303, answer.text);
        assert.match(answer.headers.location, /\/interaction\//);
      } else {
        assert.equal(answer.status, 400, answer.text);
        assert.match(answer.text, /redirect_uri/);
      }
    });
  }

  test('a sign-in and logout through a listener on a port the system picked', async () => {
    const listener = await loopbackListener();
    try {
      const redirectUri = `http://127.0.0.1:${listener.port}/callback`;
      const { verifier, challenge } = pkce();
      const url = authorizationUrl(issuer, {
        client_id: ASSIGNED_CLIENT_ID, scope: SCOPE, redirect_uri: redirectUri, code_challenge: challenge,
      });
      await browse(url, { jar, ca: tls.caFile });
      assert.equal(listener.seen.length, 1);
      const callback = listener.seen[0];
      assert.equal(callback.pathname, '/callback');
      assert.ok(callback.searchParams.get('code'));

      // The code is redeemed only with the redirect URI it was issued for, port included.
      const wrongPort = await token({
        grant_type: 'authorization_code', code: callback.searchParams.get('code'), code_verifier: verifier,
        redirect_uri: `http://127.0.0.1:${listener.port === 8765 ? 8766 : 8765}/callback`,
      });
      assert.equal(wrongPort.status, 400);
      assert.equal(wrongPort.json.error, 'invalid_grant');
    } finally {
      await listener.close();
    }

    const again = await loopbackListener();
    try {
      const redirectUri = `http://127.0.0.1:${again.port}/callback`;
      const { verifier, challenge } = pkce();
      await browse(authorizationUrl(issuer, {
        client_id: ASSIGNED_CLIENT_ID, scope: SCOPE, redirect_uri: redirectUri, code_challenge: challenge,
      }), { jar, ca: tls.caFile });
      const code = again.seen.at(-1).searchParams.get('code');
      const { status, json } = await token({
        grant_type: 'authorization_code', code, code_verifier: verifier, redirect_uri: redirectUri,
      });
      assert.equal(status, 200, JSON.stringify(json));

      const logout = new URL(`${issuer}/session/end`);
      logout.searchParams.set('id_token_hint', json.id_token);
      logout.searchParams.set('post_logout_redirect_uri', `http://127.0.0.1:${again.port}/logout`);
      logout.searchParams.set('state', 'bye');
      await browse(logout.href, { jar, ca: tls.caFile });
      const back = again.seen.at(-1);
      assert.equal(back.pathname, '/logout');
      assert.equal(back.searchParams.get('state'), 'bye');
    } finally {
      await again.close();
    }
  });

  test('the scheme post-logout URI stays registered beside the loopback one', async () => {
    const { verifier, challenge } = pkce();
    const result = await browse(authorizationUrl(issuer, {
      client_id: ASSIGNED_CLIENT_ID, scope: SCOPE, code_challenge: challenge,
    }), { jar, ca: tls.caFile });
    const { params } = callbackParams(result.stdout.trim());
    const { json } = await token({
      grant_type: 'authorization_code', code: params.code, code_verifier: verifier, redirect_uri: REDIRECT_URI,
    });
    const logout = new URL(`${issuer}/session/end`);
    logout.searchParams.set('id_token_hint', json.id_token);
    logout.searchParams.set('post_logout_redirect_uri', LOGOUT_URI);
    const out = await browse(logout.href, { jar, ca: tls.caFile });
    assert.equal(out.code, 0, out.stderr);
    assert.equal(callbackParams(out.stdout.trim()).base, LOGOUT_URI);
    assert.ok(LOOPBACK_LOGOUT_URI.startsWith('http://127.0.0.1/'));
  });
});
