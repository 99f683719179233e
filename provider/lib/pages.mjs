// HTML pages of the provider: one plain layout, Chinese text, no scripts and nothing loaded from
// elsewhere. Every value put into a page goes through escapeHtml.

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
  button { display: block; width: 100%; font: inherit; font-size: 1rem; padding: .7rem;
           margin: .6rem 0 0; border-radius: 8px; border: 1px solid #0b57d0; cursor: pointer; }
  button.primary { background: #0b57d0; color: #fff; }
  button.secondary { background: #fff; color: #0b57d0; }
  dl { margin: 0; } dt { font-weight: bold; } dd { margin: 0 0 .5rem; word-break: break-all; }
`;

// A whole HTML document; `body` is trusted markup made by the callers in this folder.
export function page(title, body) {
  return `<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>${escapeHtml(title)}</title>
<style>${style}</style>
</head>
<body>
<main>
${body}
</main>
</body>
</html>
`;
}

function clientLabel(client) {
  return client?.clientName || client?.clientId || '';
}

// features.rpInitiatedLogout.logoutSource: `form` is the provider's hidden form (id
// "op.logoutForm", carrying xsrf); the buttons submit it with or without logout=yes.
export async function logoutSource(ctx, form) {
  const client = clientLabel(ctx.oidc.client);
  ctx.type = 'html';
  ctx.body = page('退出登录', `<h1>退出 Tarvo ID？</h1>
<p>${client ? `应用 <strong>${escapeHtml(client)}</strong> 请求退出登录。` : '是否退出 Tarvo ID？'}</p>
${form}
<button class="primary" autofocus type="submit" form="op.logoutForm" name="logout" value="yes">是，退出登录</button>
<button class="secondary" type="submit" form="op.logoutForm">否，保持登录</button>`);
}

// features.rpInitiatedLogout.postLogoutSuccessSource: shown when the request named no
// post-logout redirect URI.
export async function postLogoutSuccessSource(ctx) {
  const client = clientLabel(ctx.oidc.client);
  ctx.type = 'html';
  ctx.body = page('已退出登录', `<h1>已退出登录</h1>
<p>${client ? `你已从应用 <strong>${escapeHtml(client)}</strong> 退出 Tarvo ID。` : '你已退出 Tarvo ID。'}</p>
<p class="muted">现在可以关闭此页面。</p>`);
}

// renderError: errors that cannot be sent back to the app (bad client, bad redirect URI, ...).
export async function renderError(ctx, out) {
  ctx.type = 'html';
  const rows = Object.entries(out)
    .map(([key, value]) => `<dt>${escapeHtml(key)}</dt><dd>${escapeHtml(value)}</dd>`)
    .join('\n');
  ctx.body = page('出错了', `<h1>出错了</h1>
<p>Tarvo ID 无法完成这个请求。</p>
<dl>
${rows}
</dl>`);
}
