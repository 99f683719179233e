// Configuration of the local Tarvo ID provider: two public native clients, one test account,
// everything kept in memory and made new on each start (signing key, cookie keys, tokens), or,
// given the state of state.mjs, kept there across restarts.
//
// The second client stands for a provider that assigns the client id itself and has no
// `groups` scope: the app reaches it through client.conf (client_id, scopes, redirect). It
// redirects to the app's scheme or to a loopback listener on 127.0.0.1; for a native client
// oidc-provider accepts a loopback redirect on any port (RFC 8252 section 7.3), so the URIs
// are registered without one.
import { generateKeyPair, randomBytes } from 'node:crypto';
import { promisify } from 'node:util';

import { findAccount, SCOPE_CLAIMS } from './account.mjs';
import { logoutSource, postLogoutSuccessSource, providerPath, renderError } from './pages.mjs';

export const CLIENT_ID = 'tarvoid-demo-ios';
export const SCOPES = ['openid', 'profile', 'email', 'groups', 'offline_access'];

export const ASSIGNED_CLIENT_ID = '8f3c2a71-client';
export const ASSIGNED_CLIENT_SCOPES = ['openid', 'profile', 'email', 'offline_access'];
export const LOOPBACK_REDIRECT_URI = 'http://127.0.0.1/callback';
export const LOOPBACK_LOGOUT_URI = 'http://127.0.0.1/logout';

export function demoClient(appId) {
  return {
    client_id: CLIENT_ID,
    client_name: 'TarvoID Demo',
    application_type: 'native',
    token_endpoint_auth_method: 'none',
    redirect_uris: [`${appId}://oauth/callback`],
    post_logout_redirect_uris: [`${appId}://oauth/logout`],
    grant_types: ['authorization_code', 'refresh_token'],
    response_types: ['code'],
    scope: SCOPES.join(' '),
  };
}

export function assignedClient(appId) {
  return {
    client_id: ASSIGNED_CLIENT_ID,
    client_name: 'TarvoID Demo (assigned id)',
    application_type: 'native',
    token_endpoint_auth_method: 'none',
    redirect_uris: [`${appId}://oauth/callback`, LOOPBACK_REDIRECT_URI],
    post_logout_redirect_uris: [`${appId}://oauth/logout`, LOOPBACK_LOGOUT_URI],
    grant_types: ['authorization_code', 'refresh_token'],
    response_types: ['code'],
    scope: ASSIGNED_CLIENT_SCOPES.join(' '),
  };
}

async function signingKey() {
  const { privateKey } = await promisify(generateKeyPair)('rsa', { modulusLength: 2048 });
  return { ...privateKey.export({ format: 'jwk' }), use: 'sig', alg: 'RS256' };
}

// The keys a start makes when it has no state to take them from.
export async function makeKeys() {
  return { jwk: await signingKey(), cookieKeys: [randomBytes(32).toString('base64url')] };
}

const MINUTE = 60;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

export async function providerConfiguration({ appId, state }) {
  const keys = state?.keys ?? await makeKeys();
  return {
    ...(state ? { adapter: state.adapter } : {}),
    clients: [demoClient(appId), assignedClient(appId)],
    findAccount,
    claims: SCOPE_CLAIMS,
    scopes: SCOPES,
    responseTypes: ['code'],

    jwks: { keys: [keys.jwk] },
    cookies: { keys: keys.cookieKeys },

    // Every authorization needs PKCE; S256 is the only method oidc-provider 9 knows.
    pkce: { required: () => true },
    // Each refresh answers with a new refresh token; the used one stops working.
    rotateRefreshToken: true,

    ttl: {
      AccessToken: HOUR,
      AuthorizationCode: MINUTE,
      IdToken: HOUR,
      RefreshToken: 14 * DAY,
      Interaction: HOUR,
      Session: 14 * DAY,
      Grant: 14 * DAY,
    },

    // The app talks to the provider directly, never from a web page.
    clientBasedCORS: () => false,

    interactions: {
      url: (ctx, interaction) => providerPath(ctx, `/interaction/${interaction.uid}`),
    },

    features: {
      devInteractions: { enabled: false },
      // Pushed requests would skip the offline_access fix-up in offline-access.mjs, which only
      // sees GET /auth; the app sends its authorization request through the browser.
      pushedAuthorizationRequests: { enabled: false },
      rpInitiatedLogout: { enabled: true, logoutSource, postLogoutSuccessSource },
      userinfo: { enabled: true },
      // RFC 7009 at /token/revocation: the app revokes the tokens a sign-out forgets. A public
      // client revokes its own tokens only; anything else is answered 200 and left alone.
      revocation: { enabled: true, allowedPolicy: async (ctx, client, token) => token.clientId === client.clientId },
    },

    renderError,
  };
}
