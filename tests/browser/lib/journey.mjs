// One person at a browser, for tests: a Chromium page with a virtual authenticator that opens the
// local provider's pages, registers a passkey, signs in, confirms a logout, and hands back the URL
// each flow ends on, the redirect to the app's own scheme (com.tarvoid.demo://...).
//
//   const journey = await Journey.start({ caFile });
//   await journey.open(authorizationUrl);        // { kind: 'passkey-login', ... } or { appUrl }
//   await journey.registerPasskey();
//   const callback = await journey.signIn();     // "com.tarvoid.demo://oauth/callback?code=..."
//   await journey.open(endSessionUrl);
//   const back = await journey.confirmLogout();  // "com.tarvoid.demo://oauth/logout?state=..."
//   await journey.close();
//
// The browser does everything itself (TLS against the local CA, cookies, the provider's CSP), as
// the system browser would, up to the redirect to the app's own scheme. There a real Chromium asks
// whether to open xdg-open and blocks the tab until it is answered (headless Chromium blocks it
// for good: no more input, no more navigation). So the driver takes each document response at the
// network layer (CDP Fetch, response stage) and answers a redirect to a non-web URL with a small
// page of its own: that redirect is the URL the desktop would hand to the app.
import { addVirtualAuthenticator, launchChromium } from './browser.mjs';

const STEP_TIMEOUT_MS = 15_000;

const HANDED_TO_APP_PAGE = Buffer.from(`<!DOCTYPE html>
<html lang="zh-CN"><meta charset="utf-8"><title>已返回应用</title>
<p>已返回应用。可以关闭此页面。</p></html>
`).toString('base64');

export class JourneyError extends Error {
  constructor(message, state) {
    super(message);
    this.state = state; // what the page showed: { kind, title, alert, status, text }
  }
}

const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

// Runs in the page: what a person would read there, and which document it is.
function pageState() {
  const status = document.getElementById('passkey-status');
  const alert = [...document.querySelectorAll('[role=alert]')].find((el) => !el.hidden);
  let kind = 'other';
  if (document.getElementById('passkey-login')) kind = 'passkey-login';
  else if (document.getElementById('op.logoutForm')) kind = 'logout';
  return {
    doc: performance.timeOrigin,
    complete: document.readyState === 'complete',
    kind,
    title: document.title,
    status: status && !status.hidden ? status.textContent : undefined,
    alert: alert?.textContent,
    text: document.body?.innerText ?? '',
  };
}

function describe(state) {
  return state ? `${state.title}: ${state.status ?? state.alert ?? state.text.slice(0, 200)}` : 'no page';
}

export class Journey {
  #appUrls = [];
  #onAppUrl;

  constructor({ chromium, context, page, cdp, authenticator, onAppUrl }) {
    this.chromium = chromium;
    this.context = context;
    this.page = page;
    this.authenticator = authenticator;
    this.cspViolations = [];
    this.lastOpened = undefined; // the page the last open() showed; undefined when sent straight back
    this.#onAppUrl = onAppUrl;
    cdp.on('Fetch.requestPaused', (event) => this.#paused(cdp, event));
    page.on('console', (message) => {
      if (message.text().includes('Content Security Policy')) this.cspViolations.push(message.text());
    });
  }

  // A fresh browser (own profile, own NSS trust for `caFile`) with one page and its authenticator.
  // `onAppUrl(url)` is called for each redirect to a non-web URL, as the desktop would hand it on.
  static async start({ caFile, headless = true, onAppUrl } = {}) {
    const chromium = await launchChromium({ caFile, headless });
    try {
      const context = await chromium.browser.newContext({ locale: 'zh-CN', viewport: { width: 720, height: 900 } });
      const page = await context.newPage();
      const cdp = await context.newCDPSession(page);
      const authenticator = await addVirtualAuthenticator(cdp);
      const journey = new Journey({ chromium, context, page, cdp, authenticator, onAppUrl });
      await cdp.send('Fetch.enable', { patterns: [{ urlPattern: '*', resourceType: 'Document', requestStage: 'Response' }] });
      return journey;
    } catch (err) {
      await chromium.close();
      throw err;
    }
  }

  async close() {
    await this.chromium.close();
  }

  // Every redirect to the app seen so far, oldest first.
  get appUrls() {
    return [...this.#appUrls];
  }

  // A document response, held before the browser sees it (redirects included).
  async #paused(cdp, { requestId, request, responseStatusCode: status, responseHeaders = [] }) {
    const location = responseHeaders.find((h) => h.name.toLowerCase() === 'location')?.value;
    const target = status >= 300 && status <= 399 && location ? URL.parse(location, request.url) : undefined;
    try {
      if (!target || target.protocol === 'https:' || target.protocol === 'http:') {
        await cdp.send('Fetch.continueResponse', { requestId });
        return;
      }
      this.#appUrls.push(location);
      await cdp.send('Fetch.fulfillRequest', {
        requestId,
        responseCode: 200,
        responseHeaders: [{ name: 'Content-Type', value: 'text/html; charset=utf-8' }],
        body: HANDED_TO_APP_PAGE,
      });
      this.#onAppUrl?.(location);
    } catch {
      // the request went away meanwhile (the page navigated elsewhere or closed)
    }
  }

  async state() {
    return this.page.evaluate(pageState).catch(() => undefined);
  }

  // Does `action` and waits for its outcome: a redirect to the app ({ appUrl }), an error the
  // page's script shows ({ error }), or a new page ({ page }).
  async #outcome(action, timeout = STEP_TIMEOUT_MS) {
    const seen = this.#appUrls.length;
    const before = (await this.state())?.doc;
    await action();
    const deadline = Date.now() + timeout;
    let state;
    while (Date.now() < deadline) {
      if (this.#appUrls.length > seen) {
        // The stand-in page loads next; wait for it, so that it is not taken for the next page.
        await this.page.waitForFunction(() => document.title === '已返回应用' && document.readyState === 'complete', null,
          { timeout: STEP_TIMEOUT_MS }).catch(() => {});
        return { appUrl: this.#appUrls[seen] };
      }
      state = await this.state();
      if (state?.status) return { error: state.status, state };
      if (state && state.doc !== before && state.complete) return { page: state };
      await sleep(20);
    }
    throw new JourneyError(`nothing happened within ${timeout} ms (${describe(state)})`, state);
  }

  #fail(what, outcome) {
    const state = outcome.state ?? outcome.page;
    return new JourneyError(`${what}: ${describe(state)}`, state);
  }

  // Opens `url` in the page. Answers { appUrl } when the provider sends the browser straight back
  // to the app (a session exists already, or an error), else the page's state.
  async open(url) {
    const outcome = await this.#outcome(() => { this.page.goto(url).catch(() => {}); });
    this.lastOpened = outcome.appUrl ? undefined : (outcome.page ?? outcome.state);
    return outcome.appUrl ? outcome : this.lastOpened;
  }

  async #click(name) {
    await this.page.getByRole('button', { name, exact: true }).click({ timeout: STEP_TIMEOUT_MS });
  }

  // On the passkey page: registers a passkey for the test user on this browser's authenticator.
  async registerPasskey() {
    const outcome = await this.#outcome(() => this.#click('注册通行密钥'));
    if (outcome.page?.kind === 'passkey-login' && outcome.page.text.includes('通行密钥已注册')) return outcome.page;
    throw this.#fail('registration failed', outcome);
  }

  // On the passkey page: signs in with the passkey; answers the redirect to the app.
  async signIn() {
    const outcome = await this.#outcome(() => this.#click('使用通行密钥登录'));
    if (outcome.appUrl) return outcome.appUrl;
    throw this.#fail('sign-in failed', outcome);
  }

  // On the logout confirmation page: confirms; answers the redirect to the app.
  async confirmLogout() {
    const outcome = await this.#outcome(() => this.#click('是，退出登录'));
    if (outcome.appUrl) return outcome.appUrl;
    throw this.#fail('logout failed', outcome);
  }

  // Declines the page: 取消 on the passkey page, 否，保持登录 on the logout page.
  async decline() {
    const { kind } = await this.state() ?? {};
    const outcome = await this.#outcome(() => this.#click(kind === 'logout' ? '否，保持登录' : '取消'));
    if (outcome.appUrl) return outcome.appUrl;
    throw this.#fail('declining failed', outcome);
  }

  // What a person does with a URL the app opened: `auto` signs in (registering a passkey first
  // when the authenticator has none) or confirms the logout; `decline` cancels either page;
  // `none` only opens it. Answers the redirect to the app, if there was one.
  async actAsUser(url, policy = 'auto') {
    const opened = await this.open(url);
    if (opened.appUrl) return opened.appUrl;
    if (policy === 'none') return undefined;
    if (opened.kind !== 'passkey-login' && opened.kind !== 'logout') {
      throw new JourneyError(`unexpected page at ${url}: ${describe(opened)}`, opened);
    }
    if (policy === 'decline') return this.decline();
    if (opened.kind === 'logout') return this.confirmLogout();
    if ((await this.authenticator.credentials()).length === 0) await this.registerPasskey();
    return this.signIn();
  }
}
