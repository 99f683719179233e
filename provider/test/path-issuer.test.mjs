// The provider with an issuer that has a path, as many providers' issuers do: it serves
// everything below that path, and the whole flow runs on the URLs its discovery document names.
import assert from 'node:assert/strict';
import net from 'node:net';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  CLIENT_ID, LOGOUT_URI, REDIRECT_URI,
  browse, callbackParams, jwtPayload, makeTls, pkce, postForm, request, startProvider,
} from '../testing/harness.mjs';

let tls;
let ca;

// A port that was free a moment ago (an issuer fixes the port, so 0 cannot be used).
function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen({ port: 0, host: '127.0.0.1' }, () => {
      const { port } = server.address();
      server.close(() => resolve(String(port)));
    });
  });
}

async function withProvider(issuerPath, body, login = 'simple') {
  const port = await freePort();
  const issuer = `https://localhost:${port}${issuerPath}`;
  const provider = startProvider(tls, ['--issuer', issuer, '--login', login], { port });
  try {
    assert.equal(await provider.ready, issuer);
    await body(issuer, `https://localhost:${port}`);
  } finally {
    await provider.stop();
  }
}

// The app's authorization request on the endpoint that discovery names.
function authorizationRequest(doc, params) {
  const url = new URL(doc.authorization_endpoint);
  for (const [name, value] of Object.entries({
    client_id: CLIENT_ID, response_type: 'code', redirect_uri: REDIRECT_URI,
    scope: 'openid profile email groups offline_access', code_challenge_method: 'S256', ...params,
  })) url.searchParams.set(name, value);
  return url.href;
}

before(async () => {
  tls = await makeTls();
  ca = tls.ca;
});

after(async () => {
  await tls?.remove();
});

test('under /api/oidc: discovery, sign-in, refresh and logout all stay below the issuer', async () => {
  await withProvider('/api/oidc', async (issuer, origin) => {
    const discovery = await request(`${issuer}/.well-known/openid-configuration`, { ca });
    assert.equal(discovery.status, 200);
    const doc = discovery.json;
    assert.equal(doc.issuer, issuer);
    for (const endpoint of ['authorization_endpoint', 'token_endpoint', 'userinfo_endpoint', 'end_session_endpoint', 'jwks_uri']) {
      assert.ok(doc[endpoint].startsWith(`${issuer}/`), `${endpoint}: ${doc[endpoint]}`);
    }
    assert.equal((await request(`${origin}/.well-known/openid-configuration`, { ca })).status, 404);
    const root = await request(`${origin}/`, { ca });
    assert.equal(root.status, 302);
    assert.equal(root.headers.location, '/api/oidc/');
    const portal = await request(`${issuer}/`, { ca });
    assert.equal(portal.status, 200);
    assert.match(portal.text, /Tarvo ID Web 体验站/);

    // Sign-in through the login page, whose forms and cookies carry the path.
    const jar = path.join(tls.stateDir, 'path-jar.json');
    const { verifier, challenge } = pkce();
    const authorization = authorizationRequest(doc, { code_challenge: challenge, state: 'st', nonce: 'nn' });
    const signIn = await browse(authorization, { jar, ca: tls.caFile, verbose: true });
    assert.equal(signIn.code, 0, signIn.stderr);
    assert.match(signIn.stderr, /POST https:\/\/localhost:\d+\/api\/oidc\/interaction\/[\w-]+\/login -> 303/);
    const { base, params } = callbackParams(signIn.stdout.trim());
    assert.equal(base, REDIRECT_URI);
    assert.equal(params.iss, issuer);

    const token = (fields) => postForm(doc.token_endpoint, { client_id: CLIENT_ID, ...fields }, { ca });
    const first = await token({
      grant_type: 'authorization_code', code: params.code, code_verifier: verifier, redirect_uri: REDIRECT_URI,
    });
    assert.equal(first.status, 200, first.text);
    assert.equal(jwtPayload(first.json.id_token).iss, issuer);
    assert.ok(first.json.refresh_token);
    const userinfo = await request(doc.userinfo_endpoint, { ca, headers: { authorization: `Bearer ${first.json.access_token}` } });
    assert.equal(userinfo.status, 200);

    const refreshed = await token({ grant_type: 'refresh_token', refresh_token: first.json.refresh_token });
    assert.equal(refreshed.status, 200, refreshed.text);
    assert.equal(jwtPayload(refreshed.json.id_token).iss, issuer);

    const logout = new URL(doc.end_session_endpoint);
    logout.searchParams.set('id_token_hint', refreshed.json.id_token);
    logout.searchParams.set('post_logout_redirect_uri', LOGOUT_URI);
    const ended = await browse(logout.href, { jar, ca: tls.caFile });
    assert.equal(ended.code, 0, ended.stderr);
    assert.ok(ended.stdout.trim().startsWith(LOGOUT_URI), ended.stdout);
  });
});

test('an issuer with a terminating "/" is repeated exactly, and discovery lies below it', async () => {
  await withProvider('/realms/demo/', async (issuer) => {
    const discovery = await request(`${issuer}.well-known/openid-configuration`, { ca });
    assert.equal(discovery.status, 200);
    assert.equal(discovery.json.issuer, issuer);
    assert.ok(discovery.json.token_endpoint.startsWith(issuer), discovery.json.token_endpoint);
  });
});

test('the passkey page under a path loads its scripts and posts its forms below the issuer', async () => {
  await withProvider('/api/oidc', async (issuer) => {
    const { json: doc } = await request(`${issuer}/.well-known/openid-configuration`, { ca });
    const start = await request(authorizationRequest(doc, { code_challenge: pkce().challenge }), { ca });
    assert.equal(start.status, 303);
    assert.match(start.headers.location, /^\/api\/oidc\/interaction\/[\w-]+$/);
    const cookie = (start.headers['set-cookie'] ?? []).map((c) => c.split(';')[0]).join('; ');
    const page = await request(new URL(start.headers.location, issuer), { ca, headers: { cookie } });
    assert.equal(page.status, 200, page.text);
    const scripts = [...page.text.matchAll(/<script src="([^"]+)"/g)].map((m) => m[1]);
    assert.deepEqual(scripts, ['/api/oidc/assets/simplewebauthn-browser.js', '/api/oidc/assets/passkey-login.js']);
    for (const script of scripts) {
      assert.equal((await request(new URL(script, issuer), { ca })).status, 200, script);
    }
    for (const [, action] of page.text.matchAll(/<form[^>]* action="([^"]+)"/g)) {
      assert.match(action, /^\/api\/oidc\/interaction\/[\w-]+\/(login|register|abort)$/);
    }
  }, 'passkey');
});
