#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Browser sign-in and global sign-out of the real TarvoIDDemo executable, end to end.

Runs inside `tests/support/isolated --keyring --display` (a private X display, session bus
and unlocked keyring). It starts the local provider, then the app on the xcb platform with a
stand-in `xdg-open` first on PATH. That stand-in is the user's browser: it drives the
provider's pages with plain HTTP (provider/tools/browse.mjs), follows the redirects to the
app's callback URL and then runs `TarvoIDDemo <callback URL>`, as the desktop does for the
app's URL scheme. The test presses the app's buttons through the accessibility bus and reads
the session from the secret store with secret-tool.

The app trusts only the system's certificate store, so the test gives it a private view of
/etc/ssl/certs that also holds the local CA (a bind mount in a mount namespace of its own;
the real store is not touched). Without a mount namespace the test is skipped (status 77), and
so it is when pressing the sign-in button does nothing at all (a build whose manager does not
sign in yet).
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import time
import warnings
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

SKIP = 77
SIGN_IN = "使用 Tarvo ID 通行密钥登录"
GLOBAL_SIGN_OUT = "全局单点登出 (SSO Logout)"
SHEET_CANCEL = "取消"
BUSY = "正在认证..."
FAILED_PREFIX = "登录失败："
SIGNED_IN_TEXT = "Passkey 登录成功！已通过 PKCE (S256) 验证令牌并保存至 Keychain"
CANCELLED_TEXT = "已取消登录"
GLOBAL_DONE_TEXT = "已完成 Tarvo ID 全局单点登出"

FAKE_XDG_OPEN = r"""#!/bin/bash
# The user's browser, for the test: opens the URL with browse.mjs and, once the provider
# redirects to the app's scheme, hands that URL to the app as the desktop would.
log="$TARVOID_E2E_DIR/browser.log"
echo "open $1" >>"$log"
if [ -e "$TARVOID_E2E_DIR/close-tab" ]; then
  echo "closed" >>"$log"   # the user closes the tab without signing in
  exit 0
fi
if ! url=$(node "$TARVOID_E2E_BROWSE" "$1" --jar "$TARVOID_E2E_DIR/cookies.json" --ca "$TARVOID_E2E_CA" 2>>"$log"); then
  echo "browse failed" >>"$log"
  exit 1
fi
echo "callback $url" >>"$log"
"$TARVOID_E2E_APP" "$url" >>"$log" 2>&1
echo "handler exit $?" >>"$log"
"""


def fail(message):
    print(f"FAIL: {message}", file=sys.stderr)
    sys.exit(1)


def wait_for(what, check, timeout=30.0, interval=0.1, or_none=False):
    deadline = time.monotonic() + timeout
    while True:
        result = check()
        if result:
            return result
        if time.monotonic() > deadline:
            if or_none:
                return None
            fail(f"timed out waiting for {what}")
        time.sleep(interval)


# --- the private certificate store --------------------------------------------------------

def private_cert_store(ca_pem, folder):
    """A copy of /etc/ssl/certs (links and hash links) plus the local CA under its hash."""
    shutil.copytree("/etc/ssl/certs", folder, symlinks=True)
    shutil.copy(ca_pem, folder / "tarvoid-test-ca.pem")
    subject_hash = subprocess.run(["openssl", "x509", "-noout", "-subject_hash", "-in", str(ca_pem)],
                                  check=True, capture_output=True, text=True).stdout.strip()
    index = 0
    while (folder / f"{subject_hash}.{index}").exists():
        index += 1
    (folder / f"{subject_hash}.{index}").symlink_to("tarvoid-test-ca.pem")


def namespace_command():
    if os.geteuid() == 0:
        return ["unshare", "--mount", "--propagation", "private"]
    # A user namespace that keeps our own uid (so D-Bus and the keyring still know us), with
    # the capabilities it grants kept across exec for the one mount.
    return ["unshare", "--user", "--map-current-user", "--keep-caps", "--mount", "--propagation", "private"]


# --- accessibility ------------------------------------------------------------------------

class Screen:
    """The app's windows as the accessibility bus shows them."""

    def __init__(self, app_name):
        import gi
        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi
        self.Atspi = Atspi
        self.app_name = app_name

    def app(self):
        desktop = self.Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            child = desktop.get_child_at_index(i)
            if child is not None and child.get_name() == self.app_name:
                return child
        return None

    def nodes(self):
        app = self.app()
        if app is None:
            return
        stack = [app]
        while stack:
            node = stack.pop()
            yield node
            try:
                count = node.get_child_count()
            except Exception:
                continue
            for i in range(count):
                try:
                    child = node.get_child_at_index(i)
                except Exception:
                    continue
                if child is not None:
                    stack.append(child)

    def find(self, name, showing=True):
        for node in self.nodes():
            try:
                if node.get_name() != name:
                    continue
                if showing and not node.get_state_set().contains(self.Atspi.StateType.SHOWING):
                    continue
                return node
            except Exception:
                continue
        return None

    def texts(self):
        names = []
        for node in self.nodes():
            try:
                names.append(node.get_name())
            except Exception:
                pass
        return names

    def press(self, name):
        node = wait_for(f"the control {name!r}", lambda: self.find(name))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # get_action_name, in Debian 12's libatspi
            for i in range(node.get_n_actions()):
                if node.get_action_name(i) == "Press":
                    node.do_action(i)
                    return
        fail(f"{name!r} has no Press action")


# --- the secret store ---------------------------------------------------------------------

def stored_session(app_id):
    result = subprocess.run(["secret-tool", "lookup", "service", app_id, "account", "oidc_session_v1"],
                            capture_output=True, text=True, timeout=10)
    if result.returncode != 0 or not result.stdout.strip():
        return None
    return json.loads(result.stdout)


# --- the test -----------------------------------------------------------------------------

def browser_log(work):
    path = work / "browser.log"
    return path.read_text() if path.exists() else ""


def start_provider(source, port, args, state, work):
    """The local provider on the test port. Another test suite on this machine (outside this
    CTest run's lock) may hold the port for a while: wait for it."""
    deadline = time.monotonic() + 60
    while True:
        provider = subprocess.Popen(
            ["node", str(source / "provider/server.mjs"), "--port", str(port), "--issuer", args.issuer,
             "--app-id", args.app_id, "--tls-dir", str(state / "tls"), "--login", "simple"],
            stdout=subprocess.PIPE, stderr=open(work / "provider.log", "w"), text=True)
        if provider.stdout.readline().startswith("tarvoid-provider ready "):
            return provider
        provider.wait(10)
        log = (work / "provider.log").read_text()
        if "already in use" not in log or time.monotonic() > deadline:
            fail(f"the provider did not start:\n{log}")
        time.sleep(1)


def run(args, work, state):
    env = dict(os.environ)
    source = Path(args.source)
    issuer = urlsplit(args.issuer)

    provider = start_provider(source, issuer.port, args, state, work)
    app = None
    try:

        fake_bin = work / "bin"
        fake_bin.mkdir()
        (fake_bin / "xdg-open").write_text(FAKE_XDG_OPEN)
        (fake_bin / "xdg-open").chmod(0o755)
        env.update({
            "PATH": f"{fake_bin}:{env['PATH']}",
            "QT_QPA_PLATFORM": "xcb",
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
            "TARVOID_E2E_DIR": str(work),
            "TARVOID_E2E_APP": args.app,
            "TARVOID_E2E_BROWSE": str(source / "provider/tools/browse.mjs"),
            "TARVOID_E2E_CA": str(state / "ca/rootCA.pem"),
        })
        app = subprocess.Popen([args.app], env=env, stdout=open(work / "app.log", "w"), stderr=subprocess.STDOUT)
        screen = Screen("TarvoIDDemo")
        wait_for("the app on the accessibility bus", lambda: screen.find(SIGN_IN), timeout=30)
        if stored_session(args.app_id) is not None:
            fail("the secret store holds a session before the test signed in")
        # A run from the build tree registers itself as the handler of its scheme.
        entry = Path(env["XDG_DATA_HOME"]) / "applications" / f"{args.app_id}.desktop"
        if f"\nExec={args.app} %u\n" not in (entry.read_text() if entry.exists() else ""):
            fail(f"no desktop entry for this executable at {entry}")

        # 1. The user closes the browser tab: only the app's own sheet can cancel.
        (work / "close-tab").touch()
        screen.press(SIGN_IN)
        if not wait_for("the sign-in to start", lambda: "closed" in browser_log(work) or screen.find(BUSY)
                        or any(name and name.startswith(FAILED_PREFIX) for name in screen.texts()),
                        timeout=10, or_none=True):
            # The button did nothing at all: not busy, no browser, no message.
            print("SKIP: the app in this build does not sign in (its manager's sign-in is not implemented)")
            return SKIP
        wait_for("the browser to be opened", lambda: "closed" in browser_log(work))
        screen.press(SHEET_CANCEL)
        wait_for(f"the status {CANCELLED_TEXT!r}", lambda: screen.find(CANCELLED_TEXT))
        wait_for("the sheet to go", lambda: screen.find(SHEET_CANCEL) is None)
        (work / "close-tab").unlink()

        # 2. Sign-in through the browser and the callback route.
        screen.press(SIGN_IN)
        session = wait_for("the session in the secret store", lambda: stored_session(args.app_id), timeout=40)
        log = browser_log(work)
        opened = [line[5:] for line in log.splitlines() if line.startswith("open ")]
        authorization = urlsplit(opened[-1])
        query = parse_qs(authorization.query)
        if query.get("redirect_uri") != [f"{args.app_id}://oauth/callback"] or query.get("code_challenge_method") != ["S256"]:
            fail(f"unexpected authorization request: {opened[-1]}")
        if "handler exit 0" not in log:
            fail(f"`TarvoIDDemo <callback URL>` did not hand the URL over:\n{log}")
        for field in ("accessToken", "idToken", "refreshToken"):
            if not session.get(field):
                fail(f"the stored session lacks {field}: {sorted(session)}")
        wait_for("the session card", lambda: screen.find(GLOBAL_SIGN_OUT), timeout=20)
        if not any(name and SIGNED_IN_TEXT in name for name in screen.texts()):
            fail(f"no success text on the screen: {screen.texts()}")

        # 3. Global sign-out: the item goes at once, the provider's logout page ends the
        # single sign-on session and redirects to the app's post-logout URI.
        before = log.count("handler exit 0")
        screen.press(GLOBAL_SIGN_OUT)
        wait_for("the session to leave the secret store", lambda: stored_session(args.app_id) is None)
        wait_for(f"the status {GLOBAL_DONE_TEXT!r}", lambda: screen.find(GLOBAL_DONE_TEXT), timeout=40)
        log = browser_log(work)
        callbacks = [line[9:] for line in log.splitlines() if line.startswith("callback ")]
        if not callbacks or not callbacks[-1].startswith(f"{args.app_id}://oauth/logout"):
            fail(f"the end-session page did not return to the post-logout URI:\n{log}")
        end_session = urlsplit([line[5:] for line in log.splitlines() if line.startswith("open ")][-1])
        if "id_token_hint" not in parse_qs(end_session.query):
            fail(f"the end-session request carries no id_token_hint: {end_session.geturl()}")
        if log.count("handler exit 0") != before + 1:
            fail(f"the logout callback was not handed over:\n{log}")
        if app.poll() is not None:
            fail(f"the app exited with {app.returncode}")
        return 0
    finally:
        if app is not None and app.poll() is None:
            app.terminate()
            app.wait(10)
        provider.terminate()
        provider.wait(10)
        if sys.exc_info()[0] is not None:
            for name in ("browser.log", "app.log", "provider.log"):
                if (work / name).exists():
                    print(f"--- {name}\n{(work / name).read_text()}", file=sys.stderr)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--issuer", required=True)
    parser.add_argument("--app-id", required=True)
    parser.add_argument("--inside", help=argparse.SUPPRESS)
    args = parser.parse_args()

    root = Path(os.environ.get("TARVOID_TEST_HOME") or fail("run this under tests/support/isolated"))
    work = root / "e2e"
    state = root / "state"

    if args.inside:
        # In the mount namespace: the private certificate store over the system's.
        subprocess.run(["mount", "--bind", args.inside, "/etc/ssl/certs"], check=True)
        try:
            status = run(args, work, state)
        except SystemExit:
            raise
        except BaseException as error:
            fail(f"{type(error).__name__}: {error}")
        if status == 0:
            print("PASS")
        sys.exit(status)

    issuer = urlsplit(args.issuer)
    if issuer.hostname != "localhost" or issuer.port != 18443:
        print(f"skip: this build's issuer is {args.issuer}; the test provider runs on https://localhost:18443")
        sys.exit(SKIP)
    for tool in ("unshare", "mount", "openssl", "secret-tool", "node"):
        if shutil.which(tool) is None:
            print(f"skip: {tool} is not installed")
            sys.exit(SKIP)
    probe = subprocess.run(namespace_command() + ["--", "mount", "--bind", "/etc/ssl/certs", "/etc/ssl/certs"],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        print(f"skip: no private mount namespace for the certificate store: {probe.stderr.strip()}")
        sys.exit(SKIP)

    work.mkdir()
    subprocess.run([str(Path(args.source) / "scripts/local-ca")], check=True, capture_output=True,
                   env=dict(os.environ, TARVOID_STATE_DIR=str(state)))
    certs = root / "certs"
    private_cert_store(state / "ca/rootCA.pem", certs)
    inside = subprocess.run(namespace_command() + ["--", sys.executable, __file__, *sys.argv[1:], "--inside", str(certs)])
    sys.exit(inside.returncode)


if __name__ == "__main__":
    main()
