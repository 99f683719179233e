// The simple login method: one button that signs the test user in. The form carries nothing
// secret; the interaction cookie (SameSite=Lax, scoped to /interaction/<uid>) ties the POST to the
// browser that started the sign-in.
import { escapeHtml, page, providerPath, redirectSchemes, sendPage } from './pages.mjs';
import { TEST_USER } from './account.mjs';
import { readForm } from './form.mjs';

export const simpleLogin = {
  async page(ctx, { uid, client }) {
    const app = client?.clientName || client?.clientId || '';
    const action = (name) => escapeHtml(providerPath(ctx, `/interaction/${uid}/${name}`));
    sendPage(ctx, page('登录 Tarvo ID', `<h1>登录 Tarvo ID</h1>
<p>应用 <strong>${escapeHtml(app)}</strong> 请求你登录。</p>
<p class="muted">这是本地测试身份提供方，只有一个测试用户：${escapeHtml(TEST_USER.name)}（${escapeHtml(TEST_USER.preferred_username)}）。</p>
<form method="post" action="${action('login')}">
<input type="hidden" name="account" value="${escapeHtml(TEST_USER.sub)}">
<button class="primary" autofocus type="submit">以测试用户登录</button>
</form>
<form method="post" action="${action('abort')}">
<button class="secondary" type="submit">取消</button>
</form>`), { redirectSchemes: redirectSchemes(client) });
  },

  actions: {
    async login(ctx, { finishLogin }) {
      if (ctx.method !== 'POST') {
        ctx.status = 405;
        ctx.set('Allow', 'POST');
        return;
      }
      const form = await readForm(ctx);
      if (form.account !== undefined && form.account !== TEST_USER.sub) {
        throw Object.assign(new Error('unknown account'), { status: 400, expose: true });
      }
      await finishLogin(TEST_USER.sub);
    },
  },
};
