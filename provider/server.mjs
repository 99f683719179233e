#!/usr/bin/env node
// The local Tarvo ID provider for the TarvoIDDemo app and its tests.
//
//   node provider/server.mjs --port <n> [--issuer https://localhost:<n>[/path]] [--app-id com.tarvoid.demo]
//                            [--tls-dir <dir>] [--login passkey|simple] [--headless-login]
//                            [--test-endpoints] [--state-dir <dir>]
//
// Serves HTTPS on 127.0.0.1 and ::1. When it is ready it prints exactly one line on stdout,
// "tarvoid-provider ready <issuer>"; everything else it has to say goes to stderr.

// oidc-provider prints its notices with console.info; stdout carries the ready line only.
console.info = console.error;
console.log = console.error;

const { readFileSync } = await import('node:fs');
const https = await import('node:https');
const net = await import('node:net');
const { homedir } = await import('node:os');
const path = await import('node:path');
const { parseArgs } = await import('node:util');

const { Provider } = await import('oidc-provider');
const { makeKeys, providerConfiguration, ASSIGNED_CLIENT_ID, CLIENT_ID } = await import('./lib/config.mjs');
const { openState, StateError } = await import('./lib/state.mjs');
const { interactions } = await import('./lib/interactions.mjs');
const { simpleLogin } = await import('./lib/login-simple.mjs');
const { passkeyAssets, passkeyLogin, relyingParty } = await import('./lib/login-passkey.mjs');
const { promptConsentForOfflineAccess } = await import('./lib/offline-access.mjs');
const { portal } = await import('./lib/portal.mjs');
const { createRequestLog, createStats, testEndpoints } = await import('./lib/test-endpoints.mjs');

const USAGE = `usage: node provider/server.mjs --port <n> [options]

  --port <n>          HTTPS port on 127.0.0.1 and ::1; 0 picks a free one (only without --issuer)
  --issuer <url>      issuer identifier, default https://localhost:<port>; with a path, the
                      provider serves everything under that path
  --app-id <id>       the app's URL scheme, default com.tarvoid.demo; the client redirects to
                      <id>://oauth/callback and <id>://oauth/logout
  --tls-dir <dir>     folder with localhost.pem and localhost-key.pem (made by scripts/local-ca),
                      default <state>/tls
  --login <method>    the login page: "passkey" (default; register a passkey for the test user
                      and sign in with it) or "simple" (one button, no passkey)
  --headless-login    sign the test user in and grant consent without showing any page
  --test-endpoints    serve POST /test/echo-form, GET /test/stats, POST /test/stats/reset,
                      POST /test/fail-once/<path>, POST /test/stall-once/<path>,
                      GET /test/requests (see lib/test-endpoints.mjs)
  --state-dir <dir>   keep sessions, grants, tokens, the keys and the registered passkeys in
                      this folder (made 0700, see lib/state.mjs), so that a restart keeps them;
                      without it everything lives in memory and a restart forgets it
`;

function fail(message, code = 1) {
  process.stderr.write(`tarvoid-provider: ${message}\n`);
  process.exit(code);
}

function defaultTlsDir() {
  const state = process.env.TARVOID_STATE_DIR
    || path.join(process.env.XDG_STATE_HOME || path.join(homedir(), '.local', 'state'), 'tarvoid-demo');
  return path.join(state, 'tls');
}

function parseCommandLine(argv) {
  let values;
  try {
    ({ values } = parseArgs({
      args: argv,
      options: {
        port: { type: 'string' },
        issuer: { type: 'string' },
        'app-id': { type: 'string', default: 'com.tarvoid.demo' },
        'tls-dir': { type: 'string' },
        login: { type: 'string', default: 'passkey' },
        'headless-login': { type: 'boolean', default: false },
        'test-endpoints': { type: 'boolean', default: false },
        'state-dir': { type: 'string' },
        help: { type: 'boolean', short: 'h', default: false },
      },
      strict: true,
      allowPositionals: false,
    }));
  } catch (err) {
    fail(`${err.message}\n${USAGE}`, 2);
  }
  if (values.help) {
    process.stderr.write(USAGE);
    process.exit(0);
  }

  if (values.port === undefined || !/^\d+$/.test(values.port) || Number(values.port) > 65535) {
    fail(`--port needs a number from 0 to 65535\n${USAGE}`, 2);
  }
  const port = Number(values.port);

  const { issuer } = values;
  if (issuer !== undefined) {
    const url = URL.parse(issuer);
    if (!url || url.protocol !== 'https:' || url.search || url.hash) {
      fail(`--issuer must be an https URL without query or fragment, got ${issuer}`, 2);
    }
    if (port === 0) fail('--port 0 cannot be combined with --issuer', 2);
  }

  const appId = values['app-id'];
  if (!/^[A-Za-z][A-Za-z0-9+.-]*$/.test(appId)) {
    fail(`--app-id must be usable as a URL scheme, got ${appId}`, 2);
  }

  const { login } = values;
  if (login !== 'passkey' && login !== 'simple') {
    fail(`--login must be passkey or simple, got ${login}`, 2);
  }
  if (login === 'passkey' && issuer !== undefined) {
    try {
      relyingParty(issuer);
    } catch (err) {
      fail(err.message, 2);
    }
  }

  return {
    port,
    issuer,
    appId,
    login,
    tlsDir: values['tls-dir'] ?? defaultTlsDir(),
    headlessLogin: values['headless-login'],
    testEndpoints: values['test-endpoints'],
    stateDir: values['state-dir'],
  };
}

function readTls(dir) {
  try {
    return {
      cert: readFileSync(path.join(dir, 'localhost.pem')),
      key: readFileSync(path.join(dir, 'localhost-key.pem')),
    };
  } catch (err) {
    return fail(`cannot read the TLS certificate in ${dir} (run scripts/local-ca): ${err.message}`);
  }
}

function listen(server, port, host) {
  return new Promise((resolve, reject) => {
    const onError = (err) => reject(err);
    server.once('error', onError);
    server.listen({ port, host, exclusive: true }, () => {
      server.off('error', onError);
      resolve(server.address().port);
    });
  });
}

function close(server) {
  return new Promise((resolve) => { server.close(() => resolve()); });
}

// The HTTPS server listens on 127.0.0.1; a plain TCP listener on [::1] hands its connections to
// it, so both addresses share one server (and one set of counters). Clients resolving
// "localhost" may try either address first. A machine without IPv6 gets 127.0.0.1 only.
async function bind(server, requestedPort) {
  const attempts = requestedPort === 0 ? 5 : 1;
  for (let attempt = 1; ; attempt += 1) {
    let port;
    try {
      port = await listen(server, requestedPort, '127.0.0.1');
    } catch (err) {
      if (err.code === 'EADDRINUSE') fail(`port ${requestedPort} on 127.0.0.1 is already in use`);
      fail(`cannot listen on 127.0.0.1:${requestedPort}: ${err.message}`);
    }

    const v6 = net.createServer((socket) => server.emit('connection', socket));
    try {
      await listen(v6, port, '::1');
      return [v6];
    } catch (err) {
      if (err.code === 'EADDRNOTAVAIL' || err.code === 'EAFNOSUPPORT') {
        process.stderr.write(`tarvoid-provider: no IPv6 loopback here, serving 127.0.0.1 only (${err.code})\n`);
        return [];
      }
      if (err.code === 'EADDRINUSE' && attempt < attempts) {
        await close(server);
        continue;
      }
      if (err.code === 'EADDRINUSE') fail(`port ${port} on ::1 is already in use`);
      fail(`cannot listen on [::1]:${port}: ${err.message}`);
    }
  }
}

// The provider's handler under `prefix`: requests below it reach the handler without it (the
// original URL stays in req.originalUrl, as express keeps it); "/" redirects to the portal there;
// everything else is not found.
function mounted(prefix, inner) {
  if (!prefix) return inner;
  return (req, res) => {
    const url = req.url ?? '/';
    const rest = url.slice(prefix.length);
    if (url.startsWith(prefix) && (rest === '' || rest.startsWith('/') || rest.startsWith('?'))) {
      req.originalUrl = url;
      req.url = rest.startsWith('/') ? rest : `/${rest}`;
      return inner(req, res);
    }
    if (url === '/') {
      res.writeHead(302, { Location: `${prefix}/` }).end();
    } else {
      res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' }).end('not found\n');
    }
    return undefined;
  };
}

const options = parseCommandLine(process.argv.slice(2));
const tls = readTls(options.tlsDir);
let state;
if (options.stateDir !== undefined) {
  try {
    state = await openState(path.resolve(options.stateDir), { makeKeys });
  } catch (err) {
    if (!(err instanceof StateError)) throw err;
    fail(err.message);
  }
  process.stderr.write(`tarvoid-provider: state kept in ${state.dir} (${state.passkeys.stored.length} passkeys)\n`);
}
const counter = createStats();

let handler = (req, res) => {
  res.statusCode = 503;
  res.setHeader('Retry-After', '1');
  res.end('starting\n');
};
const server = https.createServer(
  { ...tls, minVersion: 'TLSv1.2' },
  (req, res) => handler(req, res),
);
counter.watch(server);
server.on('tlsClientError', () => {}); // a client that gives up during the handshake is not our error

const extraListeners = await bind(server, options.port);
const { port } = server.address();
const issuer = options.issuer ?? `https://localhost:${port}`;

// An issuer with a path (https://localhost:24593/api/oidc) serves everything under that path, as a
// provider mounted there does: discovery at <issuer>/.well-known/openid-configuration, endpoints
// and pages below it. The handlers see paths without it; ctx.mountPath (koa-mount's name, which
// oidc-provider reads when it writes its URLs) holds it for the pages' own links.
const mountPath = new URL(issuer).pathname.replace(/\/$/, '');

const provider = new Provider(issuer, await providerConfiguration({ appId: options.appId, state }));
provider.on('server_error', (ctx, err) => {
  process.stderr.write(`tarvoid-provider: server error on ${ctx.method} ${ctx.path}: ${err.stack}\n`);
});
provider.use((ctx, next) => {
  ctx.mountPath = mountPath;
  return next();
});
provider.use(promptConsentForOfflineAccess(provider.pathFor('authorization', { mountPath: '' }),
  [CLIENT_ID, ASSIGNED_CLIENT_ID]));
const login = options.login === 'passkey' ? passkeyLogin({ issuer, store: state?.passkeys }) : simpleLogin;
if (options.login === 'passkey') provider.use(passkeyAssets());
provider.use(interactions(provider, { login, headless: options.headlessLogin }));
provider.use(portal({ issuer, clientId: CLIENT_ID, kept: state !== undefined }));
if (options.testEndpoints) {
  const requestLog = createRequestLog(provider);
  provider.use(testEndpoints(counter, requestLog));
  provider.use(requestLog.middleware);
}
handler = mounted(mountPath, provider.callback());

let stopping = false;
function stop(signal) {
  if (stopping) return;
  stopping = true;
  process.stderr.write(`tarvoid-provider: ${signal}, stopping\n`);
  const done = () => process.exit(0);
  setTimeout(done, 1000).unref();
  Promise.all([close(server), ...extraListeners.map(close), state?.settled()]).then(done);
  server.closeAllConnections();
}
process.on('SIGTERM', () => stop('SIGTERM'));
process.on('SIGINT', () => stop('SIGINT'));

process.stdout.write(`tarvoid-provider ready ${issuer}\n`);
