#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A person with no authenticator signs in through `scripts/demo --software-passkey`.

    tests/demo/check_software_passkey.py [--build DIR] [--output DIR]

Runs the demo as tests/demo/check_demo.py does (a throwaway HOME, session bus, keyring and Xvfb,
a private mount namespace whose system trust store is a copy; the demo's port 8443, its app in
build/demo unless --build), with TARVOID_DEMO_DEVTOOLS_PORT=0, so that the person can be
played in the demo's browser window over its DevTools port (tests/browser/person.mjs), the free
port Chromium took and wrote into its profile's DevToolsActivePort.

Run 1: the terminal says that the passkey is a software one (and, as root, that Chromium runs
without its sandbox); a second `--software-passkey` demo meanwhile says that a provider of
ours holds the port; the person clicks „使用 Tarvo ID 通行密钥登录" in the app, then, in the
browser window that opens, „注册通行密钥" and „使用通行密钥登录"; the app shows the session card
with the success text, and the session is in the secret store. Pictures of the screen (the
browser window beside the app) go to --output. Then the app quits (SIGTERM), and the demo ends
with the browser (launcher and Chromium) and the provider gone, the browser's profile removed.
Run 2: the provider kept its state: the app's stored session refreshes (刷新 Token); then Ctrl-C
(SIGINT to the demo's process group) ends app, browser and provider.
"""

import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True
HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import check_demo  # noqa: E402
from check_demo import (ISSUER, SCREEN_LINES, SOURCE, alive, end_demo, private_trust_store, start_demo,  # noqa: E402
                        terminal_since, wait_until_up)
from e2e_support import Screen, fail, stored_session, wait_for  # noqa: E402

APP_ID = "com.tarvoid.demo"
SIGN_IN = "使用 Tarvo ID 通行密钥登录"
SIGNED_IN_TEXT = "Passkey 登录成功！已通过 PKCE (S256) 验证令牌并保存至 Keychain"
TEST_USER_NAME = "测试用户"
KEYCHAIN_BADGE = "已保存 Keychain"
GLOBAL_SIGN_OUT = "全局单点登出 (SSO Logout)"
GLOBAL_DONE_TEXT = "已完成 Tarvo ID 全局单点登出"
REFRESH = "刷新 Token"
REFRESHED_TEXT = "Refresh Token 刷新成功"
SHEET_CANCEL = "取消"
CANCELLED_TEXT = "已取消登录"
SOFTWARE_NOTICE = ("software", "authenticator", "not a safe place for a real credential")
OUTPUT = Path(os.environ.get("TARVOID_TEST_OUTPUT_DIR") or SOURCE / "build/demo-software-passkey")


def listener(port):
    out = subprocess.run(["ss", "-Hltnp", f"sport = :{port}"], capture_output=True, text=True).stdout
    for part in out.split("pid=")[1:]:
        return int(part.split(",")[0])
    return None


def parent(pid):
    # /proc/<pid>/stat: "pid (comm) state ppid ..."; comm may hold spaces, not ")".
    return int(Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[1])


class Person:
    """tests/browser/person.mjs: the person at the demo's browser, one step at a time."""

    def __init__(self, devtools_port, steps, window):
        self.process = subprocess.Popen(
            [str(SOURCE / "scripts/node"), str(SOURCE / "tests/browser/person.mjs"), "--devtools", f"http://127.0.0.1:{devtools_port}",
             "--origin", ISSUER, "--window", ",".join(map(str, window)), *steps],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.started = False

    def step(self):
        """The next step's outcome."""
        if self.started:
            self.process.stdin.write("next\n")
            self.process.stdin.flush()
        self.started = True
        line = self.process.stdout.readline()
        if not line:
            self.process.wait(30)
            fail(f"the person's step failed:\n{self.process.stderr.read()}")
        return json.loads(line)

    def end(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()


def devtools_port(state):
    try:
        return int((state / "software-passkey/profile/DevToolsActivePort").read_text().split()[0])
    except (FileNotFoundError, IndexError, ValueError):
        return None


def browser_up(demo, state):
    """The browser's DevTools port and pids (launcher and Chromium), once that port listens."""
    chromium = wait_for("the demo's browser on its DevTools port", lambda: demo.poll() is not None or (
        devtools_port(state) and listener(devtools_port(state))), timeout=60)
    if demo.poll() is not None:
        fail(f"the demo ended with {demo.returncode} before its browser was up")
    return devtools_port(state), parent(chromium), chromium


def picture(area, path):
    """The screen's `area` (x, y, width, height), once two pictures in a row are the same, at half size."""
    x, y, width, height = area
    def grab():
        return subprocess.run(["import", "-window", "root", "-crop", f"{width}x{height}+{x}+{y}", "+repage", "ppm:-"],
                              check=True, capture_output=True, timeout=20).stdout
    previous, deadline = grab(), time.monotonic() + 10
    while True:
        time.sleep(0.3)
        current = grab()
        if current == previous or time.monotonic() > deadline:
            break
        previous = current
    subprocess.run(["convert", "ppm:-", "-resize", "50%", "-strip", "-colors", "256", f"png8:{path}"],
                   input=current, check=True, timeout=20)
    print(f"  picture: {path} ({path.stat().st_size // 1024} KiB)")


def check_terminal(log):
    log.flush()
    text = Path(log.name).read_text()
    lines = [line for line in text.splitlines() if line.startswith("demo: ")]
    said = " ".join(lines)
    for words in SOFTWARE_NOTICE:
        if words not in said:
            fail(f"the demo does not say {words!r} in the terminal:\n" + "\n".join(lines))
    if os.geteuid() == 0 and "--no-sandbox" not in said:
        fail("as root, the demo does not say that Chromium runs without its sandbox")
    if os.geteuid() != 0 and "--no-sandbox" in said:
        fail("the demo says --no-sandbox although it does not run as root")


def wait_until_gone(demo, pids, expected_status, state, port):
    status = demo.wait(30)
    if status != expected_status:
        fail(f"the demo ended with {status}, not {expected_status}")
    for name, pid in pids.items():
        if alive(pid):
            fail(f"the {name} (pid {pid}) still runs after the demo ended")
    for taken in (8443, port):
        if listener(taken) is not None:
            fail(f"port {taken} is still taken after the demo ended")
    left = [p.name for p in (state / "software-passkey").glob("*")]
    if left:
        fail(f"the browser's folder still holds {left}")


def sign_in(screen, port):
    screen.click(SIGN_IN)
    # The app's window on the left, the browser's beside it.
    x, y, width, height = screen.extents(screen.window())
    browser_window = (x + width + 8, y, 760, max(height, 720))
    person = Person(port, ["register", "sign-in", "sign-out", "sign-in", "sign-out", "sign-in"], browser_window)
    try:
        person.step()
        area = (x, y, browser_window[0] + browser_window[2] - x, max(height, browser_window[3]))
        OUTPUT.mkdir(parents=True, exist_ok=True)
        picture(area, OUTPUT / "registered.png")
        check_back(person.step())
        check_signed_in(screen)
        picture(area, OUTPUT / "signed-in.png")
        print("  signed in with a new passkey; the session is stored")

        # Signed out at the provider, in a new tab; then signed in again in another one, with the
        # passkey that the first tab's authenticator made.
        screen.click(GLOBAL_SIGN_OUT)
        check_back(person.step())
        wait_for(f"the status {GLOBAL_DONE_TEXT!r}", lambda: screen.find(GLOBAL_DONE_TEXT), timeout=45)
        if stored_session(APP_ID) is not None:
            fail("the session is still in the secret store after the global sign-out")
        screen.click(SIGN_IN)
        check_back(person.step())
        check_signed_in(screen)
        print("  signed out at the provider, and in again in a new tab with the same passkey")

        # Signed out at the provider again; a sign-in cancelled in the app, then finished in the
        # tab left open: the tab says the app did not use it, and the app stays signed out.
        screen.click(GLOBAL_SIGN_OUT)
        check_back(person.step())
        wait_for(f"the status {GLOBAL_DONE_TEXT!r}", lambda: screen.find(GLOBAL_DONE_TEXT), timeout=45)
        screen.click(SIGN_IN)
        wait_for("the sheet", lambda: screen.find(SHEET_CANCEL))
        screen.click(SHEET_CANCEL)
        wait_for(f"the status {CANCELLED_TEXT!r}", lambda: screen.find(CANCELLED_TEXT))
        outcome = person.step()
        if "TarvoIDDemo 没有使用这个结果" not in outcome["text"]:
            fail(f"after 取消 in the app, the tab does not say the app did not use it: {outcome['text']}")
        if stored_session(APP_ID) is not None or not screen.find(SIGN_IN):
            fail("a sign-in cancelled in the app and finished in its tab signed the app in")
        print("  a sign-in cancelled in the app and finished in its tab: the tab says the app did not use it")

        # Signed in again, for the next run's refresh of the stored session: the provider still
        # has the session that tab made, so its page goes straight back to the app.
        screen.click(SIGN_IN)
        check_signed_in(screen)
        print("  signed in again for the restart")
    finally:
        person.end()


def check_back(outcome):
    if "已返回 TarvoIDDemo" not in outcome["text"]:
        fail(f"after {outcome['step']}, the browser does not say it returned to the app: {outcome['text']}")


def check_signed_in(screen):
    wait_for(f"the status {SIGNED_IN_TEXT!r}", lambda: screen.find(SIGNED_IN_TEXT), timeout=45)
    for name in (TEST_USER_NAME, KEYCHAIN_BADGE):
        wait_for(f"{name!r} on the session card", lambda: screen.find(name), timeout=10)
    session = wait_for("the session in the secret store", lambda: stored_session(APP_ID), timeout=30)
    for field in ("accessToken", "idToken", "refreshToken", "userInfoJSON"):
        if not session.get(field):
            fail(f"the stored session lacks {field}: {sorted(session)}")
    if json.loads(session["userInfoJSON"]).get("name") != TEST_USER_NAME:
        fail(f"the stored session is not the test user's: {session['userInfoJSON']}")


def inside(build, work):
    private_trust_store(work)
    state = Path(os.environ["HOME"]) / ".local/state/tarvoid-demo"
    log = open(work / "demo.log", "w+")
    env = dict(os.environ, TARVOID_DEMO_DEVTOOLS_PORT="0")
    screen = Screen("TarvoIDDemo")
    demo = None
    try:
        print("run 1: sign in with the software passkey, then the app quits")
        started = time.monotonic()
        demo = start_demo(build, log, ["--software-passkey"], env)
        provider, app = wait_until_up(demo, screen, state, started)
        port, launcher, chromium = browser_up(demo, state)
        check_terminal(log)
        second = subprocess.run([str(SOURCE / "scripts/demo"), "--software-passkey"], capture_output=True, text=True,
                                timeout=600, env=dict(env, TARVOID_DEMO_BUILD_DIR=str(build)))
        if second.returncode != 1 or "already runs on https://localhost:8443" not in second.stderr:
            fail(f"a second demo said (exit {second.returncode}):\n{second.stderr}")
        if not alive(chromium) or not alive(launcher):
            fail("the second demo ended the first one's browser")
        sign_in(screen, port)
        print(f"  signed in after {time.monotonic() - started:.1f} s")
        os.kill(app, signal.SIGTERM)
        wait_until_gone(demo, {"provider": provider, "app": app, "browser launcher": launcher, "Chromium": chromium},
                        0, state, port)

        print("run 2: the stored session refreshes at the restarted provider, then Ctrl-C")
        started = time.monotonic()
        run_start = log.tell()
        demo = start_demo(build, log, ["--software-passkey"], env)
        provider, app = wait_until_up(demo, screen, state, started)
        port, launcher, chromium = browser_up(demo, state)
        before = stored_session(APP_ID)["refreshToken"]
        wait_for(f"{REFRESH!r} on the session card", lambda: screen.find(REFRESH), timeout=30)
        screen.click(REFRESH)
        wait_for(f"the status {REFRESHED_TEXT!r}", lambda: screen.find(REFRESHED_TEXT), timeout=45)
        if stored_session(APP_ID)["refreshToken"] == before:
            fail("the refresh after the restart stored no new refresh token")
        print("  the session stored before the restart refreshed")
        os.killpg(demo.pid, signal.SIGINT)
        wait_until_gone(demo, {"provider": provider, "app": app, "browser launcher": launcher, "Chromium": chromium},
                        130, state, port)
        demo = None
        second = terminal_since(log, run_start)
        if len(second) > SCREEN_LINES or not second[-1].startswith("demo: stopped the app, the browser and the provider"):
            fail("the second start does not fit on one screen or does not end with what it stopped:\n" + "\n".join(second))
        print("  the terminal of the second start:\n" + "\n".join(f"    | {line}" for line in second))
        print("PASS")
    finally:
        failed = sys.exc_info()[0] is not None
        end_demo(demo, log, failed)
        if failed:
            browser_log = state / "browser.log"
            if browser_log.exists():
                lines = browser_log.read_text(errors="replace").splitlines()
                print("--- browser.log (without Chromium's own lines)\n" + "\n".join(
                    line for line in lines if not line.startswith("[")), file=sys.stderr)


if __name__ == "__main__":
    check_demo.main(__file__, inside, __doc__)
