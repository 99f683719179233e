// The web demo portal at "/" (of the issuer's path, server.mjs): what this provider is and where its endpoints are, so that the
// app's "打开 Web 体验站" button lands on a page rather than a 404.
import { escapeHtml, page, sendPage } from './pages.mjs';

export function portal({ issuer, clientId, kept = false }) {
  return async (ctx, next) => {
    if (ctx.method !== 'GET' || ctx.path !== '/') return next();
    const discovery = `${issuer.replace(/\/$/, '')}/.well-known/openid-configuration`;
    sendPage(ctx, page('Tarvo ID Web 体验站', `<h1>Tarvo ID Web 体验站</h1>
<p>这是本机运行的 Tarvo ID 演示身份提供方，用通行密钥登录测试用户。</p>
<dl>
<dt>Issuer</dt><dd>${escapeHtml(issuer)}</dd>
<dt>发现文档</dt><dd><a href="${escapeHtml(discovery)}">${escapeHtml(discovery)}</a></dd>
<dt>客户端</dt><dd>${escapeHtml(clientId)}（公共客户端，PKCE S256）</dd>
</dl>
<p class="muted hint">${kept
    ? '通行密钥和会话保存在本机的演示状态文件夹中：提供方重启后仍然有效。'
    : '通行密钥只保存在内存中：提供方重启后需要重新注册。'}</p>`));
  };
}
