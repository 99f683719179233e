// Endpoints for the client's tests, mounted only with --test-endpoints:
//
//   POST /test/echo-form     a form body, read as the token endpoint reads it, back as
//                            {"pairs": [[name, value], ...]} in body order
//   GET  /test/stats         {"tcpConnections", "tlsHandshakes", "tlsResumed", "requests"}
//                            counted since start or the last reset
//   POST /test/stats/reset   sets them all to 0 and forgets the timings, answers 204
//   GET  /test/document?bytes=N  a JSON object of about N bytes (at least 2), one short member
//                            after another: a stand-in for a very large userinfo document
//   GET  /test/timings       {"requests": [{"method", "path", "ms"}, ...]}: how long the server
//                            took with each of the last requests (from the request's arrival to
//                            the last byte of its answer handed to the socket), oldest first;
//                            the test endpoints themselves are left out
//   POST /test/fail-once/P   the next request for the path /P (any method, one request) gets
//                            503 {"error":"temporarily_unavailable"} in place of its answer
//                            (?status=N: that 5xx status instead); answers 204
//   POST /test/stall-once/P  the next request for the path /P (any method, one request) gets
//                            no answer at all until its client gives up; answers 204
//   GET  /test/requests      {"requests": [{"endpoint", "status", ...}, ...]}: the last
//                            authorization, token, end-session and revocation requests, oldest
//                            first, with the parameters that name the client and what it asked
//                            for (client_id, scope, redirect_uri, post_logout_redirect_uri,
//                            grant_type, response_type, token_type_hint; for the token endpoint
//                            also the scope it answered with; for the revocation endpoint
//                            whether an Authorization header came). Codes, verifiers and tokens
//                            are never kept.
//   POST /test/requests/reset forgets them, answers 204
//   POST /test/bend-once/P   body a JSON object: the next JSON object answered for the path /P
//                            (any method, one answer) gets the body's members in place of its
//                            own, a member given as null removed; answers 204
//   POST /test/bend-callback-once  body a JSON object: the next redirect to the app (a Location
//                            that is not http(s), any path) gets the body's members as query
//                            parameters in place of its own, one given as null removed;
//                            answers 204
import { FormError, formPairs, readFormBody } from './form.mjs';

const KEPT_TIMINGS = 200;
const KEPT_REQUESTS = 100;
// What a recorded request keeps: the parameters that say which client asked for what.
const RECORDED_PARAMS = ['client_id', 'scope', 'redirect_uri', 'post_logout_redirect_uri', 'grant_type', 'response_type',
  'token_type_hint'];

// Records the OpenID requests a client sends (see GET /test/requests), as the provider read
// them: the query of a GET, the parsed form of a POST.
export function createRequestLog(provider) {
  const requests = [];
  const endpoints = new Map([
    [provider.pathFor('authorization', { mountPath: '' }), 'authorization'],
    [provider.pathFor('token', { mountPath: '' }), 'token'],
    [provider.pathFor('end_session', { mountPath: '' }), 'end_session'],
    [provider.pathFor('revocation', { mountPath: '' }), 'revocation'],
  ]);
  return {
    requests,
    reset() { requests.length = 0; },
    middleware: async function recordRequests(ctx, next) {
      const endpoint = endpoints.get(ctx.path);
      if (!endpoint) return next();
      const query = { ...ctx.query };
      await next();
      const params = ctx.method === 'GET' ? query : (ctx.oidc?.params ?? {});
      const entry = { endpoint, method: ctx.method, status: ctx.status };
      for (const name of RECORDED_PARAMS) {
        if (typeof params[name] === 'string') entry[name] = params[name];
      }
      if (endpoint === 'token' && typeof ctx.body?.scope === 'string') entry.answered_scope = ctx.body.scope;
      if (endpoint === 'revocation') entry.authorization = ctx.get('Authorization') !== '';
      requests.push(entry);
      if (requests.length > KEPT_REQUESTS) requests.shift();
      return undefined;
    },
  };
}

export function createStats() {
  const stats = { tcpConnections: 0, tlsHandshakes: 0, tlsResumed: 0, requests: 0 };
  const timings = [];
  return {
    stats,
    timings,
    reset() {
      for (const key of Object.keys(stats)) stats[key] = 0;
      timings.length = 0;
    },
    // Counts what a node:https server accepts: "connection" for every TCP connection (also those
    // handed over from another listener), "secureConnection" for every finished TLS handshake.
    watch(server) {
      server.on('connection', () => { stats.tcpConnections += 1; });
      server.on('secureConnection', (socket) => {
        stats.tlsHandshakes += 1;
        if (socket.isSessionReused()) stats.tlsResumed += 1;
      });
      server.on('request', (req, res) => {
        stats.requests += 1;
        const start = process.hrtime.bigint();
        const path = req.url.split('?')[0];
        if (path.startsWith('/test/')) return; // the test endpoints' own requests are not timed
        res.once('finish', () => {
          const ms = Number(process.hrtime.bigint() - start) / 1e6;
          timings.push({ method: req.method, path, ms });
          if (timings.length > KEPT_TIMINGS) timings.shift();
        });
      });
    },
  };
}

function json(ctx, status, body) {
  ctx.status = status;
  ctx.set('Cache-Control', 'no-store');
  ctx.body = body;
}

const FAIL_ONCE = '/test/fail-once/';
const STALL_ONCE = '/test/stall-once/';
const BEND_ONCE = '/test/bend-once/';
const BEND_LIMIT = 64 * 1024;

async function readJSONObject(ctx) {
  const chunks = [];
  let received = 0;
  for await (const chunk of ctx.req) {
    received += chunk.length;
    if (received > BEND_LIMIT) throw new FormError('request entity too large', 413);
    chunks.push(chunk);
  }
  let value;
  try {
    value = JSON.parse(Buffer.concat(chunks, received).toString('utf8'));
  } catch {
    throw new FormError('expected a JSON object');
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) throw new FormError('expected a JSON object');
  return value;
}

function isPlainObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value) && !Buffer.isBuffer(value)
    && typeof value.pipe !== 'function';
}

// `object` with `members` set over its own; a member given as null is removed.
function overlay(object, members) {
  const bent = { ...object };
  for (const [name, value] of Object.entries(members)) {
    if (value === null) delete bent[name];
    else bent[name] = value;
  }
  return bent;
}

// The redirect's Location with `params` set in its query, when it leads to the app; else nothing.
function bentLocation(location, params) {
  if (!location || /^https?:/i.test(location)) return undefined;
  let url;
  try {
    url = new URL(location);
  } catch {
    return undefined;
  }
  for (const [name, value] of Object.entries(params)) {
    if (value === null) url.searchParams.delete(name);
    else url.searchParams.set(name, String(value));
  }
  return url.href;
}

export function testEndpoints(counter, requestLog) {
  // Paths whose next request fails: path -> status.
  const failing = new Map();
  // Paths whose next request is never answered.
  const stalling = new Set();
  // Paths whose next JSON answer is bent: path -> members.
  const bending = new Map();
  // Query parameters for the next redirect to the app.
  let bendingCallback;
  return async function testRoutes(ctx, next) {
    if (!ctx.path.startsWith('/test/')) {
      if (failing.has(ctx.path)) {
        const status = failing.get(ctx.path);
        failing.delete(ctx.path);
        json(ctx, status, { error: 'temporarily_unavailable', error_description: 'failed once for a test' });
        return undefined;
      }
      if (stalling.delete(ctx.path)) {
        // Held until the client closes the connection; then nothing is written.
        await new Promise((resolve) => { ctx.req.socket.once('close', resolve); });
        ctx.respond = false;
        return undefined;
      }
      if (!bending.has(ctx.path) && !bendingCallback) return next();
      await next();
      const members = bending.get(ctx.path);
      if (members && isPlainObject(ctx.body)) {
        bending.delete(ctx.path);
        ctx.body = overlay(ctx.body, members);
      }
      if (bendingCallback && ctx.status >= 300 && ctx.status < 400) {
        const location = bentLocation(ctx.response.get('Location'), bendingCallback);
        if (location) {
          bendingCallback = undefined;
          ctx.set('Location', location);
        }
      }
      return undefined;
    }

    const route = `${ctx.method} ${ctx.path}`;
    if (route === 'POST /test/echo-form') {
      try {
        json(ctx, 200, { pairs: formPairs(await readFormBody(ctx)) });
      } catch (err) {
        if (!(err instanceof FormError)) throw err;
        json(ctx, err.status, { error: 'invalid_request', error_description: err.message });
      }
    } else if (route === 'GET /test/stats') {
      json(ctx, 200, { ...counter.stats });
    } else if (route === 'GET /test/timings') {
      json(ctx, 200, { requests: [...counter.timings] });
    } else if (route === 'GET /test/document') {
      const bytes = Math.min(Number.parseInt(ctx.query.bytes, 10) || 0, 64 * 1024 * 1024);
      const members = [];
      for (let size = 2, i = 0; size < bytes; i += 1) {
        const member = `"member-${String(i).padStart(7, '0')}":"value-${String(i).padStart(7, '0')}"`;
        members.push(member);
        size += member.length + 1;
      }
      ctx.status = 200;
      ctx.set('Cache-Control', 'no-store');
      ctx.type = 'application/json';
      ctx.body = `{${members.join(',')}}`;
    } else if (route === 'GET /test/requests') {
      json(ctx, 200, { requests: [...requestLog.requests] });
    } else if (route === 'POST /test/requests/reset') {
      requestLog.reset();
      ctx.status = 204;
    } else if (route === 'POST /test/stats/reset') {
      counter.reset();
      ctx.status = 204;
    } else if (ctx.method === 'POST' && ctx.path.startsWith(FAIL_ONCE) && ctx.path.length > FAIL_ONCE.length) {
      const status = Number.parseInt(ctx.query.status ?? '503', 10);
      if (!(status >= 500 && status <= 599)) {
        json(ctx, 400, { error: 'invalid_request', error_description: 'status must be 5xx' });
        return undefined;
      }
      failing.set(ctx.path.slice(FAIL_ONCE.length - 1), status);
      ctx.status = 204;
    } else if (ctx.method === 'POST' && ctx.path.startsWith(STALL_ONCE) && ctx.path.length > STALL_ONCE.length) {
      stalling.add(ctx.path.slice(STALL_ONCE.length - 1));
      ctx.status = 204;
    } else if (ctx.method === 'POST'
      && ((ctx.path.startsWith(BEND_ONCE) && ctx.path.length > BEND_ONCE.length) || ctx.path === '/test/bend-callback-once')) {
      try {
        const members = await readJSONObject(ctx);
        if (ctx.path === '/test/bend-callback-once') bendingCallback = members;
        else bending.set(ctx.path.slice(BEND_ONCE.length - 1), members);
        ctx.status = 204;
      } catch (err) {
        if (!(err instanceof FormError)) throw err;
        json(ctx, err.status, { error: 'invalid_request', error_description: err.message });
      }
    } else {
      json(ctx, 404, { error: 'not_found' });
    }
  };
}
