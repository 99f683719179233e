#!/usr/bin/env node
// The browser driver for journey tests: one Chromium (one profile, one virtual authenticator)
// that stays up for the whole test and stands in for the person at the system browser.
//
//   node tests/browser/drive.mjs --ca <rootCA.pem> [--app <TarvoIDDemo>] [--policy auto|decline|none]
//                                [--site local|glewlwyd] [--headed]
//
// --site says whose pages the person acts on: the local provider's (the default) or Glewlwyd's
// own (lib/glewlwyd.mjs; the user's login and password in TARVOID_GLEWLWYD_USER and
// TARVOID_GLEWLWYD_PASSWORD, for its profile page).
//
// When it is ready it prints one line on stdout, "tarvoid-driver ready http://127.0.0.1:<port>",
// and takes requests on that control address (loopback only):
//
//   POST /open     body: a URL (text). Answers 202 at once; the URL is then opened and handled
//                  by the policy, one URL after another, in the same browser (cookies and
//                  passkeys carry over from sign-in to logout). Only http(s) URLs on loopback.
//   POST /policy   body: auto | decline | none. auto: sign in (registering a passkey first when
//                  the authenticator has none) or confirm the logout; decline: 取消 / 否，保持登录;
//                  none: open the page and leave it.
//   GET  /events?after=<seq>&wait=<ms>   {"events": [...]}, those after <seq>; waits up to <ms>
//                  (at most 30000) for the first one. Types: open, app-url, app-exit, done, error.
//                  done: appUrl (or null), page (the kind of page the URL opened on, null when
//                  the provider sent the browser straight back), passkeys (how many the
//                  authenticator holds) and, at Glewlwyd, steps (what the person did, in order).
//   POST /quit     closes the browser and exits 0 (so do SIGTERM and SIGINT).
//
// A fake xdg-open (bin/xdg-open) first on PATH posts the app's URL to /open. A redirect to a
// non-web URL (the app's callback) is what the desktop would hand to the app's URL handler: with
// --app the driver runs `<app> <url>` and reports its exit in an app-exit event.
import { spawn } from 'node:child_process';
import http from 'node:http';
import { parseArgs } from 'node:util';

import { GlewlwydPerson } from './lib/glewlwyd.mjs';
import { Journey } from './lib/journey.mjs';

const POLICIES = new Set(['auto', 'decline', 'none']);
const SITES = new Set(['local', 'glewlwyd']);
const LOOPBACK = new Set(['localhost', '127.0.0.1', '[::1]']);
const MAX_BODY = 64 * 1024;
const MAX_WAIT_MS = 30_000;
const OUTPUT_LIMIT = 64 * 1024;

function fail(message, code = 2) {
  process.stderr.write(`tarvoid-driver: ${message}\n`);
  process.exit(code);
}

let values;
try {
  ({ values } = parseArgs({
    options: {
      ca: { type: 'string' },
      app: { type: 'string' },
      policy: { type: 'string', default: 'auto' },
      site: { type: 'string', default: 'local' },
      headed: { type: 'boolean', default: false },
    },
    strict: true,
    allowPositionals: false,
  }));
} catch (err) {
  fail(err.message);
}
if (!values.ca) fail('--ca <file> is required: the CA the provider\'s certificate comes from');
if (!POLICIES.has(values.policy)) fail(`--policy must be one of ${[...POLICIES].join(', ')}`);
if (!SITES.has(values.site)) fail(`--site must be one of ${[...SITES].join(', ')}`);
if (values.site === 'glewlwyd' && !(process.env.TARVOID_GLEWLWYD_USER && process.env.TARVOID_GLEWLWYD_PASSWORD)) {
  fail('--site glewlwyd needs TARVOID_GLEWLWYD_USER and TARVOID_GLEWLWYD_PASSWORD');
}

let policy = values.policy;
const events = [];
let waiting = [];

function emit(event) {
  const entry = { seq: events.length + 1, time: new Date().toISOString(), ...event };
  events.push(entry);
  const ready = waiting;
  waiting = [];
  for (const wake of ready) wake();
  return entry;
}

function clip(text) {
  return text.length > OUTPUT_LIMIT ? `${text.slice(0, OUTPUT_LIMIT)}…` : text;
}

// What the desktop does with the app's URL: runs the app's handler with it as one argument.
function handToApp(url) {
  emit({ type: 'app-url', url });
  if (!values.app) return;
  const child = spawn(values.app, [url], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.setEncoding('utf8').on('data', (s) => { stdout += s; });
  child.stderr.setEncoding('utf8').on('data', (s) => { stderr += s; });
  child.on('error', (err) => emit({ type: 'app-exit', url, code: null, error: err.message }));
  child.on('close', (code, signal) => emit({ type: 'app-exit', url, code, signal, stdout: clip(stdout), stderr: clip(stderr) }));
}

const journey = await Journey.start({ caFile: values.ca, headless: !values.headed, onAppUrl: handToApp })
  .catch((err) => fail(`cannot start Chromium: ${err.message}`, 1));
const person = values.site === 'glewlwyd'
  ? new GlewlwydPerson(journey, { username: process.env.TARVOID_GLEWLWYD_USER, password: process.env.TARVOID_GLEWLWYD_PASSWORD })
  : journey;

// One URL after another, as one person at one browser.
let queue = Promise.resolve();
function openLater(url) {
  const opened = emit({ type: 'open', url });
  queue = queue.then(async () => {
    try {
      const appUrl = await person.actAsUser(url, policy);
      const passkeys = (await journey.authenticator.credentials()).length;
      const { kind, steps } = person.lastOpened ?? {};
      emit({ type: 'done', url, appUrl: appUrl ?? null, page: kind ?? null, passkeys, ...(steps ? { steps } : {}) });
    } catch (err) {
      emit({ type: 'error', url, message: err.message, page: err.state?.text });
    }
  });
  return opened.seq;
}

function loopbackWebUrl(text) {
  const url = URL.parse(text.trim());
  if (!url || (url.protocol !== 'https:' && url.protocol !== 'http:')) return undefined;
  return LOOPBACK.has(url.hostname) ? url.href : undefined;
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

function reply(res, status, json) {
  res.writeHead(status, json === undefined ? {} : { 'content-type': 'application/json' });
  res.end(json === undefined ? undefined : `${JSON.stringify(json)}\n`);
}

async function waitForEvents(after, ms) {
  const deadline = Date.now() + Math.min(ms, MAX_WAIT_MS);
  while (events.length <= after && Date.now() < deadline) {
    await new Promise((resolve) => {
      const timer = setTimeout(resolve, deadline - Date.now());
      waiting.push(() => { clearTimeout(timer); resolve(); });
    });
  }
  return events.slice(after);
}

let stopping = false;
async function stop(reason) {
  if (stopping) return;
  stopping = true;
  process.stderr.write(`tarvoid-driver: ${reason}, stopping\n`);
  server.close();
  server.closeAllConnections();
  await journey.close();
  process.exit(0);
}

const server = http.createServer(async (req, res) => {
  try {
    const url = new URL(req.url, 'http://127.0.0.1');
    const route = `${req.method} ${url.pathname}`;
    if (route === 'POST /open') {
      const target = loopbackWebUrl(await readBody(req));
      if (!target) return reply(res, 400, { error: 'an http(s) URL on localhost, 127.0.0.1 or [::1] is required' });
      return reply(res, 202, { seq: openLater(target) });
    }
    if (route === 'POST /policy') {
      const wanted = (await readBody(req)).trim();
      if (!POLICIES.has(wanted)) return reply(res, 400, { error: `policy must be one of ${[...POLICIES].join(', ')}` });
      policy = wanted;
      return reply(res, 204);
    }
    if (route === 'GET /events') {
      const after = Math.max(0, Number.parseInt(url.searchParams.get('after') ?? '0', 10) || 0);
      const wait = Math.max(0, Number.parseInt(url.searchParams.get('wait') ?? '0', 10) || 0);
      return reply(res, 200, { events: await waitForEvents(after, wait) });
    }
    if (route === 'POST /quit') {
      reply(res, 204);
      return stop('asked to quit');
    }
    return reply(res, 404, { error: 'no such request' });
  } catch (err) {
    return reply(res, 400, { error: err.message });
  }
});

server.listen({ port: 0, host: '127.0.0.1' }, () => {
  process.stdout.write(`tarvoid-driver ready http://127.0.0.1:${server.address().port}\n`);
});
process.on('SIGTERM', () => stop('SIGTERM'));
process.on('SIGINT', () => stop('SIGINT'));
