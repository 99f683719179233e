// SPDX-License-Identifier: MIT
// --state-dir: a restart on the same folder keeps the session, the refresh token, the signing key
// and the browser's single sign-on session; the folder and its files are private; expired
// records are dropped when loaded; a damaged file stops the start and is left as it was. Without
// the option a restart forgets the refresh token. (Passkeys across a restart: tests/browser.)
import assert from 'node:assert/strict';
import { readFile, readdir, stat, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  CLIENT_ID, LOGOUT_URI, REDIRECT_URI,
  authorizationUrl, browse, callbackParams, jwtPayload, makeTls, pkce, postForm, request, startProvider,
} from '../testing/harness.mjs';

let tls;
before(async () => { tls = await makeTls(); });
after(() => tls?.remove());

async function signIn(issuer, jar) {
  const { verifier, challenge } = pkce();
  const result = await browse(authorizationUrl(issuer, { code_challenge: challenge }), { jar, ca: tls.caFile, verbose: true });
  assert.equal(result.code, 0, result.stderr);
  const { params } = callbackParams(result.stdout.trim());
  const tokens = await postForm(`${issuer}/token`, {
    client_id: CLIENT_ID, grant_type: 'authorization_code', code: params.code, code_verifier: verifier, redirect_uri: REDIRECT_URI,
  }, { ca: tls.ca });
  assert.equal(tokens.status, 200, tokens.text);
  return { tokens: tokens.json, log: result.stderr };
}

const refresh = (issuer, refreshToken) => postForm(`${issuer}/token`,
  { client_id: CLIENT_ID, grant_type: 'refresh_token', refresh_token: refreshToken }, { ca: tls.ca });

async function restart(provider, port, args) {
  assert.equal(await provider.stop(), 0, provider.out.stderr);
  const again = startProvider(tls, args, { port });
  return [again, await again.ready];
}

describe('with --state-dir', () => {
  let dir;
  let provider;
  let issuer;
  let port;
  let args;

  before(async () => {
    dir = path.join(tls.stateDir, 'provider');
    args = ['--login', 'simple', '--state-dir', dir];
    provider = startProvider(tls, args);
    issuer = await provider.ready;
    port = new URL(issuer).port;
  });
  after(() => provider?.stop());

  test('a restart keeps the session: refresh, userinfo, the browser\'s sign-on and the logout hint', async () => {
    const jar = path.join(tls.stateDir, 'jar.json');
    const { tokens } = await signIn(issuer, jar);
    [provider] = await restart(provider, port, args);

    const refreshed = await refresh(issuer, tokens.refresh_token);
    assert.equal(refreshed.status, 200, refreshed.text);
    assert.notEqual(refreshed.json.refresh_token, tokens.refresh_token, 'rotated');
    assert.equal(jwtPayload(refreshed.json.id_token).sub, 'tarvo-test-user');
    const jwks = await request(`${issuer}/jwks`, { ca: tls.ca });
    assert.equal(jwks.json.keys.length, 1);
    assert.equal(jwks.json.keys[0].kid, JSON.parse(Buffer.from(tokens.id_token.split('.')[0], 'base64url')).kid,
      'the key that signed the ID token before the restart still signs');
    const userinfo = await request(`${issuer}/me`, { ca: tls.ca, headers: { authorization: `Bearer ${tokens.access_token}` } });
    assert.equal(userinfo.status, 200, userinfo.text);

    // The rotated token is what the app keeps; after one more restart it still refreshes, and
    // the one used before it no longer does.
    [provider] = await restart(provider, port, args);
    assert.equal((await refresh(issuer, refreshed.json.refresh_token)).status, 200);
    assert.equal((await refresh(issuer, tokens.refresh_token)).status, 400);

    const again = await signIn(issuer, jar);
    assert.doesNotMatch(again.log, /POST/, 'the browser\'s session from before the restart spares the login page');

    const logout = new URL(`${issuer}/session/end`);
    logout.searchParams.set('id_token_hint', tokens.id_token);
    logout.searchParams.set('post_logout_redirect_uri', LOGOUT_URI);
    const ended = await browse(logout.href, { jar, ca: tls.caFile });
    assert.equal(ended.code, 0, ended.stderr);
    assert.equal(ended.stdout.trim(), LOGOUT_URI, 'an ID token from before the restart is a valid hint');
  });

  test('the folder is 0700 and its files 0600, with no temporary file left', async () => {
    assert.equal((await stat(dir)).mode & 0o777, 0o700);
    const names = (await readdir(dir)).sort();
    assert.deepEqual(names, ['keys.json', 'oidc.json']);
    for (const name of names) assert.equal((await stat(path.join(dir, name))).mode & 0o777, 0o600, name);
  });

  test('expired records are dropped when loaded', async () => {
    assert.equal(await provider.stop(), 0);
    const file = path.join(dir, 'oidc.json');
    const stored = JSON.parse(await readFile(file, 'utf8'));
    stored.records.push(['RefreshToken:stale', { payload: { jti: 'stale', kind: 'RefreshToken' }, expiresAt: Date.now() - 1000 }]);
    await writeFile(file, JSON.stringify(stored));
    provider = startProvider(tls, args, { port });
    issuer = await provider.ready;
    assert.equal((await refresh(issuer, 'stale')).status, 400);
    // Any write drops it from the file too: a sign-in writes.
    await signIn(issuer, path.join(tls.stateDir, 'jar-2.json'));
    const now = JSON.parse(await readFile(file, 'utf8')).records;
    assert.ok(!now.some(([key]) => key === 'RefreshToken:stale'));
  });

  test('a damaged state file stops the start with its name and is left as it was', async () => {
    assert.equal(await provider.stop(), 0);
    const file = path.join(dir, 'oidc.json');
    const kept = await readFile(file, 'utf8');
    await writeFile(file, `${kept.slice(0, 20)}`);
    const broken = startProvider(tls, args, { port });
    await assert.rejects(broken.ready, /not valid JSON/);
    assert.equal(await broken.exited, 1);
    assert.match(broken.out.stderr, new RegExp(`${file.replaceAll('/', '\\/')} is not valid JSON.*scripts/demo --reset`));
    assert.equal(await readFile(file, 'utf8'), kept.slice(0, 20));
    await writeFile(file, kept);
    provider = startProvider(tls, args, { port });
    await provider.ready;
  });
});

test('without --state-dir a restart forgets the refresh token', async () => {
  let provider = startProvider(tls, ['--login', 'simple']);
  const issuer = await provider.ready;
  const { tokens } = await signIn(issuer, path.join(tls.stateDir, 'jar-memory.json'));
  [provider] = await restart(provider, new URL(issuer).port, ['--login', 'simple']);
  try {
    const refreshed = await refresh(issuer, tokens.refresh_token);
    assert.equal(refreshed.status, 400);
    assert.equal(refreshed.json.error, 'invalid_grant');
  } finally {
    await provider.stop();
  }
});
