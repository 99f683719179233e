// Configuration of the local Tarvo ID provider: one public native client, one test account,
// everything kept in memory and made new on each start (signing key, cookie keys, tokens).
import { generateKeyPair, randomBytes } from 'node:crypto';
import { promisify } from 'node:util';

import { findAccount, SCOPE_CLAIMS } from './account.mjs';
import { logoutSource, postLogoutSuccessSource, providerPath, renderError } from './pages.mjs';

export const CLIENT_ID = 'tarvoid-demo-ios';
export const SCOPES = ['openid', 'profile', 'email', 'groups', 'offline_access'];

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

async function signingKey() {
  const { privateKey } = await promisify(generateKeyPair)('rsa', { modulusLength: 2048 });
  return { ...privateKey.export({ format: 'jwk' }), use: 'sig', alg: 'RS256' };
}

const MINUTE = 60;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

export async function providerConfiguration({ appId }) {
  return {
    clients: [demoClient(appId)],
    findAccount,
    claims: SCOPE_CLAIMS,
    scopes: SCOPES,
    responseTypes: ['code'],

    jwks: { keys: [await signingKey()] },
    cookies: { keys: [randomBytes(32).toString('base64url')] },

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
    },

    renderError,
  };
}
