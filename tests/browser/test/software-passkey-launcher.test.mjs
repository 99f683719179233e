// SPDX-License-Identifier: MIT
// scripts/software-passkey/browser.mjs around Chromium, with a stand-in for Chromium: the browser
// gets no proxy (neither the switch nor the variables) and no translation, and the profile and
// its HOME are gone however the launcher ends, also when it fails.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { chmod, readdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { makeTls, repoDir } from '../../../provider/testing/harness.mjs';

const launcher = path.join(repoDir, 'scripts', 'software-passkey', 'browser.mjs');

let tls;
before(async () => { tls = await makeTls(); });
after(() => tls?.remove());

function launch(folder, { ca = tls.caFile, env = {} } = {}) {
  return new Promise((resolve) => {
    execFile(process.execPath, [launcher, '--ca', ca, '--app', '/bin/true', '--scheme', 'com.tarvoid.demo', '--dir', folder],
      { env: { ...process.env, ...env }, timeout: 30_000 }, (err, stdout, stderr) => {
        resolve({ code: err ? err.code : 0, stdout, stderr });
      });
  });
}

test('Chromium starts without a proxy and without translation', async () => {
  const folder = path.join(tls.stateDir, 'launcher-1');
  const seen = path.join(tls.stateDir, 'chromium-seen');
  // Writes what it was given and what the profile holds, then ends as a Chromium that cannot start.
  const fake = path.join(tls.stateDir, 'fake-chromium');
  await writeFile(fake, `#!/bin/sh
for arg; do case "$arg" in --user-data-dir=*) profile=\${arg#--user-data-dir=} ;; esac; done
{ printf 'args: %s\\n' "$*"; env | grep -i proxy | sed 's/^/env: /'; printf 'prefs: '; cat "$profile/Default/Preferences"; echo; } >"${seen}"
exit 1
`);
  await chmod(fake, 0o755);
  const result = await launch(folder, {
    env: { CHROMIUM: fake, http_proxy: 'http://proxy.invalid:3128', HTTPS_PROXY: 'http://proxy.invalid:3128', all_proxy: 'socks5://proxy.invalid' },
  });
  assert.equal(result.code, 1, result.stderr);
  const text = await readFile(seen, 'utf8');
  assert.match(text, /^args: .*--no-proxy-server/m);
  assert.match(text, /^args: .*--disable-features=Translate/m);
  assert.doesNotMatch(text, /^env: /m, 'no proxy variable reaches Chromium');
  assert.deepEqual(JSON.parse(text.match(/^prefs: (.*)$/m)[1]).translate, { enabled: false });
  assert.deepEqual(await readdir(folder), []);
});

for (const [what, options] of [
  ['Chromium cannot be run', { env: { CHROMIUM: '/nonexistent/chromium' } }],
  ['the CA cannot be added to its NSS database', { ca: '/dev/null' }],
]) {
  test(`when ${what}, the launcher fails and leaves no profile or HOME behind`, async () => {
    const folder = path.join(tls.stateDir, `launcher-${what.length}`);
    const result = await launch(folder, options);
    assert.notEqual(result.code, 0);
    assert.match(result.stderr, /software-passkey browser: /);
    assert.deepEqual(await readdir(folder), []);
  });
}
