// Debian's Chromium driven by playwright-core, trusting the local CA through its own NSS
// database, with a CDP virtual authenticator standing in for a platform authenticator.
import { execFile } from 'node:child_process';
import { accessSync, constants } from 'node:fs';
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

import { chromium } from 'playwright-core';

const run = promisify(execFile);

// $CHROMIUM, else the first chromium (or chromium-browser) on PATH.
export function findChromium(env = process.env) {
  const candidates = env.CHROMIUM ? [env.CHROMIUM] : ['chromium', 'chromium-browser'];
  for (const name of candidates) {
    const dirs = name.includes('/') ? [''] : (env.PATH ?? '').split(path.delimiter).filter(Boolean);
    for (const dir of dirs) {
      const file = dir ? path.join(dir, name) : name;
      try {
        accessSync(file, constants.X_OK);
        return file;
      } catch {
        // next one
      }
    }
  }
  throw new Error(`no Chromium found (looked for ${candidates.join(', ')} on PATH; set CHROMIUM to its path)`);
}

// A throw-away HOME whose NSS database (~/.pki/nssdb, where Chromium on Linux looks for locally
// added roots) trusts exactly the given CA for TLS servers.
export async function trustingHome(caFile) {
  const home = await mkdtemp(path.join(tmpdir(), 'tarvoid-chromium-home-'));
  const db = path.join(home, '.pki', 'nssdb');
  await mkdir(db, { recursive: true });
  try {
    await run('certutil', ['-d', `sql:${db}`, '-N', '--empty-password']);
    await run('certutil', ['-d', `sql:${db}`, '-A', '-t', 'C,,', '-n', 'TarvoID local CA', '-i', caFile]);
  } catch (err) {
    await rm(home, { recursive: true, force: true });
    throw new Error(`cannot make the NSS database (certutil from libnss3-tools): ${err.stderr || err.message}`);
  }
  return home;
}

// Everything but loopback stays unresolvable, so the browser cannot reach out even by accident;
// Playwright's own switches already turn off background networking, updates and first-run UI.
const ARGS = [
  '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--no-default-browser-check',
];

// Starts Chromium with a fresh profile (Playwright makes and removes a temporary user data
// dir) and a HOME that trusts `caFile`. Playwright passes --no-sandbox unless chromiumSandbox is
// set, so the sandbox is switched off only where it cannot work: when running as root.
export async function launchChromium({ caFile, headless = true, slowMo } = {}) {
  const home = await trustingHome(caFile);
  let browser;
  try {
    browser = await chromium.launch({
      executablePath: findChromium(),
      headless,
      slowMo,
      chromiumSandbox: process.getuid?.() !== 0,
      args: ARGS,
      env: { ...process.env, HOME: home },
    });
  } catch (err) {
    await rm(home, { recursive: true, force: true });
    throw err;
  }
  return {
    browser,
    home,
    async close() {
      await browser.close().catch(() => {});
      await rm(home, { recursive: true, force: true });
    },
  };
}

// A CTAP2 authenticator built into the "device" (transport internal) that keeps discoverable
// credentials and verifies its user at once: what a laptop's fingerprint reader or Windows Hello
// looks like to a page.
export async function addVirtualAuthenticator(cdp) {
  await cdp.send('WebAuthn.enable', { enableUI: false });
  const { authenticatorId } = await cdp.send('WebAuthn.addVirtualAuthenticator', {
    options: {
      protocol: 'ctap2',
      transport: 'internal',
      hasResidentKey: true,
      hasUserVerification: true,
      isUserVerified: true,
      automaticPresenceSimulation: true,
    },
  });
  return {
    id: authenticatorId,
    async credentials() {
      return (await cdp.send('WebAuthn.getCredentials', { authenticatorId })).credentials;
    },
  };
}
