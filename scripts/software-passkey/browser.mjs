#!/usr/bin/env node
// SPDX-License-Identifier: MIT
// The demo's browser with a software passkey (scripts/demo --software-passkey): one visible
// Chromium with a private profile that trusts the local CA, and a DevTools virtual authenticator
// (CTAP2, transport internal, resident keys, user verification that always succeeds) on every
// page it opens. It speaks the DevTools protocol over a pipe (--remote-debugging-pipe), so that
// no other program on the machine can drive this browser or its authenticator.
//
//   node scripts/software-passkey/browser.mjs --ca <rootCA.pem> --app <TarvoIDDemo> --scheme <app id>
//                                             --dir <folder> [--devtools-port <port>]
//
// <folder> (made private) holds the profile, the HOME whose NSS database trusts the CA, and the
// opener's socket, opener.sock; the profile and that HOME are made anew at each start and removed
// at the end. When Chromium is up it prints "tarvoid-browser ready <socket>" on stdout.
//
// The opener (bin/xdg-open, first on the app's PATH) posts each URL the app opens to
// "POST /open" on the socket: an http(s) URL on localhost, 127.0.0.1 or [::1] opens as a new tab
// (a new window once the person has closed them all, and a new browser with the same passkeys
// once the person has quit Chromium); anything else is refused (400) and left to the desktop.
//
// The way back to the app: Chromium would stop at its "open xdg-open?" prompt on the provider's
// redirect to <app id>://... . Each document response is therefore looked at before the page
// gets it (DevTools Fetch, response stage); a redirect to the app's scheme runs `<app> <url>`,
// which is what the desktop entry's `Exec=TarvoIDDemo %u` runs, and the tab shows a short page
// saying whether the app took it. Redirects to other schemes are left to Chromium, which asks and hands them to
// xdg-open.
//
// The passkeys live in memory only: in the authenticators, and copied here from the page that
// made or used one to the authenticators of the other pages (each page has its own), so that a
// sign-in in a later tab finds the passkey registered in an earlier one. They are gone when this
// ends (SIGTERM, SIGINT, SIGHUP, or when the process that started it has gone), which also
// closes the browser.
//
// --devtools-port also opens Chromium's DevTools on 127.0.0.1:<port> (0: a free port, which
// Chromium writes into the profile's DevToolsActivePort), for the demo's own test, which plays the
// person at this browser in a network namespace of its own; the demo passes it on only from
// TARVOID_DEMO_DEVTOOLS_PORT. That port has no access control: every local user who reaches it
// has full control of this browser and its authenticator.
//
// Chromium gets no proxy (--no-proxy-server, and none of the proxy variables): a proxy would
// resolve names itself, past the rule that lets this browser reach localhost alone. Its profile
// is made with translation off (the provider's pages are Chinese, the person's browser language
// may not be). The profile and its HOME are removed on every way this ends, a failure too.
import { execFile, spawn } from 'node:child_process';
import { rmSync } from 'node:fs';
import { mkdir, rm, chmod, writeFile } from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { parseArgs, promisify } from 'node:util';

const run = promisify(execFile);
const LOOPBACK = new Set(['localhost', '127.0.0.1', '[::1]']);
const MAX_BODY = 64 * 1024;

// The tab's page once `<app> <url>` has answered: the app took the URL (status 0), the app
// runs but no sign-in waited for it (3: the person cancelled in the app), or it did not get there.
function tabPage(title, text) {
  return Buffer.from(`<!DOCTYPE html>
<html lang="zh-CN"><meta charset="utf-8"><title>${title}</title>
<style>body{font:16px/1.6 sans-serif;max-width:36em;margin:3em auto;padding:0 1em;color:#222}
.muted{color:#666;font-size:14px}</style>
<h1>${title}</h1>
<p>${text}</p>
<p class="muted">这个浏览器使用的是演示用的软件验证器：通行密钥只保存在内存中，演示结束后即被删除。它只用于体验登录流程，不能安全地保存真实的凭据。</p>
</html>
`).toString('base64');
}
const RETURNED_PAGE = tabPage('已返回 TarvoIDDemo', '浏览器已把结果交给应用。可以关闭此标签页。');
const NOT_TAKEN_PAGE = tabPage('TarvoIDDemo 没有使用这个结果',
  '应用已不在等待这次登录（可能已在应用中取消）。请回到应用重新开始。可以关闭此标签页。');
const NOT_HANDED_PAGE = tabPage('未能交给 TarvoIDDemo', '应用没有收到这个结果（它可能已经退出）。可以关闭此标签页。');

function say(message) {
  process.stderr.write(`software-passkey browser: ${message}\n`);
}

// On every way out (stop(), fail(), an uncaught error): Chromium, when it still runs, is ended
// and the profile, its HOME and the opener's socket removed. Set once the folders are known.
let removeEverything = () => {};
process.on('exit', () => removeEverything());

function fail(message, code = 2) {
  say(message);
  process.exit(code);
}

let values;
try {
  ({ values } = parseArgs({
    options: {
      ca: { type: 'string' },
      app: { type: 'string' },
      scheme: { type: 'string' },
      dir: { type: 'string' },
      'devtools-port': { type: 'string' },
    },
    strict: true,
    allowPositionals: false,
  }));
} catch (err) {
  fail(err.message);
}
for (const name of ['ca', 'app', 'scheme', 'dir']) if (!values[name]) fail(`--${name} is required`);
const devtoolsPort = values['devtools-port'];
if (devtoolsPort !== undefined && !/^\d{1,5}$/.test(devtoolsPort)) fail('--devtools-port must be a port number');
const appScheme = `${values.scheme.toLowerCase()}:`;
const dir = path.resolve(values.dir);
const profile = path.join(dir, 'profile');
const home = path.join(dir, 'home');
const socketPath = path.join(dir, 'opener.sock');

// --- the DevTools protocol over Chromium's pipe (fd 3 in, fd 4 out; messages end with NUL) ----

class DevTools {
  #next = 1;
  #pending = new Map();
  #handlers = new Map();
  #buffered = '';

  constructor(input, output) {
    this.input = input;
    output.setEncoding('utf8');
    output.on('data', (chunk) => this.#receive(chunk));
    output.on('error', () => {});
    input.on('error', () => {});
  }

  #receive(chunk) {
    this.#buffered += chunk;
    let end;
    while ((end = this.#buffered.indexOf('\0')) >= 0) {
      const text = this.#buffered.slice(0, end);
      this.#buffered = this.#buffered.slice(end + 1);
      let message;
      try {
        message = JSON.parse(text);
      } catch {
        continue;
      }
      if (message.id !== undefined) {
        const waiter = this.#pending.get(message.id);
        this.#pending.delete(message.id);
        if (!waiter) continue;
        if (message.error) waiter.reject(new Error(`${waiter.method}: ${message.error.message}`));
        else waiter.resolve(message.result ?? {});
      } else {
        for (const handler of this.#handlers.get(message.method) ?? []) {
          Promise.resolve(handler(message.params ?? {}, message.sessionId)).catch((err) => say(`${message.method}: ${err.message}`));
        }
      }
    }
  }

  send(method, params = {}, sessionId = undefined) {
    const id = this.#next++;
    return new Promise((resolve, reject) => {
      this.#pending.set(id, { resolve, reject, method });
      this.input.write(`${JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) })}\0`);
    });
  }

  on(method, handler) {
    if (!this.#handlers.has(method)) this.#handlers.set(method, []);
    this.#handlers.get(method).push(handler);
  }

  // Chromium has gone: every request still waiting fails.
  closed() {
    for (const waiter of this.#pending.values()) waiter.reject(new Error(`${waiter.method}: the browser has gone`));
    this.#pending.clear();
  }
}

// --- the browser ------------------------------------------------------------------------------

// $CHROMIUM, else chromium from PATH (Debian's wrapper, which adds its own settings).
const chromiumCommand = process.env.CHROMIUM || 'chromium';

// The NSS database Chromium reads on Linux (~/.pki/nssdb), trusting the local CA for servers.
async function makeTrustingHome() {
  const db = path.join(home, '.pki', 'nssdb');
  await mkdir(db, { recursive: true, mode: 0o700 });
  try {
    await run('certutil', ['-d', `sql:${db}`, '-N', '--empty-password']);
    await run('certutil', ['-d', `sql:${db}`, '-A', '-t', 'C,,', '-n', 'Tarvo ID demo local CA', '-i', values.ca]);
  } catch (err) {
    fail(`cannot make the browser's NSS database (certutil, from libnss3-tools): ${err.stderr || err.message}`, 1);
  }
}

function chromiumArguments() {
  const args = [
    `--user-data-dir=${profile}`,
    '--remote-debugging-pipe',
    // No window until the app opens a page; the DevTools pipe keeps the browser running while
    // it has no window, so closing the last one does not end it.
    '--no-startup-window',
    '--no-first-run',
    '--no-default-browser-check',
    '--disable-sync',
    '--disable-background-networking',
    '--disable-component-update',
    // Cookies encrypted with a key of the profile's own, not one in the person's keyring.
    '--password-store=basic',
    // Straight to the machine's own sites: a proxy would resolve the names itself.
    '--no-proxy-server',
    '--disable-features=Translate',
    // This authenticator says yes to every request: only the machine's own sites reach it.
    '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost',
  ];
  // Chromium's sandbox cannot run as root.
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  if (devtoolsPort !== undefined) args.push(`--remote-debugging-port=${devtoolsPort}`);
  return args;
}

// XDG folders stay the person's, so that a scheme Chromium hands to xdg-open finds the desktop's
// handlers although HOME is the browser's own.
const PROXY_VARIABLES = ['http_proxy', 'https_proxy', 'ftp_proxy', 'all_proxy', 'no_proxy', 'auto_proxy'];

function chromiumEnvironment() {
  const personHome = os.homedir();
  const env = { ...process.env };
  for (const name of Object.keys(env)) if (PROXY_VARIABLES.includes(name.toLowerCase())) delete env[name];
  return {
    ...env,
    HOME: home,
    XDG_CONFIG_HOME: process.env.XDG_CONFIG_HOME || path.join(personHome, '.config'),
    XDG_DATA_HOME: process.env.XDG_DATA_HOME || path.join(personHome, '.local', 'share'),
  };
}

// --- pages, their authenticators and the passkeys ---------------------------------------------

const pages = new Map(); // sessionId -> { targetId, authenticatorId }
const passkeys = new Map(); // credentialId -> the credential as the authenticator reports it

let devtools;
let chromium; // undefined while there is no browser (the person quit it)
let starting; // the browser's start while it runs
let stopping = false;
removeEverything = () => {
  if (chromium && chromium.exitCode === null && chromium.signalCode === null) {
    try { process.kill(-chromium.pid, 'SIGKILL'); } catch { /* gone already */ }
  }
  for (const folder of [profile, home, socketPath]) rmSync(folder, { recursive: true, force: true });
};

const AUTHENTICATOR = {
  protocol: 'ctap2',
  transport: 'internal',
  hasResidentKey: true,
  hasUserVerification: true,
  isUserVerified: true,
  automaticPresenceSimulation: true,
};

async function putPasskey(sessionId, authenticatorId, credential, replace) {
  if (replace) {
    await devtools.send('WebAuthn.removeCredential', { authenticatorId, credentialId: credential.credentialId }, sessionId)
      .catch(() => {});
  }
  await devtools.send('WebAuthn.addCredential', { authenticatorId, credential }, sessionId);
}

// A passkey made or used on one page, given to every other page's authenticator (with its new
// signature count, which the provider checks).
async function sharePasskey(fromAuthenticator, credential) {
  const known = passkeys.has(credential.credentialId);
  passkeys.set(credential.credentialId, credential);
  await Promise.all([...pages].filter(([, page]) => page.authenticatorId && page.authenticatorId !== fromAuthenticator)
    .map(([sessionId, page]) => putPasskey(sessionId, page.authenticatorId, credential, known)
      .catch((err) => say(`cannot copy the passkey to a page: ${err.message}`))));
}

// targetId -> a function called with the page's session once it has its authenticator
const preparedWaiters = new Map();

async function addAuthenticator(sessionId, page) {
  await devtools.send('WebAuthn.enable', { enableUI: false }, sessionId);
  const { authenticatorId } = await devtools.send('WebAuthn.addVirtualAuthenticator', { options: AUTHENTICATOR }, sessionId);
  page.authenticatorId = authenticatorId;
  for (const credential of passkeys.values()) await putPasskey(sessionId, authenticatorId, credential, false);
}

async function preparePage(sessionId, targetId) {
  const page = { targetId };
  pages.set(sessionId, page);
  await addAuthenticator(sessionId, page);
  await devtools.send('Fetch.enable', {
    patterns: [{ urlPattern: '*', resourceType: 'Document', requestStage: 'Response' }],
  }, sessionId);
  page.ready = true;
}

// When another DevTools client leaves a page (the person closing DevTools there, say), Chromium
// takes that page's virtual authenticators away with it, ours too: each page's is checked every
// second and, when gone, added again with the passkeys.
async function keepAuthenticators() {
  for (const [sessionId, page] of pages) {
    if (!page.ready || page.checking) continue;
    page.checking = true;
    try {
      await devtools.send('WebAuthn.getCredentials', { authenticatorId: page.authenticatorId }, sessionId);
    } catch {
      if (pages.get(sessionId) === page) await addAuthenticator(sessionId, page).catch(() => {});
    } finally {
      page.checking = false;
    }
  }
}

// The desktop's way of giving the app a URL of its scheme: `<app> <url>`, one argument; that
// second start hands it to the running app and exits, with 0 when a sign-in took it and 3 when
// none waited for it. Resolves to that status (null when it did not end within 10 s).
function handToApp(url) {
  say(`handing ${url.split('?')[0]}?… to the app`);
  return new Promise((resolve) => {
    const child = spawn(values.app, [url], { stdio: ['ignore', 'ignore', 'inherit'] });
    const timer = setTimeout(() => resolve(null), 10000);
    child.on('error', (err) => { say(`cannot run ${values.app}: ${err.message}`); clearTimeout(timer); resolve(null); });
    child.on('close', (code) => {
      if (code !== 0 && code !== 3) say(`${values.app} <url> ended with ${code}`);
      clearTimeout(timer);
      resolve(code);
    });
  });
}

async function documentResponse(sessionId, { requestId, request, responseStatusCode: status, responseHeaders = [] }) {
  const location = responseHeaders.find((h) => h.name.toLowerCase() === 'location')?.value;
  const target = status >= 300 && status <= 399 && location ? URL.parse(location, request.url) : undefined;
  if (!target || target.protocol !== appScheme) {
    await devtools.send('Fetch.continueResponse', { requestId }, sessionId).catch(() => {});
    return;
  }
  const handed = await handToApp(target.href);
  await devtools.send('Fetch.fulfillRequest', {
    requestId,
    responseCode: 200,
    responseHeaders: [{ name: 'Content-Type', value: 'text/html; charset=utf-8' }],
    body: handed === 0 ? RETURNED_PAGE : handed === 3 ? NOT_TAKEN_PAGE : NOT_HANDED_PAGE,
  }, sessionId).catch(() => {});
}

function watchBrowser() {
  devtools.on('Target.attachedToTarget', async ({ sessionId, targetInfo, waitingForDebugger }) => {
    try {
      if (targetInfo.type === 'page') await preparePage(sessionId, targetInfo.targetId);
    } catch (err) {
      say(`cannot give the page its authenticator: ${err.message}`);
    } finally {
      if (waitingForDebugger) await devtools.send('Runtime.runIfWaitingForDebugger', {}, sessionId).catch(() => {});
      preparedWaiters.get(targetInfo.targetId)?.(sessionId);
    }
  });
  devtools.on('Target.detachedFromTarget', ({ sessionId }) => { pages.delete(sessionId); });
  devtools.on('WebAuthn.credentialAdded', ({ authenticatorId, credential }) => sharePasskey(authenticatorId, credential));
  devtools.on('WebAuthn.credentialAsserted', ({ authenticatorId, credential }) => sharePasskey(authenticatorId, credential));
  devtools.on('Fetch.requestPaused', (event, sessionId) => documentResponse(sessionId, event));
}

async function startBrowser() {
  await rm(profile, { recursive: true, force: true });
  await rm(home, { recursive: true, force: true });
  await makeTrustingHome();
  await mkdir(path.join(profile, 'Default'), { recursive: true, mode: 0o700 });
  await writeFile(path.join(profile, 'Default', 'Preferences'), JSON.stringify({ translate: { enabled: false } }));
  pages.clear();
  const started = spawn(chromiumCommand, chromiumArguments(), {
    env: chromiumEnvironment(),
    // A process group of its own: Ctrl-C in the demo's terminal reaches the demo, which ends
    // the browser through this launcher. Chromium also ends when this pipe closes.
    detached: true,
    stdio: ['ignore', 'ignore', 'inherit', 'pipe', 'pipe'],
  });
  chromium = started;
  started.on('error', (err) => fail(`cannot start ${chromiumCommand}: ${err.message}`, 1));
  devtools = new DevTools(started.stdio[3], started.stdio[4]);
  const own = devtools;
  started.on('exit', (code, signal) => {
    own.closed();
    if (stopping || chromium !== started) return;
    // The person quit Chromium: the next page the app opens starts it again, with the passkeys.
    say(`Chromium ended (${signal ?? code}); the next page the app opens starts it again`);
    chromium = undefined;
  });
  watchBrowser();
  await devtools.send('Browser.getVersion');
  await devtools.send('Target.setAutoAttach', { autoAttach: true, waitForDebuggerOnStart: true, flatten: true });
}

// --- the opener's socket ----------------------------------------------------------------------

function loopbackWebUrl(text) {
  const url = URL.parse(text.trim());
  if (!url || (url.protocol !== 'https:' && url.protocol !== 'http:')) return undefined;
  return LOOPBACK.has(url.hostname) ? url.href : undefined;
}

// A blank tab first, and the URL once the tab has its authenticator and its watch on responses:
// the provider may send the browser straight back to the app from the first response.
async function openTab(url) {
  if (!chromium) {
    starting ??= startBrowser().finally(() => { starting = undefined; });
    await starting;
  }
  const { targetId } = await devtools.send('Target.createTarget', { url: 'about:blank' });
  const sessionId = [...pages].find(([, page]) => page.targetId === targetId && page.ready)?.[0]
    ?? await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('the new tab did not get its authenticator')), 10_000);
      preparedWaiters.set(targetId, (id) => { clearTimeout(timer); resolve(id); });
    }).finally(() => preparedWaiters.delete(targetId));
  await devtools.send('Page.navigate', { url }, sessionId);
  await devtools.send('Page.bringToFront', {}, sessionId).catch(() => {});
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (chunk) => {
      body += chunk;
      if (body.length > MAX_BODY) reject(new Error('body too large'));
    });
    req.on('end', () => resolve(body));
    req.on('error', reject);
  });
}

const server = http.createServer(async (req, res) => {
  const answer = (status, text) => { res.writeHead(status, { 'content-type': 'text/plain' }); res.end(`${text}\n`); };
  try {
    if (req.method !== 'POST' || req.url !== '/open') return answer(404, 'no such request');
    const url = loopbackWebUrl(await readBody(req));
    if (!url) return answer(400, 'only http(s) URLs on localhost, 127.0.0.1 or [::1] open here');
    await openTab(url);
    return answer(202, 'opened');
  } catch (err) {
    return answer(500, err.message);
  }
});

async function stop(status = 0) {
  if (stopping) return;
  stopping = true;
  server.close();
  if (chromium && chromium.exitCode === null && chromium.signalCode === null) {
    const gone = new Promise((resolve) => { chromium.once('exit', resolve); });
    devtools.send('Browser.close').catch(() => {});
    const timer = setTimeout(() => chromium.kill('SIGKILL'), 5000);
    await gone;
    clearTimeout(timer);
  }
  await rm(profile, { recursive: true, force: true });
  await rm(home, { recursive: true, force: true });
  await rm(socketPath, { force: true });
  process.exit(status);
}

process.on('SIGTERM', () => stop(0));
process.on('SIGINT', () => stop(0));
process.on('SIGHUP', () => stop(0));
// The demo ended without a word (even by SIGKILL): this process has a new parent.
const parent = process.ppid;
setInterval(() => { if (process.ppid !== parent) stop(0); }, 1000).unref();

await mkdir(dir, { recursive: true, mode: 0o700 });
await chmod(dir, 0o700);
await rm(socketPath, { force: true });
await startBrowser().catch((err) => { say(`Chromium did not start: ${err.message}`); return stop(1); });
setInterval(() => { if (chromium) keepAuthenticators(); }, 1000).unref();
server.listen(socketPath, () => {
  process.stdout.write(`tarvoid-browser ready ${socketPath}\n`);
});
