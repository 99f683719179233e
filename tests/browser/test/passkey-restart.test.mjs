// SPDX-License-Identifier: MIT
// The demo's provider keeps its passkeys (provider/server.mjs --state-dir): a passkey registered
// before a restart signs in after it, its signature counter kept, and the refresh token from
// before the restart still refreshes.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  CLIENT_ID, REDIRECT_URI,
  authorizationUrl, callbackParams, makeTls, pkce, postForm, startProvider,
} from '../../../provider/testing/harness.mjs';
import { Journey } from '../lib/journey.mjs';

let tls;
let provider;
let journey;
let args;

before(async () => {
  tls = await makeTls();
  args = ['--state-dir', path.join(tls.stateDir, 'provider')];
  journey = await Journey.start({ caFile: tls.caFile });
});

after(async () => {
  await journey?.close();
  await provider?.stop();
  await tls?.remove();
});

// A sign-in with the passkey (asked for again by prompt=login); answers the tokens.
async function signIn(issuer) {
  const { verifier, challenge } = pkce();
  assert.equal((await journey.open(authorizationUrl(issuer, { code_challenge: challenge, prompt: 'login' }))).kind,
    'passkey-login');
  const { params } = callbackParams(await journey.signIn());
  const { status, json } = await postForm(`${issuer}/token`, {
    client_id: CLIENT_ID, grant_type: 'authorization_code', code: params.code, code_verifier: verifier, redirect_uri: REDIRECT_URI,
  }, { ca: tls.ca });
  assert.equal(status, 200, JSON.stringify(json));
  return json;
}

async function storedCounter() {
  const { passkeys } = JSON.parse(await readFile(path.join(tls.stateDir, 'provider', 'passkeys.json'), 'utf8'));
  assert.equal(passkeys.length, 1);
  return passkeys[0].counter;
}

test('a passkey registered before a restart signs in after it, and the old refresh token refreshes', async () => {
  provider = startProvider(tls, args);
  const issuer = await provider.ready;
  const port = new URL(issuer).port;
  assert.equal((await journey.open(authorizationUrl(issuer, { code_challenge: pkce().challenge }))).kind, 'passkey-login');
  await journey.registerPasskey();
  const before = await signIn(issuer);
  const [credential] = await journey.authenticator.credentials();
  assert.equal(await storedCounter(), credential.signCount, 'the counter of the last sign-in is on disk');

  assert.equal(await provider.stop(), 0);
  provider = startProvider(tls, args, { port });
  assert.equal(await provider.ready, issuer);

  const opened = await journey.open(authorizationUrl(issuer, { code_challenge: pkce().challenge, prompt: 'login' }));
  assert.match(opened.text, /注册的通行密钥保存在本机的演示状态文件夹中，服务重启后仍然可以登录/);
  const { params } = callbackParams(await journey.signIn());
  assert.ok(params.code, 'signed in with the passkey from before the restart');
  assert.ok(await storedCounter() > credential.signCount);

  const refreshed = await postForm(`${issuer}/token`,
    { client_id: CLIENT_ID, grant_type: 'refresh_token', refresh_token: before.refresh_token }, { ca: tls.ca });
  assert.equal(refreshed.status, 200, refreshed.text);
});
