// Helpers for the provider's tests: a throw-away CA and certificate, a provider process on a free
// port, the browse.mjs tool, and small HTTPS calls. Kept out of test/ so that the test runner
// does not take this file for a test.
import { execFile, spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import https from 'node:https';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const run = promisify(execFile);
const providerDir = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
export const repoDir = path.dirname(providerDir);
export const serverScript = path.join(providerDir, 'server.mjs');
export const browseScript = path.join(providerDir, 'tools', 'browse.mjs');
export const localCaScript = path.join(repoDir, 'scripts', 'local-ca');

export const CLIENT_ID = 'tarvoid-demo-ios';
export const APP_ID = 'com.tarvoid.demo';
export const REDIRECT_URI = `${APP_ID}://oauth/callback`;
export const LOGOUT_URI = `${APP_ID}://oauth/logout`;

export async function tempDir(prefix = 'tarvoid-provider-test-') {
  return mkdtemp(path.join(tmpdir(), prefix));
}

// Runs scripts/local-ca with TARVOID_STATE_DIR=stateDir; answers its stdout and stderr.
export async function localCa(stateDir, args = []) {
  return run(localCaScript, args, { env: { ...process.env, TARVOID_STATE_DIR: stateDir } });
}

// A fresh state folder with a CA and the localhost certificate in it.
export async function makeTls() {
  const stateDir = await tempDir();
  await localCa(stateDir);
  const caFile = path.join(stateDir, 'ca', 'rootCA.pem');
  return {
    stateDir,
    tlsDir: path.join(stateDir, 'tls'),
    caFile,
    ca: await readFile(caFile, 'utf8'),
    remove: () => rm(stateDir, { recursive: true, force: true }),
  };
}

// Starts server.mjs and waits for its ready line. `stop()` sends SIGTERM and answers the exit code.
export function startProvider(tls, args = [], { port = '0', timeoutMs = 20_000 } = {}) {
  const child = spawn(process.execPath, [serverScript, '--port', port, '--tls-dir', tls.tlsDir, ...args], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const out = { stdout: '', stderr: '' };
  child.stdout.setEncoding('utf8').on('data', (s) => { out.stdout += s; });
  child.stderr.setEncoding('utf8').on('data', (s) => { out.stderr += s; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(code ?? signal)));

  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no ready line within ${timeoutMs} ms:\n${out.stderr}`)), timeoutMs);
    const onData = () => {
      const match = /^tarvoid-provider ready (\S+)\n/.exec(out.stdout);
      if (!match) return;
      clearTimeout(timer);
      child.stdout.off('data', onData);
      resolve(match[1]);
    };
    child.stdout.on('data', onData);
    exited.then((code) => {
      clearTimeout(timer);
      reject(new Error(`provider exited with ${code} before it was ready:\n${out.stderr}`));
    });
  });

  return {
    child,
    out,
    exited,
    ready,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      return exited;
    },
  };
}

// Runs tools/browse.mjs; answers { code, stdout, stderr }.
export function browse(url, { jar, ca, verbose = false, env } = {}) {
  const args = [browseScript, url];
  if (jar) args.push('--jar', jar);
  if (ca) args.push('--ca', ca);
  if (verbose) args.push('--verbose');
  return new Promise((resolve) => {
    execFile(process.execPath, args, { env: env ?? process.env }, (err, stdout, stderr) => {
      resolve({ code: err ? err.code : 0, stdout, stderr });
    });
  });
}

export function pkce() {
  const verifier = randomBytes(32).toString('base64url');
  return { verifier, challenge: createHash('sha256').update(verifier).digest('base64url') };
}

export function authorizationUrl(issuer, params = {}) {
  const url = new URL('/auth', issuer);
  const all = {
    client_id: CLIENT_ID,
    response_type: 'code',
    redirect_uri: REDIRECT_URI,
    scope: 'openid profile email groups offline_access',
    state: randomBytes(8).toString('hex'),
    nonce: randomBytes(8).toString('hex'),
    code_challenge_method: 'S256',
    ...params,
  };
  for (const [name, value] of Object.entries(all)) {
    if (value !== undefined) url.searchParams.set(name, value);
  }
  return url.href;
}

// One HTTPS request; answers { status, headers, text, json }.
export function request(url, { method = 'GET', headers = {}, body, ca, agent } = {}) {
  return new Promise((resolve, reject) => {
    const req = https.request(url, { method, headers, ca, agent: agent ?? false }, (res) => {
      let text = '';
      res.setEncoding('utf8').on('data', (s) => { text += s; });
      res.on('end', () => {
        let json;
        try { json = JSON.parse(text); } catch { json = undefined; }
        resolve({ status: res.statusCode, headers: res.headers, text, json });
      });
    });
    req.on('error', reject);
    req.end(body);
  });
}

export function postForm(url, fields, options = {}) {
  const body = typeof fields === 'string' ? fields : new URLSearchParams(fields).toString();
  return request(url, {
    ...options,
    method: 'POST',
    headers: { 'content-type': 'application/x-www-form-urlencoded', ...options.headers },
    body,
  });
}

export function jwtPayload(jwt) {
  return JSON.parse(Buffer.from(jwt.split('.')[1], 'base64url').toString('utf8'));
}

// The parameters of a redirect to the app (custom scheme URL).
export function callbackParams(location) {
  const url = new URL(location);
  return { base: `${url.protocol}//${url.host}${url.pathname}`, params: Object.fromEntries(url.searchParams) };
}
