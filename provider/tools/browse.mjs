#!/usr/bin/env node
// A plain HTTP "browser" for the provider's pages, used by tests and by a stand-in xdg-open:
//
//   node provider/tools/browse.mjs <url> [--jar <file>] [--ca <ca.pem>] [--verbose]
//
// It GETs the URL and follows redirects itself, keeping cookies per host in the jar file (which
// lives on between runs, like a browser profile). On an HTML page it submits the page's form: the
// submit button marked autofocus, else the first form (the simple login page's "以测试用户登录",
// the logout page's "是，退出登录", the provider's self-submitting forms). It stops at the first
// redirect to a URL that is not http(s), prints that Location on stdout and exits 0. A redirect
// to http://127.0.0.1:<port>/… is an app's loopback redirect (RFC 8252 section 7.3): it GETs that
// URL once, as a browser does, prints it on stdout and exits 0 when the app answered with a page
// (the answer's status, type, caching and text go to stderr as "loopback page: …"). Anything
// else (an error page, a page without a form, the passkey login page, which needs WebAuthn, too
// many steps) is a message on stderr and exit 1.
//
// Trust: --ca <file> trusts exactly that CA. Without it, what Node trusts (its own roots and
// NODE_EXTRA_CA_CERTS) and the local CA <state>/ca/rootCA.pem when that exists.
import { existsSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { homedir } from 'node:os';
import path from 'node:path';
import { rootCertificates } from 'node:tls';
import { parseArgs } from 'node:util';

const MAX_STEPS = 25;

class BrowseError extends Error {}

// ---------------------------------------------------------------------------------------------
// Cookies (the parts of RFC 6265 that a provider's session cookies use)

function defaultPath(pathname) {
  if (!pathname.startsWith('/')) return '/';
  const last = pathname.lastIndexOf('/');
  return last <= 0 ? '/' : pathname.slice(0, last);
}

function pathMatches(cookiePath, requestPath) {
  if (cookiePath === requestPath) return true;
  if (!requestPath.startsWith(cookiePath)) return false;
  return cookiePath.endsWith('/') || requestPath[cookiePath.length] === '/';
}

const isIp = (host) => /^[\d.]+$/.test(host) || host.includes(':');

function domainMatches(cookie, host) {
  if (cookie.hostOnly) return cookie.domain === host;
  return host === cookie.domain || (!isIp(host) && host.endsWith(`.${cookie.domain}`));
}

class CookieJar {
  constructor(file) {
    this.file = file;
    this.cookies = [];
    if (file && existsSync(file)) {
      try {
        this.cookies = JSON.parse(readFileSync(file, 'utf8')).cookies ?? [];
      } catch (err) {
        throw new BrowseError(`cannot read the cookie jar ${file}: ${err.message}`);
      }
    }
  }

  #drop(now = Date.now()) {
    this.cookies = this.cookies.filter((c) => c.expires === null || c.expires > now);
  }

  store(url, setCookieHeaders = []) {
    const host = url.hostname.toLowerCase();
    for (const header of setCookieHeaders) {
      const [pair, ...attrs] = header.split(';');
      const eq = pair.indexOf('=');
      if (eq <= 0) continue;
      const cookie = {
        name: pair.slice(0, eq).trim(),
        value: pair.slice(eq + 1).trim(),
        domain: host,
        hostOnly: true,
        path: defaultPath(url.pathname),
        expires: null,
        secure: false,
        httpOnly: false,
      };
      let maxAge;
      let expires;
      let rejected = false;
      for (const attr of attrs) {
        const i = attr.indexOf('=');
        const key = (i === -1 ? attr : attr.slice(0, i)).trim().toLowerCase();
        const value = i === -1 ? '' : attr.slice(i + 1).trim();
        if (key === 'path' && value.startsWith('/')) cookie.path = value;
        else if (key === 'max-age' && /^-?\d+$/.test(value)) maxAge = Number(value);
        else if (key === 'expires' && !Number.isNaN(Date.parse(value))) expires = Date.parse(value);
        else if (key === 'secure') cookie.secure = true;
        else if (key === 'httponly') cookie.httpOnly = true;
        else if (key === 'domain' && value) {
          const domain = value.replace(/^\./, '').toLowerCase();
          if (host !== domain && (isIp(host) || !host.endsWith(`.${domain}`))) rejected = true;
          else if (host !== domain || !isIp(host)) Object.assign(cookie, { domain, hostOnly: false });
        }
      }
      if (rejected) continue;
      if (maxAge !== undefined) cookie.expires = Date.now() + maxAge * 1000;
      else if (expires !== undefined) cookie.expires = expires;

      this.cookies = this.cookies.filter((c) => !(
        c.name === cookie.name && c.domain === cookie.domain && c.path === cookie.path));
      this.cookies.push(cookie);
    }
    this.#drop();
  }

  header(url) {
    this.#drop();
    const host = url.hostname.toLowerCase();
    const secure = url.protocol === 'https:';
    return this.cookies
      .filter((c) => domainMatches(c, host) && pathMatches(c.path, url.pathname) && (secure || !c.secure))
      .sort((a, b) => b.path.length - a.path.length)
      .map((c) => `${c.name}=${c.value}`)
      .join('; ');
  }

  save() {
    if (!this.file) return;
    const tmp = `${this.file}.${process.pid}.tmp`;
    writeFileSync(tmp, `${JSON.stringify({ cookies: this.cookies }, null, 1)}\n`, { mode: 0o600 });
    renameSync(tmp, this.file);
  }
}

// ---------------------------------------------------------------------------------------------
// Forms

function decodeEntities(text) {
  const named = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: '\u00a0' };
  return text.replace(/&(#x[0-9a-f]+|#\d+|[a-z]+);/gi, (whole, ref) => {
    if (ref[0] === '#') {
      const code = ref[1] === 'x' || ref[1] === 'X' ? parseInt(ref.slice(2), 16) : parseInt(ref.slice(1), 10);
      return Number.isFinite(code) ? String.fromCodePoint(code) : whole;
    }
    return named[ref.toLowerCase()] ?? whole;
  });
}

function attributes(tag) {
  const attrs = new Map();
  const re = /([^\s"'<>/=]+)(?:\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'=<>`]+)))?/g;
  for (const m of tag.replace(/^<\w+/, '').matchAll(re)) {
    attrs.set(m[1].toLowerCase(), decodeEntities(m[2] ?? m[3] ?? m[4] ?? ''));
  }
  return attrs;
}

// The forms of a page with their fields and submit buttons, buttons outside a form included
// when their form="" attribute names it.
function parseForms(html) {
  const forms = [];
  const formRe = /<form\b[^>]*>([\s\S]*?)<\/form\s*>/gi;
  for (const m of html.matchAll(formRe)) {
    const attrs = attributes(m[0].slice(0, m[0].indexOf('>') + 1));
    const form = {
      id: attrs.get('id'),
      action: attrs.get('action') ?? '',
      method: (attrs.get('method') ?? 'get').toLowerCase(),
      fields: [],
      buttons: [],
    };
    for (const tag of m[1].match(/<(input|button)\b[^>]*>/gi) ?? []) {
      addControl(form, tag);
    }
    forms.push(form);
  }
  const outside = html.replace(formRe, '');
  for (const tag of outside.match(/<(input|button)\b[^>]*>/gi) ?? []) {
    const owner = forms.find((f) => f.id && f.id === attributes(tag).get('form'));
    if (owner) addControl(owner, tag);
  }
  return forms;
}

function addControl(form, tag) {
  const attrs = attributes(tag);
  const type = (attrs.get('type') ?? (tag.toLowerCase().startsWith('<button') ? 'submit' : 'text')).toLowerCase();
  const control = { name: attrs.get('name'), value: attrs.get('value') ?? '', autofocus: attrs.has('autofocus') };
  if (type === 'submit') form.buttons.push(control);
  else if (['button', 'reset', 'image', 'file'].includes(type)) return;
  else if ((type === 'checkbox' || type === 'radio') && !attrs.has('checked')) return;
  else if (control.name) form.fields.push([control.name, control.value]);
}

// The submission a person would make: the autofocus button's form, else the first form.
function chooseSubmission(forms) {
  for (const form of forms) {
    const button = form.buttons.find((b) => b.autofocus);
    if (button) return { form, button };
  }
  if (forms.length) return { form: forms[0], button: forms[0].buttons[0] };
  return undefined;
}

function pageText(html) {
  return decodeEntities(html
    .replace(/<(script|style|title)\b[\s\S]*?<\/\1\s*>/gi, ' ')
    .replace(/<[^>]+>/g, ' '))
    .replace(/\s+/g, ' ')
    .trim()
    .slice(0, 400);
}

// ---------------------------------------------------------------------------------------------
// HTTP

function trustedCas(caFile) {
  if (caFile) return [readFileSync(caFile, 'utf8')];
  const state = process.env.TARVOID_STATE_DIR
    || path.join(process.env.XDG_STATE_HOME || path.join(homedir(), '.local', 'state'), 'tarvoid-demo');
  const stateCa = path.join(state, 'ca', 'rootCA.pem');
  if (!existsSync(stateCa)) return undefined;
  // A ca option replaces Node's whole store, so the extra CAs are read here again.
  const extra = process.env.NODE_EXTRA_CA_CERTS;
  return [
    ...rootCertificates,
    ...(extra && existsSync(extra) ? [readFileSync(extra, 'utf8')] : []),
    readFileSync(stateCa, 'utf8'),
  ];
}

function request(url, { method, headers, body, ca }) {
  const lib = url.protocol === 'https:' ? https : http;
  return new Promise((resolve, reject) => {
    const req = lib.request(url, { method, headers, ...(ca && { ca }), agent: false, timeout: 30_000 }, (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () => resolve({ res, body: Buffer.concat(chunks).toString('utf8') }));
      res.on('error', reject);
    });
    req.on('timeout', () => req.destroy(new Error('no answer within 30 s')));
    req.on('error', reject);
    req.end(body);
  });
}

function describeError(res, body) {
  const type = res.headers['content-type'] ?? '';
  if (type.includes('json')) {
    try {
      const { error, error_description: description } = JSON.parse(body);
      if (error) return description ? `${error}: ${description}` : error;
    } catch { /* fall through to the text */ }
  }
  return type.includes('html') ? pageText(body) : body.slice(0, 400);
}

async function browse(startUrl, { jar = new CookieJar(), ca, log = () => {} } = {}) {
  let url = new URL(startUrl);
  let method = 'GET';
  let body;
  let contentType;

  for (let step = 1; step <= MAX_STEPS; step += 1) {
    if (url.protocol !== 'http:' && url.protocol !== 'https:') {
      throw new BrowseError(`cannot open ${url.protocol} URLs: ${url}`);
    }
    const headers = {
      'user-agent': 'tarvoid-browse/1',
      accept: 'text/html,application/xhtml+xml;q=0.9,*/*;q=0.8',
      'accept-language': 'zh-CN,zh;q=0.9,en;q=0.5',
    };
    if (url.protocol === 'http:' && url.hostname === '127.0.0.1') {
      return visitLoopback(url, headers, log);
    }
    const cookie = jar.header(url);
    if (cookie) headers.cookie = cookie;
    if (body !== undefined) {
      headers['content-type'] = contentType;
      headers['content-length'] = Buffer.byteLength(body);
    }

    let answer;
    try {
      answer = await request(url, { method, headers, body, ca });
    } catch (err) {
      throw new BrowseError(`${method} ${url}: ${err.message}`);
    }
    const { res, body: text } = answer;
    jar.store(url, res.headers['set-cookie']);
    jar.save();
    log(`${method} ${url} -> ${res.statusCode}`);

    if ([301, 302, 303, 307, 308].includes(res.statusCode)) {
      const location = res.headers.location;
      if (!location) throw new BrowseError(`${method} ${url}: ${res.statusCode} without a Location`);
      const next = URL.parse(location, url);
      if (!next) throw new BrowseError(`${method} ${url}: bad Location ${location}`);
      if (next.protocol !== 'http:' && next.protocol !== 'https:') return location;
      if (res.statusCode === 303 || ((res.statusCode === 301 || res.statusCode === 302) && method === 'POST')) {
        method = 'GET';
        body = undefined;
      }
      url = next;
      continue;
    }

    if (res.statusCode >= 400) {
      throw new BrowseError(`${method} ${url}: HTTP ${res.statusCode}: ${describeError(res, text)}`);
    }
    if (!(res.headers['content-type'] ?? '').includes('html')) {
      throw new BrowseError(`${method} ${url}: HTTP ${res.statusCode} ${res.headers['content-type'] ?? 'without a type'}, not a page: ${text.slice(0, 200)}`);
    }

    if (/<form\b[^>]*\bdata-login="passkey"/i.test(text)) {
      throw new BrowseError(`${method} ${url}: this sign-in page needs a passkey (WebAuthn), which only a real `
        + 'browser has; start the provider with --login simple or --headless-login for browse.mjs');
    }
    const submission = chooseSubmission(parseForms(text));
    if (!submission) {
      throw new BrowseError(`${method} ${url}: the page has no form to submit: ${pageText(text)}`);
    }
    const { form, button } = submission;
    const fields = new URLSearchParams(form.fields);
    if (button?.name) fields.append(button.name, button.value);
    const target = new URL(form.action || url.href, url);
    log(`  submitting the form to ${target}${button?.name ? ` with ${button.name}=${button.value}` : ''}`);
    if (form.method === 'post') {
      method = 'POST';
      body = fields.toString();
      contentType = 'application/x-www-form-urlencoded';
      url = target;
    } else {
      method = 'GET';
      body = undefined;
      target.search = fields.toString();
      url = target;
    }
  }
  throw new BrowseError(`gave up after ${MAX_STEPS} steps without reaching the app (last: ${url})`);
}

// The app's loopback redirect: one GET, no cookies, and the app's page must come back.
async function visitLoopback(url, headers, log) {
  let answer;
  try {
    answer = await request(url, { method: 'GET', headers });
  } catch (err) {
    throw new BrowseError(`GET ${url}: ${err.message}`);
  }
  const { res, body } = answer;
  log(`GET ${url} -> ${res.statusCode}`);
  process.stderr.write(`loopback page: ${res.statusCode} | ${res.headers['content-type'] ?? ''} | `
    + `${res.headers['cache-control'] ?? ''} | ${pageText(body)}\n`);
  if (res.statusCode !== 200) {
    throw new BrowseError(`GET ${url}: the app answered HTTP ${res.statusCode}: ${pageText(body)}`);
  }
  return url.href;
}

async function main() {
  let values;
  let positionals;
  try {
    ({ values, positionals } = parseArgs({
      options: {
        jar: { type: 'string' },
        ca: { type: 'string' },
        verbose: { type: 'boolean', short: 'v', default: false },
      },
      allowPositionals: true,
    }));
  } catch (err) {
    throw new BrowseError(err.message);
  }
  if (positionals.length !== 1) {
    throw new BrowseError('usage: browse.mjs <url> [--jar <cookie-jar-file>] [--ca <ca.pem>] [--verbose]');
  }
  const location = await browse(positionals[0], {
    jar: new CookieJar(values.jar),
    ca: trustedCas(values.ca),
    log: values.verbose ? (line) => process.stderr.write(`browse: ${line}\n`) : undefined,
  });
  process.stdout.write(`${location}\n`);
}

main().catch((err) => {
  process.stderr.write(`browse: ${err instanceof BrowseError ? err.message : err.stack}\n`);
  process.exit(1);
});
