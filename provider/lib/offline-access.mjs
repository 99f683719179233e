// oidc-provider drops offline_access from an authorization request (and so issues no refresh
// token) unless its prompt includes "consent". The app never sends prompt=consent, and consent is
// granted without a page here anyway, so this adds it to GET /auth requests of the given clients
// that ask for offline_access. A request with prompt=none is left as it is: "none" cannot be
// combined with another value, and such a request gets no refresh token.

export function promptConsentForOfflineAccess(authorizationPath, clientIds) {
  const clients = new Set(clientIds);
  return async function offlineAccessPrompt(ctx, next) {
    if (ctx.method === 'GET' && ctx.path === authorizationPath) {
      const { client_id: clientId, scope, prompt = '' } = ctx.query;
      if (
        typeof clientId === 'string' && clients.has(clientId)
        && typeof scope === 'string' && scope.split(' ').includes('offline_access')
        && typeof prompt === 'string'
      ) {
        const prompts = prompt.split(' ').filter(Boolean);
        if (!prompts.includes('consent') && !prompts.includes('none')) {
          ctx.query = { ...ctx.query, prompt: [...prompts, 'consent'].join(' ') };
        }
      }
    }
    return next();
  };
}
