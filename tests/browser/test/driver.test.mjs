// drive.mjs as a journey test uses it: the fake xdg-open (bin/xdg-open) hands the app's URLs to
// the driver, which signs in (registering a passkey first) and later confirms the logout in the
// same browser, and runs the app's URL handler with each redirect to the app.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { chmod, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';

import {
  CLIENT_ID, LOGOUT_URI, REDIRECT_URI,
  authorizationUrl, callbackParams, makeTls, pkce, postForm, startProvider,
} from '../../../provider/testing/harness.mjs';

const here = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
const xdgOpen = path.join(here, 'bin', 'xdg-open');

let tls;
let provider;
let issuer;
let driver;
let control;
let appLog;
let seen = 0;

// Starts drive.mjs and waits for its ready line.
function startDriver(args, env) {
  const child = spawn(process.execPath, [path.join(here, 'drive.mjs'), ...args], {
    env, stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.setEncoding('utf8').on('data', (s) => { stderr += s; });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  const ready = new Promise((resolve, reject) => {
    let stdout = '';
    child.stdout.setEncoding('utf8').on('data', (s) => {
      stdout += s;
      const match = /^tarvoid-driver ready (\S+)\n/.exec(stdout);
      if (match) resolve(match[1]);
    });
    exited.then((code) => reject(new Error(`driver exited with ${code}:\n${stderr}`)));
  });
  return { child, ready, exited };
}

before(async () => {
  tls = await makeTls();
  provider = startProvider(tls);
  // The app's URL handler: writes the URL it was given to a log.
  appLog = path.join(tls.stateDir, 'app.log');
  const app = path.join(tls.stateDir, 'fake-app');
  await writeFile(app, '#!/bin/sh\nprintf \'%s\\n\' "$1" >> "$APP_LOG"\n');
  await chmod(app, 0o755);
  driver = startDriver(['--ca', tls.caFile, '--app', app], { ...process.env, APP_LOG: appLog });
  [issuer, control] = await Promise.all([provider.ready, driver.ready]);
});

after(async () => {
  if (driver && driver.child.exitCode === null) driver.child.kill('SIGTERM');
  await driver?.exited;
  await provider?.stop();
  await tls?.remove();
});

function runXdgOpen(url) {
  return new Promise((resolve) => {
    execFile(xdgOpen, [url], { env: { ...process.env, TARVOID_DRIVER: control } }, (err, stdout, stderr) => {
      resolve({ code: err ? err.code : 0, stderr });
    });
  });
}

// The driver's next event of `type` (events before it are passed over, an error fails).
async function next(type) {
  for (;;) {
    const res = await fetch(`${control}/events?after=${seen}&wait=15000`);
    const { events } = await res.json();
    assert.ok(events.length, `no ${type} event within 15 s`);
    for (const event of events) {
      seen = event.seq;
      assert.notEqual(event.type, 'error', JSON.stringify(event));
      if (event.type === type) return event;
    }
  }
}

let signIn;

test('xdg-open hands the authorization URL over and the app is run with the callback', async () => {
  const { verifier, challenge } = pkce();
  const url = authorizationUrl(issuer, { code_challenge: challenge });
  const started = Date.now();
  const { code, stderr } = await runXdgOpen(url);
  assert.equal(code, 0, stderr);
  assert.ok(Date.now() - started < 2000, 'xdg-open does not wait for the sign-in');

  assert.equal((await next('open')).url, url);
  const ran = await next('app-exit');
  assert.equal(ran.code, 0, ran.stderr);
  const { base, params } = callbackParams(ran.url);
  assert.equal(base, REDIRECT_URI);
  assert.equal(params.state, new URL(url).searchParams.get('state'));
  assert.deepEqual((await readFile(appLog, 'utf8')).split('\n'), [ran.url, '']);
  signIn = { params, verifier };
});

test('the logout, in the same browser session, runs the app with the post-logout redirect', async () => {
  const { json } = await postForm(`${issuer}/token`, {
    client_id: CLIENT_ID, grant_type: 'authorization_code', code: signIn.params.code,
    code_verifier: signIn.verifier, redirect_uri: REDIRECT_URI,
  }, { ca: tls.ca });
  const url = new URL(`${issuer}/session/end`);
  url.searchParams.set('id_token_hint', json.id_token);
  url.searchParams.set('post_logout_redirect_uri', LOGOUT_URI);
  url.searchParams.set('state', 'bye');

  assert.equal((await runXdgOpen(url.href)).code, 0);
  const ran = await next('app-exit');
  assert.equal(ran.url, `${LOGOUT_URI}?state=bye`);
  assert.equal(ran.code, 0, ran.stderr);
});

test('the driver opens http(s) URLs on loopback only', async () => {
  for (const url of ['https://example.com/', 'file:///etc/passwd', 'com.tarvoid.demo://oauth/callback']) {
    const res = await fetch(`${control}/open`, { method: 'POST', body: url });
    assert.equal(res.status, 400, url);
  }
});

test('POST /quit closes the browser and ends the driver with exit code 0', async () => {
  assert.equal((await fetch(`${control}/quit`, { method: 'POST' })).status, 204);
  assert.equal(await driver.exited, 0);
});
