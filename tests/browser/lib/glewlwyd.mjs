// The person at Glewlwyd's own web pages (its login page with the `webauthn` scheme, its profile
// page), in a Journey's browser and with its virtual authenticator:
//
//   const person = new GlewlwydPerson(journey, { username, password });
//   await person.actAsUser(profileLoginUrl);   // password, "Passkey" tab, "New component", log out
//   await person.actAsUser(authorizationUrl);  // username, passkey, "Grant access", "Continue"
//                                              // -> 'com.tarvoid.demo://oauth/callback?...'
//   person.lastOpened                          // { kind: 'glewlwyd-profile' | 'glewlwyd-login', steps, text }
//
// Each step waits for what the page shows next, up to STEP_TIMEOUT_MS; a step that does not get
// there throws a JourneyError with the page's text. The pages are Glewlwyd's English ones (the
// browser's zh-CN is not among the web app's languages); buttons are found by their text, since
// their accessible names also hold an icon.
import { JourneyError } from './journey.mjs';

// Generous: the journey tests run beside the whole suite on small machines.
const STEP_TIMEOUT_MS = 45_000;

export class GlewlwydPerson {
  constructor(journey, { username, password }) {
    this.journey = journey;
    this.page = journey.page;
    this.authenticator = journey.authenticator;
    this.username = username;
    this.password = password;
    this.lastOpened = undefined;
  }

  async #text() {
    return this.page.evaluate(() => document.body?.innerText ?? '').catch(() => '');
  }

  async #fail(what, steps) {
    const text = await this.#text();
    return new JourneyError(`${what} (after: ${steps.join(', ') || 'nothing'})`, { kind: 'glewlwyd', text });
  }

  // Waits until the locator is visible; else fails with what the page shows.
  async #see(locator, what, steps) {
    try {
      await locator.first().waitFor({ state: 'visible', timeout: STEP_TIMEOUT_MS });
    } catch {
      throw await this.#fail(`Glewlwyd's page did not show ${what}`, steps);
    }
    return locator.first();
  }

  #button(text) {
    return this.page.locator('button', { hasText: text });
  }

  // Clicks an entry of the profile page's menu bar, which a narrow window folds into its toggler
  // (and which folds again after each choice).
  async #menu(locator, what, steps) {
    try {
      await locator.first().waitFor({ state: 'attached', timeout: STEP_TIMEOUT_MS });
    } catch {
      throw await this.#fail(`the profile page did not show ${what}`, steps);
    }
    const toggler = this.page.locator('.navbar-toggler');
    if (!(await locator.first().isVisible()) && (await toggler.isVisible())) await toggler.click();
    await (await this.#see(locator, what, steps)).click();
  }

  // On the login page: the password scheme, the user's login and password.
  async #passwordLogin(steps) {
    await (await this.#see(this.page.locator('#selectScheme'), 'the scheme menu', steps)).click();
    await (await this.#see(this.page.locator('a.dropdown-item', { hasText: 'Password' }), 'the password scheme', steps)).click();
    await (await this.#see(this.page.locator('#password'), 'the password field', steps)).fill(this.password);
    await this.page.locator('#username').fill(this.username);
    await this.page.locator('#loginbut').click();
    steps.push('password entered');
  }

  // On the login page, from the start: the username, then the passkey (navigator.credentials.get).
  async #passkeyLogin(steps) {
    await (await this.#see(this.page.locator('#username'), 'the username field', steps)).fill(this.username);
    await this.page.locator('#usernamebut').click();
    steps.push('username entered');
    await (await this.#see(this.page.locator('#loginBut'), 'the passkey login button', steps)).click();
    steps.push('passkey proved');
  }

  // The profile page: signs in with the password, registers a passkey on the "Passkey" tab (the
  // scheme instance's display name), and logs out, so that the next sign-in starts afresh.
  async #registerPasskey(steps) {
    await this.#passwordLogin(steps);
    await (await this.#see(this.#button('Continue'), 'the "Continue" button', steps)).click();
    try {
      await this.page.waitForURL(/\/profile\.html/, { timeout: STEP_TIMEOUT_MS });
    } catch {
      throw await this.#fail('the login page did not go on to the profile page', steps);
    }
    await this.#menu(this.page.locator('a.nav-link', { hasText: 'Passkey' }), 'the "Passkey" tab', steps);
    await (await this.#see(this.#button('New component'), 'the "New component" button', steps)).click();
    await this.#see(this.page.getByText('The new component has been registered'), 'the registration', steps);
    steps.push('passkey registered');
    await this.#menu(this.page.locator('button[title="Log out"]'), 'the "Log out" button', steps);
    await this.#see(this.page.getByText('Please connect to the application'), 'the signed-out profile page', steps);
    steps.push('logged out');
  }

  // The authorization URL's login page: username and passkey, the consent page (every scope's
  // box, "Grant access"), then "Continue", which sends the browser back to the app.
  async #signIn(steps) {
    const seen = this.journey.appUrls.length;
    await this.#passkeyLogin(steps);
    const grant = this.#button('Grant access');
    const cont = this.#button('Continue');
    await this.#see(grant.or(cont), 'the consent page', steps);
    if (await grant.first().isVisible()) {
      const boxes = this.page.locator('input[type=checkbox][id^="grant-"]');
      for (let i = 0; i < (await boxes.count()); i += 1) await boxes.nth(i).check();
      await grant.first().click();
      try {
        await grant.first().waitFor({ state: 'hidden', timeout: STEP_TIMEOUT_MS });
      } catch {
        throw await this.#fail('"Grant access" did not take', steps);
      }
      steps.push('access granted');
    }
    await (await this.#see(cont, 'the "Continue" button', steps)).click();
    steps.push('continued');
    const deadline = Date.now() + STEP_TIMEOUT_MS;
    while (this.journey.appUrls.length === seen) {
      if (Date.now() > deadline) throw await this.#fail('"Continue" did not send the browser back to the app', steps);
      await new Promise((resolve) => { setTimeout(resolve, 50); });
    }
    return this.journey.appUrls[seen];
  }

  // What a person does with a URL: Glewlwyd's profile login registers a passkey; any other URL
  // (the app's authorization request) signs in with it. `none` only opens the URL. Answers the
  // redirect to the app, if there was one.
  async actAsUser(url, policy = 'auto') {
    const target = new URL(url);
    const steps = [];
    this.lastOpened = undefined;
    try {
      await this.page.goto(url, { timeout: STEP_TIMEOUT_MS });
    } catch {
      // A redirect to the app is answered by the journey's own page; anything else shows below.
    }
    if (policy === 'none') return undefined;
    if (policy !== 'auto') throw new JourneyError(`Glewlwyd's pages have no "${policy}" here`, undefined);
    const profile = target.pathname.endsWith('/login.html') && target.searchParams.get('scope') === 'g_profile';
    const kind = profile ? 'glewlwyd-profile' : 'glewlwyd-login';
    const appUrl = profile ? (await this.#registerPasskey(steps), undefined) : await this.#signIn(steps);
    this.lastOpened = { kind, steps, text: await this.#text() };
    return appUrl;
  }
}
