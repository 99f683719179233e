// The interaction pages the provider sends the browser to when it needs the person:
//
//   GET  /interaction/:uid           login prompt: the login method's page (or, headless, an
//                                    immediate login as the test user); consent prompt: every
//                                    requested scope and claim is granted at once, no page
//   POST /interaction/:uid/abort     the person cancelled: access_denied goes back to the app
//   *    /interaction/:uid/:action   handed to the login method (the simple page posts "login", the
//                                    passkey page "register" and "login")
//
// How the person proves who they are is the login method's business (login-simple.mjs,
// login-passkey.mjs); this file does not change with it. A login method is
//   { page(ctx, step), actions: { [name]: (ctx, step) => ... } }
// where step = { uid, details, client, finishLogin(accountId, { amr, acr }) }.
import { renderError, renderExpired } from './pages.mjs';
import { TEST_USER } from './account.mjs';

const ROUTE = /^\/interaction\/([A-Za-z0-9_-]+)(?:\/([A-Za-z0-9_-]+))?$/;

// Redirects the browser back to the provider with an interaction result.
async function finish(provider, ctx, result) {
  const returnTo = await provider.interactionResult(ctx.req, ctx.res, result);
  ctx.status = 303;
  ctx.redirect(returnTo);
}

// A grant that holds every scope, claim and resource scope the request asked for.
async function grantEverything(provider, details) {
  const { params, session, prompt } = details;
  let grant = details.grantId ? await provider.Grant.find(details.grantId) : undefined;
  grant ??= new provider.Grant({ accountId: session.accountId, clientId: params.client_id });

  const missing = prompt.details;
  if (missing.missingOIDCScope) grant.addOIDCScope(missing.missingOIDCScope.join(' '));
  if (missing.missingOIDCClaims) grant.addOIDCClaims(missing.missingOIDCClaims);
  for (const [indicator, scopes] of Object.entries(missing.missingResourceScopes ?? {})) {
    grant.addResourceScope(indicator, scopes.join(' '));
  }
  return grant.save();
}

async function renderFailure(ctx, err) {
  ctx.status = err.statusCode || err.status || 500;
  const expose = err.expose ?? ctx.status < 500;
  if (!expose) console.error('tarvoid-provider: interaction failed:', err);
  await renderError(ctx, {
    error: err.error || (expose ? 'invalid_request' : 'server_error'),
    error_description: expose ? (err.error_description || err.message) : '服务器内部错误',
  }, err);
}

export function interactions(provider, { login, headless = false }) {
  return async function interactionRoutes(ctx, next) {
    const match = ROUTE.exec(ctx.path);
    if (!match) return next();
    const [, uid, action] = match;

    try {
      const details = await provider.interactionDetails(ctx.req, ctx.res);
      if (details.uid !== uid) {
        ctx.status = 400;
        renderExpired(ctx, { error: 'invalid_request', error_description: 'interaction mismatch' });
        return;
      }
      const client = await provider.Client.find(details.params.client_id);
      const step = {
        uid,
        details,
        client,
        finishLogin: (accountId, { amr, acr } = {}) => finish(provider, ctx, {
          login: { accountId, ...(amr && { amr }), ...(acr && { acr }) },
        }),
      };
      const prompt = details.prompt.name;

      if (action === undefined && ctx.method === 'GET') {
        if (prompt === 'consent') {
          const grantId = await grantEverything(provider, details);
          await finish(provider, ctx, { consent: { grantId } });
        } else if (prompt === 'login' && headless) {
          await step.finishLogin(TEST_USER.sub);
        } else if (prompt === 'login') {
          await login.page(ctx, step);
        } else {
          throw Object.assign(new Error(`unknown prompt ${prompt}`), { expose: false });
        }
        return;
      }

      if (action === 'abort' && ctx.method === 'POST') {
        await finish(provider, ctx, {
          error: 'access_denied',
          error_description: 'End-User aborted interaction',
        });
        return;
      }

      const handler = prompt === 'login' && Object.hasOwn(login.actions, action)
        ? login.actions[action] : undefined;
      if (!handler) {
        ctx.status = 404;
        await renderError(ctx, { error: 'not_found', error_description: '没有这个页面。' });
        return;
      }
      await handler(ctx, step);
    } catch (err) {
      await renderFailure(ctx, err);
    }
  };
}
