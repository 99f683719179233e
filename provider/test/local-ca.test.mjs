// scripts/local-ca: where it puts things, that a second run keeps them, and that a leaf from an
// earlier CA is made again.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { X509Certificate } from 'node:crypto';
import { readFile, rm } from 'node:fs/promises';
import path from 'node:path';
import { after, test } from 'node:test';
import { promisify } from 'node:util';

import { localCa, tempDir } from '../testing/harness.mjs';

const dirs = [];
after(() => Promise.all(dirs.map((d) => rm(d, { recursive: true, force: true }))));

async function certs(state) {
  const ca = new X509Certificate(await readFile(path.join(state, 'ca', 'rootCA.pem')));
  const leaf = new X509Certificate(await readFile(path.join(state, 'tls', 'localhost.pem')));
  return { ca, leaf };
}

test('local-ca makes a CA and a localhost leaf once and then reuses them', async () => {
  const state = await tempDir();
  dirs.push(state);

  const first = await localCa(state);
  assert.equal(first.stdout, `${state}\n`, 'stdout is the state folder alone');
  const made = await certs(state);
  assert.ok(made.leaf.verify(made.ca.publicKey), 'the leaf is signed by the CA');
  assert.ok(made.leaf.checkHost('localhost'));
  assert.ok(made.leaf.checkIP('127.0.0.1'));
  assert.ok(made.leaf.checkIP('::1'));
  await readFile(path.join(state, 'tls', 'localhost-key.pem'));

  const second = await localCa(state);
  assert.equal(second.stdout.trim().split('\n').at(-1), state);
  const kept = await certs(state);
  assert.equal(kept.ca.fingerprint256, made.ca.fingerprint256);
  assert.equal(kept.leaf.fingerprint256, made.leaf.fingerprint256);

  // A new CA (the old one deleted) must not leave a leaf it did not sign.
  await rm(path.join(state, 'ca'), { recursive: true });
  await localCa(state);
  const renewed = await certs(state);
  assert.notEqual(renewed.ca.fingerprint256, made.ca.fingerprint256);
  assert.ok(renewed.leaf.verify(renewed.ca.publicKey));
});

test('XDG_STATE_HOME is used when TARVOID_STATE_DIR is not set', async () => {
  const xdg = await tempDir();
  dirs.push(xdg);
  const env = { ...process.env, XDG_STATE_HOME: xdg };
  delete env.TARVOID_STATE_DIR;
  const { stdout } = await promisify(execFile)(path.resolve(import.meta.dirname, '../../scripts/local-ca'), [], { env });
  assert.equal(stdout, `${path.join(xdg, 'tarvoid-demo')}\n`);
});
