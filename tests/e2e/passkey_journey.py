#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A person signs in to the real TarvoIDDemo with a passkey in Chromium and sees the session.

Runs inside `tests/support/isolated --keyring --display` (a private X display, session bus
and unlocked keyring). It starts the local provider with its passkey login page, the browser
driver (tests/browser/drive.mjs: Debian's Chromium with a virtual platform authenticator, one
browser for the whole test), and the app on the xcb platform with the fake `xdg-open` of
tests/browser/bin first on PATH, which hands each URL the app opens to the driver. The driver
registers a passkey, signs in, and runs `TarvoIDDemo <callback URL>` with the redirect to the
app's scheme, as the desktop does.

The test clicks the app's buttons with the pointer at the places the accessibility bus gives
for them, reads the screen over AT-SPI and the session with secret-tool, and saves pictures of
the window into the output folder. The journey: first sign-in (registering the passkey), the
session card, token refresh, global sign-out through the provider's confirmation page in the
same browser, and a second sign-in, where the provider asks for the passkey again and the one
registered before is used.

The app trusts the local CA through a private view of /etc/ssl/certs (see e2e_support.py);
without Chromium or ImageMagick the test is skipped (status 77) and says which.
"""

import json
import os
import select
import subprocess
import sys
import time
import urllib.request
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

from e2e_support import Screen, app_arguments, check_app_runs, fail, main_with_local_ca, print_logs, start_app, \
    start_provider, stop_app, stored_session, wait_for

SIGN_IN = "使用 Tarvo ID 通行密钥登录"
REFRESH = "刷新 Token"
GLOBAL_SIGN_OUT = "全局单点登出 (SSO Logout)"
SHEET_CANCEL = "取消"
SIGNED_IN_TEXT = "Passkey 登录成功！已通过 PKCE (S256) 验证令牌并保存至 Keychain"
REFRESHED_TEXT = "Refresh Token 刷新成功"
GLOBAL_DONE_TEXT = "已完成 Tarvo ID 全局单点登出"
KEYCHAIN_BADGE = "已保存 Keychain"
TEST_USER_NAME = "测试用户"
TEST_USER_SUB = "tarvo-test-user"

# Generous: a loaded machine may run the whole suite meanwhile. A normal run takes a second or two
# for each browser step.
STEP_TIMEOUT = 45


class Driver:
    """tests/browser/drive.mjs: one Chromium standing in for the person at the system browser."""

    def __init__(self, source, ca, app, env, log, arguments=()):
        self.process = subprocess.Popen(
            [str(source / "scripts/node"), str(source / "tests/browser/drive.mjs"), "--ca", str(ca), "--app", app, *arguments],
            env=env, stdout=subprocess.PIPE, stderr=log, text=True)
        ready, _, _ = select.select([self.process.stdout], [], [], 60)
        line = self.process.stdout.readline() if ready else ""
        if not line.startswith("tarvoid-driver ready "):
            fail(f"the browser driver did not start: {line!r}")
        self.address = line.split()[2]
        self.events = []

    def _fetch_events(self, wait_ms):
        after = self.events[-1]["seq"] if self.events else 0
        with urllib.request.urlopen(f"{self.address}/events?after={after}&wait={wait_ms}", timeout=wait_ms / 1000 + 10) as reply:
            self.events.extend(json.load(reply)["events"])

    def mark(self):
        """The sequence number of the last event seen so far: wait() after it."""
        self._fetch_events(0)
        return self.events[-1]["seq"] if self.events else 0

    def wait(self, kind, after, timeout=STEP_TIMEOUT):
        """The first event of `kind` after sequence number `after`; an error event fails."""
        deadline = time.monotonic() + timeout
        while True:
            for event in self.events:
                if event["seq"] <= after:
                    continue
                if event["type"] == "error":
                    fail(f"the browser step failed: {event.get('message')}\npage: {event.get('page')}")
                if event["type"] == kind:
                    return event
            remaining = deadline - time.monotonic()
            if remaining <= 0 or self.process.poll() is not None:
                fail(f"no {kind} event from the browser driver; events: {self.events}")
            self._fetch_events(int(min(remaining, 10) * 1000))

    def quit(self):
        if self.process.poll() is None:
            try:
                urllib.request.urlopen(urllib.request.Request(f"{self.address}/quit", method="POST"), timeout=10).close()
                self.process.wait(20)
            except Exception:
                self.process.terminate()
                self.process.wait(10)


class Timings:
    def __init__(self):
        self.start = self.last = time.monotonic()
        self.phases = []

    def lap(self, name):
        now = time.monotonic()
        self.phases.append((name, now - self.last))
        self.last = now

    def report(self):
        lines = [f"  {name}: {seconds:.2f} s" for name, seconds in self.phases]
        return "timings:\n" + "\n".join(lines) + f"\n  total: {time.monotonic() - self.start:.2f} s"


def capture(geometry):
    return subprocess.run(["import", "-window", "root", "-crop", geometry, "+repage", "ppm:-"],
                          check=True, capture_output=True, timeout=20).stdout


def screenshot(screen, path):
    """Saves the app's window once two pictures in a row are the same (the frame has settled)."""
    x, y, width, height = screen.extents(screen.window())
    geometry = f"{width}x{height}+{x}+{y}"
    previous = capture(geometry)
    deadline = time.monotonic() + 10
    while True:
        time.sleep(0.2)
        picture = capture(geometry)
        if picture == previous or time.monotonic() > deadline:
            break
        previous = picture
    subprocess.run(["convert", "ppm:-", str(path)], input=picture, check=True, timeout=20)
    print(f"screenshot: {path}")


def check_inside_window(screen, name):
    """The control is on the window's visible part, where a pointer click reaches it."""
    node = wait_for(f"the control {name!r}", lambda: screen.find(name))
    wx, wy, ww, wh = screen.extents(screen.window())
    x, y, width, height = screen.extents(node)
    if not (wx <= x and wy <= y and x + width <= wx + ww and y + height <= wy + wh):
        fail(f"{name!r} at {(x, y, width, height)} is outside the window {(wx, wy, ww, wh)}")


def click(screen, name):
    check_inside_window(screen, name)
    screen.click(name)


def probe_outcome(screen):
    """The probe badge's text once the probe has ended (it changes the header's height)."""
    return next((name for name in screen.texts() if name and (name.startswith("在线 · ") or name == "离线")), None)


def check_authorization_request(url, app_id):
    query = parse_qs(urlsplit(url).query)
    expected = {"redirect_uri": [f"{app_id}://oauth/callback"], "response_type": ["code"],
                "code_challenge_method": ["S256"]}
    for name, value in expected.items():
        if query.get(name) != value:
            fail(f"the authorization request has {name}={query.get(name)}, not {value}: {url}")


def check_browser_step(driver, after, app_id, page, redirect):
    """The driver's outcome of one URL the app opened: the page it showed, the redirect to the
    app, and the app's URL handler run with it."""
    done = driver.wait("done", after)
    if done["page"] != page or not (done["appUrl"] or "").startswith(f"{app_id}://{redirect}"):
        fail(f"the browser ended on page {done['page']!r} with {done['appUrl']!r}, not {page!r} and {redirect!r}")
    handed = driver.wait("app-exit", after)
    if handed["url"] != done["appUrl"] or handed["code"] != 0:
        fail(f"`TarvoIDDemo <url>` did not hand the URL over: {handed}")
    return done


def check_session(session, before=None):
    for field in ("accessToken", "idToken", "refreshToken", "userInfoJSON"):
        if not session.get(field):
            fail(f"the stored session lacks {field}: {sorted(session)}")
    user = json.loads(session["userInfoJSON"])
    if user.get("sub") != TEST_USER_SUB or user.get("name") != TEST_USER_NAME:
        fail(f"the stored session is not the test user's: {session['userInfoJSON']}")
    if before is not None:
        for field in ("accessToken", "refreshToken"):
            if session[field] == before[field]:
                fail(f"the refresh kept the old {field}")


def wait_for_session_card(screen, status):
    wait_for(f"the status {status!r}", lambda: screen.find(status), timeout=STEP_TIMEOUT)
    for name in (TEST_USER_NAME, KEYCHAIN_BADGE, REFRESH, GLOBAL_SIGN_OUT):
        wait_for(f"{name!r} on the session card", lambda: screen.find(name), timeout=10)
    wait_for("the browser sheet to go", lambda: screen.find(SHEET_CANCEL) is None, timeout=10)


def run(args, work, state):
    source = Path(args.source)
    output = Path(args.output)
    output.mkdir(parents=True, exist_ok=True)
    timings = Timings()

    env = dict(os.environ)
    env.update({
        "PATH": f"{source / 'tests/browser/bin'}:{env['PATH']}",
        "QT_QPA_PLATFORM": "xcb",
        "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
    })
    provider = start_provider(args, work, state, login="passkey")
    driver = app = None
    try:
        driver = Driver(source, state / "ca/rootCA.pem", args.app, env, open(work / "driver.log", "w"))
        env["TARVOID_DRIVER"] = driver.address
        timings.lap("provider and browser up")

        app = start_app(args.app, env, work)
        screen = Screen("TarvoIDDemo")
        wait_for("the app on the accessibility bus", lambda: screen.find(SIGN_IN), timeout=30)
        if stored_session(args.app_id) is not None:
            fail("the secret store holds a session before the test signed in")
        if not wait_for("the probe to end", lambda: probe_outcome(screen), timeout=STEP_TIMEOUT).startswith("在线"):
            fail(f"the app finds the provider offline: {probe_outcome(screen)}")
        timings.lap("app on screen, probe online")

        # 1. First sign-in: the passkey page, a new passkey, the sign-in with it, back to the app.
        mark = driver.mark()
        click(screen, SIGN_IN)
        check_authorization_request(driver.wait("open", mark)["url"], args.app_id)
        done = check_browser_step(driver, mark, args.app_id, "passkey-login", "oauth/callback")
        if done["passkeys"] != 1:
            fail(f"the authenticator holds {done['passkeys']} passkeys after the first sign-in, not 1")
        session = wait_for("the session in the secret store", lambda: stored_session(args.app_id), timeout=STEP_TIMEOUT)
        check_session(session)
        wait_for_session_card(screen, SIGNED_IN_TEXT)
        timings.lap("first sign-in (click to session card, passkey registered)")
        screenshot(screen, output / "session.png")
        timings.lap("screenshot")

        # 2. Refresh: new tokens, kept in the store.
        click(screen, REFRESH)
        wait_for(f"the status {REFRESHED_TEXT!r}", lambda: screen.find(REFRESHED_TEXT), timeout=STEP_TIMEOUT)
        refreshed = stored_session(args.app_id)
        check_session(refreshed, before=session)
        timings.lap("refresh")
        screenshot(screen, output / "refreshed.png")
        timings.lap("screenshot")

        # 3. Global sign-out: the provider's confirmation page in the same browser, then back.
        mark = driver.mark()
        click(screen, GLOBAL_SIGN_OUT)
        end_session = driver.wait("open", mark)["url"]
        query = parse_qs(urlsplit(end_session).query)
        if query.get("id_token_hint") != [refreshed["idToken"]] \
                or query.get("post_logout_redirect_uri") != [f"{args.app_id}://oauth/logout"]:
            fail(f"unexpected end-session request: {end_session}")
        check_browser_step(driver, mark, args.app_id, "logout", "oauth/logout")
        wait_for(f"the status {GLOBAL_DONE_TEXT!r}", lambda: screen.find(GLOBAL_DONE_TEXT), timeout=STEP_TIMEOUT)
        if stored_session(args.app_id) is not None:
            fail("the session is still in the secret store after the global sign-out")
        wait_for("the sign-in card", lambda: screen.find(SIGN_IN) and not screen.find(KEYCHAIN_BADGE), timeout=10)
        wait_for("the browser sheet to go", lambda: screen.find(SHEET_CANCEL) is None, timeout=10)
        timings.lap("global sign-out")
        screenshot(screen, output / "signed-out.png")
        timings.lap("screenshot")

        # 4. The provider's session ended: the next sign-in shows the passkey page again, and
        # the passkey registered the first time signs in.
        mark = driver.mark()
        click(screen, SIGN_IN)
        done = check_browser_step(driver, mark, args.app_id, "passkey-login", "oauth/callback")
        if done["passkeys"] != 1:
            fail(f"the second sign-in left {done['passkeys']} passkeys, not the one registered before")
        check_session(wait_for("the new session in the secret store", lambda: stored_session(args.app_id),
                               timeout=STEP_TIMEOUT))
        wait_for_session_card(screen, SIGNED_IN_TEXT)
        timings.lap("second sign-in (passkey reused)")

        check_app_runs(app)
        print(timings.report())
        return 0
    finally:
        stop_app(app)
        if driver is not None:
            driver.quit()
        provider.terminate()
        provider.wait(10)
        if sys.exc_info()[0] is not None:
            print(timings.report(), file=sys.stderr)
            print_logs(work, ("driver.log", "app.log", "provider.log"))


if __name__ == "__main__":
    parser = app_arguments(__doc__.splitlines()[0])
    parser.add_argument("--output", required=True, help="folder for the screenshots")
    main_with_local_ca(parser, run, tools=("chromium", "import", "convert"))
