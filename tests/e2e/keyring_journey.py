#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The session kept across starts of the real app by the Secret Service of the test's session.

Runs inside `tests/support/isolated --keyring=KIND --display`, KIND one of gnome, kwallet,
keepassxc and keepassxc-defaults (TARVOID_TEST_KEYRING). The person signs in through the
stand-in browser of browser_signin.py, quits the app and starts it again: the session card is
shown. They refresh, quit and start again: the refreshed session is the one loaded (the local
provider rotates refresh tokens, so a second refresh succeeds only with the rotated one). They
sign out: the item is gone. With keepassxc-defaults the service asks before each new
connection reads the app's item; the test allows each request in KeePassXC's own dialog
(tests/support/keyring-control answer always), as the person at the screen would.
"""

import os
import subprocess
import sys
from pathlib import Path

from browser_signin import GLOBAL_SIGN_OUT, REFRESH, REFRESHED_TEXT, SIGN_IN, SIGNED_IN_TEXT, refresh_and_check_stored, \
    stand_in_browser
from e2e_support import Screen, app_arguments, check_app_runs, fail, main_with_local_ca, print_logs, \
    provider_requests, start_provider, stop_app, stored_session, wait_for

LOCAL_SIGN_OUT = "仅退出本地"
SAVED_BADGE = "已保存 Keychain"


def start(app, env, work, run):
    """The app's `run`th start, its output in app-<run>.log."""
    return subprocess.Popen([app], env=env, stdout=open(work / f"app-{run}.log", "w"), stderr=subprocess.STDOUT)


def run(args, work, state):
    kind = os.environ.get("TARVOID_TEST_KEYRING", "gnome")
    env = dict(os.environ)
    source = Path(args.source)
    provider = start_provider(args, work, state, login="simple", test_endpoints=True)
    answerer = None
    app = None
    try:
        if kind == "keepassxc-defaults":
            answerer = subprocess.Popen([os.environ["TARVOID_TEST_KEYRING_CONTROL"], "answer", "always"],
                                        stdout=open(work / "answerer.log", "w"), stderr=subprocess.STDOUT)
        env.update(stand_in_browser(work, source, state, args.app))
        screen = Screen("TarvoIDDemo")

        # 1. Signed in, and stored.
        app = start(args.app, env, work, 1)
        wait_for("the app on the accessibility bus", lambda: screen.find(SIGN_IN), timeout=30)
        if stored_session(args.app_id) is not None:
            fail(f"{kind} holds a session before the test signed in")
        screen.press(SIGN_IN)
        signed_in = wait_for("the session in the secret store", lambda: stored_session(args.app_id), timeout=40)
        wait_for("the session card", lambda: screen.find(GLOBAL_SIGN_OUT), timeout=20)
        if not any(name and SIGNED_IN_TEXT in name for name in screen.texts()):
            fail(f"no success text on the screen: {screen.texts()}")
        stop_app(app)

        # 2. Started again: the stored session is on the screen.
        app = start(args.app, env, work, 2)
        wait_for("the stored session's card after a new start", lambda: screen.find(GLOBAL_SIGN_OUT), timeout=30)
        if screen.find(SIGN_IN):
            fail("the new start shows the sign-in card beside the session")

        # 3. Refreshed, and stored.
        refreshed = refresh_and_check_stored(screen, args.app_id, signed_in)
        stop_app(app)

        # 4. Started again: the refreshed session is the one loaded. The provider rotates refresh
        # tokens and refuses a spent one, so this refresh succeeds only with the rotated token.
        app = start(args.app, env, work, 3)
        wait_for("the refreshed session's card after a new start", lambda: screen.find(GLOBAL_SIGN_OUT), timeout=30)
        # Read while the new start opens its own session with the service: a read then may see
        # the item as it was a moment before (seen now and then with KWallet on a
        # loaded machine), so it is read until it matches, for a few seconds; a start that
        # rewrote the item still fails here, and the refresh below succeeds only with the
        # rotated token that was stored.
        loaded = wait_for("the stored session as the refresh left it",
                          lambda: (s := stored_session(args.app_id)) == refreshed and s, timeout=5, or_none=True) \
            or stored_session(args.app_id)
        if loaded != refreshed:
            differ = sorted(k for k in set(loaded or {}) | set(refreshed) if (loaded or {}).get(k) != refreshed.get(k))
            items = subprocess.run(["secret-tool", "search", "--all", "service", args.app_id],
                                   capture_output=True, text=True, timeout=30)
            fail(f"the start changed the stored session: {'nothing read' if loaded is None else differ}\n"
                 f"items:\n{items.stdout}{items.stderr}")
        screen.press(REFRESH)
        wait_for(f"the status {REFRESHED_TEXT!r} after the new start", lambda: screen.find(REFRESHED_TEXT), timeout=20)
        grants = [(r.get("grant_type"), r["status"]) for r in provider_requests(args.issuer, state / "ca/rootCA.pem")
                  if r["endpoint"] == "token"]
        if grants != [("authorization_code", 200), ("refresh_token", 200), ("refresh_token", 200)]:
            fail(f"the token requests are not a sign-in and two refreshes that succeeded: {grants}")
        wait_for("the second refresh in the secret store",
                 lambda: (s := stored_session(args.app_id)) and s["refreshToken"] != refreshed["refreshToken"])

        # 5. Signed out: the item is gone.
        screen.press(LOCAL_SIGN_OUT)
        wait_for("the session to leave the secret store", lambda: stored_session(args.app_id) is None)
        wait_for("the sign-in card", lambda: screen.find(SIGN_IN), timeout=20)
        check_app_runs(app)
        print(f"{kind}: signed in, restored, refreshed, restored with the refreshed tokens, signed out")
        return 0
    finally:
        stop_app(app)
        provider.terminate()
        provider.wait(10)
        if answerer is not None:
            answerer.terminate()
            answerer.wait(10)
        if sys.exc_info()[0] is not None:
            print_logs(work, ("browser.log", "app-1.log", "app-2.log", "app-3.log", "provider.log", "answerer.log"))


if __name__ == "__main__":
    main_with_local_ca(app_arguments(__doc__.splitlines()[0]), run)
