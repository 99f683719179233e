// HTML pages of the provider: one plain layout, Chinese text, nothing loaded from elsewhere. Only
// the passkey page runs a script, served by the provider itself. Every value put into a page goes
// through escapeHtml, and every page is sent with a Content-Security-Policy (see sendPage).
import { createHash } from 'node:crypto';

export function escapeHtml(value) {
  return String(value ?? '')
    .replaceAll('&', '&amp;')
    .replaceAll('<', '&lt;')
    .replaceAll('>', '&gt;')
    .replaceAll('"', '&quot;')
    .replaceAll("'", '&#39;');
}

const style = `
  body { font-family: "Noto Sans CJK SC", "PingFang SC", "Microsoft YaHei", sans-serif;
         margin: 0; background: #f4f5f7; color: #1d1f23; line-height: 1.6; }
  main { max-width: 26rem; margin: 4rem auto; padding: 2rem; background: #fff;
         border-radius: 12px; box-shadow: 0 1px 4px rgba(0, 0, 0, .12); }
  h1 { font-size: 1.4rem; margin: 0 0 1rem; }
  p { margin: 0 0 1rem; }
  .muted { color: #5f6368; font-size: .9rem; }
  .hint { margin-top: 1.4rem; }
  button { display: block; width: 100%; font: inherit; font-size: 1rem; padding: .7rem;
           margin: .6rem 0 0; border-radius: 8px; border: 1px solid #0b57d0; cursor: pointer; }
  button.primary { background: #0b57d0; color: #fff; }
  button.secondary { background: #fff; color: #0b57d0; }
  dl { margin: 0; } dt { font-weight: bold; } dd { margin: 0 0 .5rem; word-break: break-all; }
  .notice, .error { padding: .6rem .8rem; border-radius: 8px; }
  .notice { background: #e8f0fe; color: #174ea6; }
  .error { background: #fce8e6; color: #a50e0e; }
  .detail { display: block; font-size: .85rem; color: #5f6368; word-break: break-all; }
  [hidden] { display: none !important; }
`;

// The one inline style is allowed by its hash; nothing else inline runs or applies.
const styleHash = `'sha256-${createHash('sha256').update(style).digest('base64')}'`;

// A whole HTML document; `body` and `head` are trusted markup made by the callers in this folder.
// `path` ("/interaction/...") below the path the provider is mounted at (server.mjs).
export function providerPath(ctx, path) {
  return `${ctx.mountPath ?? ''}${path}`;
}

export function page(title, body, { head = '' } = {}) {
  return `<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>${escapeHtml(title)}</title>
<style>${style}</style>
${head}</head>
<body>
<main>
${body}
</main>
</body>
</html>
`;
}

// Sends a page made by page() with a strict Content-Security-Policy: no sources but the
// provider's own scripts (only with `scripts`), the inline style by hash, no frames. Forms may
// post to the provider only, and the redirects that follow a form may go to `redirectSchemes`
// (the app's own scheme: Chromium checks form-action on every redirect after a submission).
export function sendPage(ctx, html, { scripts = false, redirectSchemes = [] } = {}) {
  const formAction = ["'self'", ...new Set(redirectSchemes.map((s) => `${s}:`))].join(' ');
  ctx.set('Content-Security-Policy', [
    "default-src 'none'",
    `script-src ${scripts ? "'self'" : "'none'"}`,
    `style-src ${styleHash}`,
    `form-action ${formAction}`,
    "frame-ancestors 'none'",
    "base-uri 'none'",
  ].join('; '));
  ctx.set('X-Content-Type-Options', 'nosniff');
  ctx.set('Referrer-Policy', 'no-referrer');
  ctx.set('Cache-Control', 'no-store');
  ctx.type = 'html';
  ctx.body = html;
}

// The schemes of a client's redirect URIs ("com.tarvoid.demo" for com.tarvoid.demo://oauth/...).
export function redirectSchemes(client, which = 'redirectUris') {
  return (client?.[which] ?? []).map((uri) => URL.parse(uri)?.protocol.slice(0, -1)).filter(Boolean);
}

function clientLabel(client) {
  return client?.clientName || client?.clientId || '';
}

// features.rpInitiatedLogout.logoutSource: `form` is the provider's hidden form (id
// "op.logoutForm", carrying xsrf); the buttons submit it with or without logout=yes.
export async function logoutSource(ctx, form) {
  const client = clientLabel(ctx.oidc.client);
  sendPage(ctx, page('退出登录', `<h1>退出 Tarvo ID？</h1>
<p>${client ? `应用 <strong>${escapeHtml(client)}</strong> 请求退出登录。` : '是否退出 Tarvo ID？'}</p>
${form}
<button class="primary" autofocus type="submit" form="op.logoutForm" name="logout" value="yes">是，退出登录</button>
<button class="secondary" type="submit" form="op.logoutForm">否，保持登录</button>`),
  { redirectSchemes: redirectSchemes(ctx.oidc.client, 'postLogoutRedirectUris') });
}

// features.rpInitiatedLogout.postLogoutSuccessSource: shown when the request named no
// post-logout redirect URI.
export async function postLogoutSuccessSource(ctx) {
  const client = clientLabel(ctx.oidc.client);
  sendPage(ctx, page('已退出登录', `<h1>已退出登录</h1>
<p>${client ? `你已从应用 <strong>${escapeHtml(client)}</strong> 退出 Tarvo ID。` : '你已退出 Tarvo ID。'}</p>
<p class="muted">现在可以关闭此页面。</p>`));
}

// The fields of an error (error, error_description, ...) as a definition list.
function errorRows(out) {
  return Object.entries(out)
    .map(([key, value]) => `<dt>${escapeHtml(key)}</dt><dd>${escapeHtml(value)}</dd>`)
    .join('\n');
}

// The page for a sign-in that can no longer go on: its interaction expired, finished already, or
// its cookie belongs to another browser. Only the app can start a new one.
export function renderExpired(ctx, out = {}) {
  sendPage(ctx, page('登录已过期', `<h1>登录已过期</h1>
<p class="error" role="alert">这次登录已过期或已经结束，无法继续。</p>
<p>请关闭此页面，回到应用重新点击登录。</p>
<dl class="muted">
${errorRows(out)}
</dl>`));
}

// renderError: errors that cannot be sent back to the app (bad client, bad redirect URI, an
// expired sign-in, ...). oidc-provider passes the error itself as the third argument.
export async function renderError(ctx, out, err) {
  if (err?.name === 'SessionNotFound') {
    renderExpired(ctx, out);
    return;
  }
  sendPage(ctx, page('出错了', `<h1>出错了</h1>
<p>Tarvo ID 无法完成这个请求。</p>
<dl>
${errorRows(out)}
</dl>`));
}
