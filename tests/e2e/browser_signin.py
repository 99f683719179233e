#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Browser sign-in, refresh, local and global sign-out of the real TarvoIDDemo executable, end to end.

Runs inside `tests/support/isolated --keyring --display` (a private X display, session bus
and unlocked keyring). It starts the local provider, then the app on the xcb platform with a
stand-in `xdg-open` first on PATH. That stand-in is the user's browser: it drives the
provider's pages with plain HTTP (provider/tools/browse.mjs), follows the redirects to the
app's callback URL and then runs `TarvoIDDemo <callback URL>`, as the desktop does for the
app's URL scheme. The test presses the app's buttons through the accessibility bus and reads
the session from the secret store with secret-tool. After each sign-out the provider must refuse
the tokens the app forgot: the refresh token with invalid_grant, the access token at userinfo.

With --provider-issuer the provider runs at that issuer instead (one with a path, on another
port), and a client.conf points the app at it: the same build then talks to that provider.
With --client-id and --scopes the client.conf names another client of the provider (one whose
id the provider assigned, without the groups scope): the authorization and token requests, as
the provider logged them, carry that id and those scopes, the ID token is issued to it, and the
configuration card shows it. With --redirect loopback (and --loopback-port) the browser comes
back to the app's listener on 127.0.0.1 instead: the stand-in browser GETs the callback there, as
a browser does, and gets the app's page; the authorization, token and end-session requests carry
the loopback URIs, the card shows them, and nothing listens between the operations.

With --wayland (in `tests/support/isolated --wayland`: mutter) the app runs on Qt's Wayland
platform, and the browser's last step is a window of its own that takes the focus and opens the
callback URL through GIO (wayland_browser.py), which starts `TarvoIDDemo <url>` from the app's
desktop entry with the compositor's activation token. After the sign-in's callback the app's
window is active again (its frame's AT-SPI state ACTIVE, which Qt takes from the compositor's
activation of the window) while that browser window is still open.

The app trusts only the system's certificate store, so the test gives it a private view of
/etc/ssl/certs that also holds the local CA (a bind mount in a mount namespace of its own;
the real store is not touched). Without a tool it needs the test is skipped (status 77) and
says which.
"""

import base64
import json
import os
import re
import socket
import ssl
import sys
import urllib.error
import urllib.request
from pathlib import Path
from urllib.parse import parse_qs, urlencode, urlsplit

from e2e_support import Screen, app_arguments, check_app_runs, fail, main_with_local_ca, print_logs, \
    provider_requests, start_app, start_provider, stop_app, stored_session, wait_for, write_client_conf

SIGN_IN = "使用 Tarvo ID 通行密钥登录"
GLOBAL_SIGN_OUT = "全局单点登出 (SSO Logout)"
LOCAL_SIGN_OUT = "仅退出本地"
LOCAL_DONE_TEXT = "已清除本地 Keychain 会话（Tarvo ID SSO 仍保持）"
SHEET_CANCEL = "取消"
SHEET_TITLE = "正在浏览器中继续"
BUSY = "正在认证..."
FAILED_PREFIX = "登录失败："
SIGNED_IN_TEXT = "Passkey 登录成功！已通过 PKCE (S256) 验证令牌并保存至 Keychain"
CANCELLED_TEXT = "已取消登录"
GLOBAL_DONE_TEXT = "已完成 Tarvo ID 全局单点登出"
REFRESH = "刷新 Token"
REFRESHED_TEXT = "Refresh Token 刷新成功"
REFRESH_REVOKED = "Token revocation: refresh token revoked"
ACCESS_REVOKED = "Token revocation: access token revoked"

FAKE_XDG_OPEN = r"""#!/bin/bash
# The user's browser, for the test: opens the URL with browse.mjs and, once the provider
# redirects to the app's scheme, hands that URL to the app as the desktop would.
log="$TARVOID_E2E_DIR/browser.log"
echo "open $1" >>"$log"
if [ -e "$TARVOID_E2E_DIR/close-tab" ]; then
  echo "closed" >>"$log"   # the user closes the tab without signing in
  exit 0
fi
if ! url=$("$TARVOID_E2E_NODE" "$TARVOID_E2E_BROWSE" "$1" --jar "$TARVOID_E2E_DIR/cookies.json" --ca "$TARVOID_E2E_CA" 2>>"$log"); then
  echo "browse failed" >>"$log"
  exit 1
fi
echo "callback $url" >>"$log"
case "$url" in
  http://127.0.0.1:*) ;;   # the app's loopback redirect: browse.mjs has been there already
  *) if [ -n "${TARVOID_E2E_WAYLAND_BROWSER:-}" ]; then
       # Under Wayland: the browser's window takes the focus and opens the URL through GIO.
       setsid /usr/bin/python3 "$TARVOID_E2E_WAYLAND_BROWSER" "$url" "$log" </dev/null >>"$log" 2>&1 &
     else
       "$TARVOID_E2E_APP" "$url" >>"$log" 2>&1
       echo "handler exit $?" >>"$log"
     fi ;;
esac
"""


def stand_in_browser(work, source, state, app, platform="xcb"):
    """The environment that starts the app with FAKE_XDG_OPEN first on PATH as the person's
    browser (written into work/bin), on the X11 or Wayland platform, on the accessibility bus."""
    fake_bin = work / "bin"
    fake_bin.mkdir()
    (fake_bin / "xdg-open").write_text(FAKE_XDG_OPEN)
    (fake_bin / "xdg-open").chmod(0o755)
    return {
        "PATH": f"{fake_bin}:{os.environ['PATH']}",
        "QT_QPA_PLATFORM": platform,
        "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
        "TARVOID_E2E_DIR": str(work),
        "TARVOID_E2E_APP": app,
        "TARVOID_E2E_NODE": str(source / "scripts/node"),
        "TARVOID_E2E_BROWSE": str(source / "provider/tools/browse.mjs"),
        "TARVOID_E2E_CA": str(state / "ca/rootCA.pem"),
    }


# --- the test -----------------------------------------------------------------------------

def returns_logged(log):
    """How many returns to the app (redirects to its URIs) the stand-in browser logged."""
    return sum(1 for line in log.splitlines() if line.startswith("callback "))


def browser_log(work):
    path = work / "browser.log"
    return path.read_text() if path.exists() else ""


def last_callback(work):
    """The URL of the browser's last callback line, or ""."""
    callbacks = [line[9:] for line in browser_log(work).splitlines() if line.startswith("callback ")]
    return callbacks[-1] if callbacks else ""


def sheet_dialog(screen):
    """The dialog that holds the sheet's 取消, or None."""
    node = screen.find(SHEET_CANCEL)
    while node is not None and node.get_role_name() != "dialog":
        node = node.get_parent()
    return node


def showing_frames(screen):
    app = screen.app()
    frames = [app.get_child_at_index(i) for i in range(app.get_child_count())] if app else []
    return [frame for frame in frames if frame is not None and frame.get_role_name() == "frame"
            and frame.get_state_set().contains(screen.Atspi.StateType.SHOWING)]


def frame_active(screen):
    frame = screen.window()
    return frame is not None and frame.get_state_set().contains(screen.Atspi.StateType.ACTIVE)


def check_active_after_callback(screen, work):
    """Under Wayland: the browser's window had the focus when it opened the callback URL (so the
    app's was not active), and after the hand-over the app's window is active again while the
    browser's is still open; then the browser's window is closed."""
    log = browser_log(work)
    if "browser window active" not in log or log.index("browser window active") > log.index("handler exit"):
        fail(f"the browser's window did not have the focus before the hand-over:\n{log}")
    if not wait_for("the app's window to be active", lambda: frame_active(screen), timeout=10, or_none=True):
        fail(f"the app's window is not active after the browser's callback:\n{log}")
    if "browser closed" in browser_log(work):
        fail("the browser's window closed before the app's window was found active")
    (work / "close-browser").touch()
    wait_for("the browser's window to close", lambda: "browser closed" in browser_log(work), timeout=10)
    (work / "close-browser").unlink()


def jwt_claims(token):
    payload = token.split(".")[1]
    return json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))


def listens(port):
    """Whether something accepts connections on 127.0.0.1:`port`."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.settimeout(2)
        return probe.connect_ex(("127.0.0.1", port)) == 0


def loopback_port(uri, path, fixed):
    """The port of a loopback redirect URI http://127.0.0.1:<port><path> (the fixed one when
    given), else None."""
    match = re.fullmatch(r"http://127\.0\.0\.1:(\d+)" + re.escape(path), uri or "")
    port = int(match.group(1)) if match else None
    return port if port and port >= 1024 and (fixed is None or port == fixed) else None


def check_redirects(requests, loopback, app_id, fixed_port):
    """Every authorization request and the code's redemption carry the sign-in's redirect URI
    (the redemption the one its authorization request had), every end-session request the
    post-logout URI: the scheme's, or a loopback one."""
    authorizations = [r for r in requests if r["endpoint"] == "authorization" and r["method"] == "GET"]
    codes = [r for r in requests if r["endpoint"] == "token" and r.get("grant_type") == "authorization_code"]
    for r in authorizations + codes:
        uri = r.get("redirect_uri")
        if (loopback_port(uri, "/callback", fixed_port) is None) if loopback else uri != f"{app_id}://oauth/callback":
            fail(f"a request to the {r['endpoint']} endpoint carries redirect_uri {uri!r}: {r}")
    if codes and codes[-1].get("redirect_uri") != authorizations[-1].get("redirect_uri"):
        fail(f"the code was redeemed with another redirect_uri than its request's: {authorizations[-1]} {codes[-1]}")


def check_client_requests(requests, client_id, scopes):
    """The provider saw the sign-in's authorization request and both token requests (the code
    and the refresh) from `client_id`, with `scopes` asked for and granted."""
    authorizations = [r for r in requests if r["endpoint"] == "authorization" and r["method"] == "GET"]
    grants = [(r.get("grant_type"), r.get("client_id"), r.get("answered_scope"))
              for r in requests if r["endpoint"] == "token" and r["status"] == 200]
    if not authorizations or any(r.get("client_id") != client_id or r.get("scope") != scopes for r in authorizations):
        fail(f"the authorization requests do not carry client_id {client_id} and scope {scopes!r}: {authorizations}")
    if grants != [("authorization_code", client_id, scopes), ("refresh_token", client_id, scopes)]:
        fail(f"the token requests are not the code and the refresh of {client_id} for {scopes!r}: {grants}")


def refresh_and_check_stored(screen, app_id, before):
    """Presses the refresh button and waits for its status and for the refreshed session in
    the secret store, which has a new refresh and a new access token; that session."""
    screen.press(REFRESH)
    wait_for(f"the status {REFRESHED_TEXT!r}", lambda: screen.find(REFRESHED_TEXT), timeout=20)
    refreshed = wait_for("the refreshed session in the secret store",
                         lambda: (s := stored_session(app_id)) and s["refreshToken"] != before["refreshToken"] and s)
    if refreshed["accessToken"] == before["accessToken"]:
        fail("the refresh kept the old access token")
    return refreshed


def app_log(work):
    path = work / "app.log"
    return path.read_text(errors="replace") if path.exists() else ""


def wait_for_revocation(work, before):
    """Waits until the app has logged both revocations of one more sign-out than `before` (the
    number of "access token revoked" lines then), and fails on a logged failure."""
    wait_for("the sign-out's revocation in the app's log", lambda: app_log(work).count(ACCESS_REVOKED) > before, timeout=20)
    log = app_log(work)
    if "Token revocation failed" in log or log.count(REFRESH_REVOKED) != log.count(ACCESS_REVOKED):
        fail(f"a revocation failed or was left out:\n{log}")


def check_revoked(issuer, ca_pem, session, client_id):
    """The session's refresh token gets invalid_grant at the token endpoint, its access token a
    refusal at userinfo: the provider revoked them."""
    context = ssl.create_default_context(cafile=str(ca_pem))
    with urllib.request.urlopen(f"{issuer.rstrip('/')}/.well-known/openid-configuration", context=context,
                                timeout=10) as answer:
        document = json.load(answer)
    form = urlencode({"grant_type": "refresh_token", "refresh_token": session["refreshToken"],
                      "client_id": client_id}).encode()
    try:
        urllib.request.urlopen(urllib.request.Request(document["token_endpoint"], data=form), context=context, timeout=10)
        fail("the token endpoint still takes the refresh token the sign-out forgot")
    except urllib.error.HTTPError as error:
        body = json.loads(error.read() or b"{}")
        if error.code != 400 or body.get("error") != "invalid_grant":
            fail(f"the forgotten refresh token got {error.code} {body}, not invalid_grant")
    try:
        urllib.request.urlopen(urllib.request.Request(document["userinfo_endpoint"],
                                                      headers={"Authorization": f"Bearer {session['accessToken']}"}),
                               context=context, timeout=10)
        fail("userinfo still takes the access token the sign-out forgot")
    except urllib.error.HTTPError as error:
        if error.code != 401:
            fail(f"the forgotten access token got {error.code} at userinfo, not 401")


def check_revocation_requests(requests, client_id, count):
    """The last `count` revocation requests are pairs of the refresh token's and then the access
    token's, from `client_id` as a public client (no Authorization header), each answered 200."""
    revocations = [r for r in requests if r["endpoint"] == "revocation"]
    expected = [{"endpoint": "revocation", "method": "POST", "status": 200, "client_id": client_id,
                 "token_type_hint": hint, "authorization": False}
                for _ in range(count // 2) for hint in ("refresh_token", "access_token")]
    if revocations != expected:
        fail(f"the revocation requests are not the refresh and access tokens' of {client_id}: {revocations}")


def run(args, work, state):
    env = dict(os.environ)
    source = Path(args.source)

    issuer = args.provider_issuer or args.issuer
    # The client as client.conf names it, else the build's.
    client_id = args.client_id or "tarvoid-demo-ios"
    scopes = args.scopes or "openid profile email groups offline_access"
    loopback = args.redirect == "loopback"
    provider = start_provider(args, work, state, login="simple", issuer=issuer, test_endpoints=True)
    app = None
    try:
        if args.provider_issuer or args.client_id or args.scopes or args.redirect:
            parts = urlsplit(issuer)
            write_client_conf(args.app_id, issuer if args.provider_issuer else None,
                              f"https://{parts.netloc}" if args.provider_issuer else None,
                              client_id=args.client_id, scopes=args.scopes, redirect=args.redirect,
                              loopback_port=args.loopback_port)
        # Everything the app fetches or opens lies below the issuer (less a terminating "/").
        below_issuer = issuer.rstrip("/") + "/"

        env.update(stand_in_browser(work, source, state, args.app, "wayland" if args.wayland else "xcb"))
        if args.wayland:
            if not env.get("WAYLAND_DISPLAY"):
                fail("--wayland needs a Wayland display: run it under tests/support/isolated --wayland")
            env["TARVOID_E2E_WAYLAND_BROWSER"] = str(Path(__file__).resolve().parent / "wayland_browser.py")
        app = start_app(args.app, env, work)
        screen = Screen("TarvoIDDemo")
        wait_for("the app on the accessibility bus", lambda: screen.find(SIGN_IN), timeout=30)
        if stored_session(args.app_id) is not None:
            fail("the secret store holds a session before the test signed in")
        # A run from the build tree registers itself as the handler of its scheme.
        entry = Path(env["XDG_DATA_HOME"]) / "applications" / f"{args.app_id}.desktop"
        if f"\nExec={args.app} %u\n" not in (entry.read_text() if entry.exists() else ""):
            fail(f"no desktop entry for this executable at {entry}")
        # The configuration card and the header show the issuer in force.
        if not any(name and name.startswith(f"Issuer:       {issuer}\n") for name in screen.texts()):
            fail(f"the configuration card does not show {issuer}: {screen.texts()}")
        if not screen.find(f"{issuer.split('://', 1)[1]} · OIDC + PKCE (S256)"):
            fail(f"the header does not show {issuer}: {screen.texts()}")
        # The card shows the client in force and its redirect URI.
        callback_uri = f"http://127.0.0.1:{args.loopback_port or '*'}/callback" if loopback \
            else f"{args.app_id}://oauth/callback"
        if not any(name and f"\nClient ID:    {client_id} (Public + PKCE S256)\nRedirect URI: {callback_uri}\n" in name
                   for name in screen.texts()):
            fail(f"the configuration card does not show client {client_id} and {callback_uri}: {screen.texts()}")

        # 1. The user closes the browser tab: only the app's own sheet can cancel.
        (work / "close-tab").touch()
        screen.press(SIGN_IN)
        if not wait_for("the sign-in to start", lambda: "closed" in browser_log(work) or screen.find(BUSY)
                        or any(name and name.startswith(FAILED_PREFIX) for name in screen.texts()),
                        timeout=10, or_none=True):
            fail("pressing the sign-in button did nothing: the app is not busy, opened no browser and "
                 f"shows no message; the screen reads {screen.texts()}")
        wait_for("the browser to be opened", lambda: "closed" in browser_log(work))
        # The sheet is a dialog drawn in the app's one window, not a window of its own.
        dialog = wait_for("the sheet's dialog", lambda: sheet_dialog(screen))
        if dialog.get_name() != SHEET_TITLE or len(showing_frames(screen)) != 1:
            fail(f"the sheet is {dialog.get_name()!r} in {len(showing_frames(screen))} windows")
        cancelled_request = parse_qs(urlsplit([line[5:] for line in browser_log(work).splitlines()
                                               if line.startswith("open ")][-1]).query)
        cancelled_port = loopback_port(cancelled_request.get("redirect_uri", [""])[0], "/callback", args.loopback_port)
        if loopback and (cancelled_port is None or not listens(cancelled_port)):
            fail(f"no listener at the sign-in's redirect URI while its page is open: {cancelled_request}")
        screen.press(SHEET_CANCEL)
        wait_for(f"the status {CANCELLED_TEXT!r}", lambda: screen.find(CANCELLED_TEXT))
        wait_for("the sheet to go", lambda: screen.find(SHEET_CANCEL) is None)
        (work / "close-tab").unlink()
        if loopback:
            wait_for("the listener to close after 取消", lambda: not listens(cancelled_port), timeout=5)

        # 2. Sign-in through the browser and the callback route.
        screen.press(SIGN_IN)
        session = wait_for("the session in the secret store", lambda: stored_session(args.app_id), timeout=40)
        log = browser_log(work)
        opened = [line[5:] for line in log.splitlines() if line.startswith("open ")]
        authorization = urlsplit(opened[-1])
        query = parse_qs(authorization.query)
        redirect_uri = query.get("redirect_uri", [""])[0]
        port = loopback_port(redirect_uri, "/callback", args.loopback_port) if loopback else None
        if (port is None if loopback else redirect_uri != callback_uri) or query.get("code_challenge_method") != ["S256"] \
                or query.get("client_id") != [client_id] or query.get("scope") != [scopes] \
                or not opened[-1].startswith(below_issuer):
            fail(f"unexpected authorization request: {opened[-1]}")
        if loopback:
            # The browser really asked the app's listener, and got its page, which repeats
            # nothing of the callback; then nothing listens there any more.
            page = [line for line in log.splitlines() if line.startswith("loopback page: ")]
            callback = [line[9:] for line in log.splitlines() if line.startswith("callback ")][-1]
            code = parse_qs(urlsplit(callback).query).get("code", ["?"])[0]
            if not callback.startswith(f"http://127.0.0.1:{port}/callback?") or not page \
                    or not page[-1].startswith("loopback page: 200 | text/html; charset=utf-8 | no-store | 登录已完成") \
                    or code in page[-1] or "state" in page[-1]:
                fail(f"the browser did not get the app's page at its loopback redirect:\n{log}")
            if listens(port):
                fail(f"the app still listens on 127.0.0.1:{port} after the sign-in")
        elif "handler exit 0" not in wait_for("the hand-over to end", lambda: "handler exit" in browser_log(work)
                                              and browser_log(work), timeout=10):
            fail(f"`TarvoIDDemo <callback URL>` did not hand the URL over:\n{browser_log(work)}")
        if args.wayland:
            check_active_after_callback(screen, work)
        for field in ("accessToken", "idToken", "refreshToken"):
            if not session.get(field):
                fail(f"the stored session lacks {field}: {sorted(session)}")
        if jwt_claims(session["idToken"]).get("aud") != client_id:
            fail(f"the ID token is not issued to {client_id}: {jwt_claims(session['idToken'])}")
        wait_for("the session card", lambda: screen.find(GLOBAL_SIGN_OUT), timeout=20)
        if not any(name and SIGNED_IN_TEXT in name for name in screen.texts()):
            fail(f"no success text on the screen: {screen.texts()}")

        # 3. Refresh: new tokens from the discovered token endpoint, kept in the store.
        refreshed = refresh_and_check_stored(screen, args.app_id, session)
        check_client_requests(provider_requests(issuer, state / "ca/rootCA.pem"), client_id, scopes)
        check_redirects(provider_requests(issuer, state / "ca/rootCA.pem"), loopback, args.app_id, args.loopback_port)

        # 4. Local sign-out: the item goes and the text shows; then the app revokes the tokens it
        # forgot, and the provider refuses them.
        ca_pem = state / "ca/rootCA.pem"
        screen.press(LOCAL_SIGN_OUT)
        wait_for(f"the status {LOCAL_DONE_TEXT!r}", lambda: screen.find(LOCAL_DONE_TEXT), timeout=20)
        if stored_session(args.app_id) is not None:
            fail("the secret store still holds the session after the local sign-out")
        wait_for_revocation(work, 0)
        check_revoked(issuer, ca_pem, refreshed, client_id)
        check_revocation_requests(provider_requests(issuer, ca_pem), client_id, 2)

        # 5. Signed in again, on the provider's live single sign-on session.
        screen.press(SIGN_IN)
        refreshed = wait_for("the new session in the secret store", lambda: stored_session(args.app_id), timeout=40)
        wait_for("the session card", lambda: screen.find(GLOBAL_SIGN_OUT), timeout=20)
        log = browser_log(work)

        # 6. Global sign-out: the item goes at once, the provider's logout page ends the
        # single sign-on session and redirects to the app's post-logout URI; the tokens the app
        # forgot are revoked beside it.
        before = log.count("handler exit 0")
        returns = returns_logged(browser_log(work))
        handed = browser_log(work).count("handler exit ")
        screen.press(GLOBAL_SIGN_OUT)
        wait_for("the session to leave the secret store", lambda: stored_session(args.app_id) is None)
        wait_for(f"the status {GLOBAL_DONE_TEXT!r}", lambda: screen.find(GLOBAL_DONE_TEXT), timeout=40)

        # The browser logs its return, and its hand-over to the app, once each is done: that may
        # be just after the app shows that the sign-out is done.
        def returned():
            text = browser_log(work)
            done = returns_logged(text) > returns and (loopback or text.count("handler exit ") > handed)
            return done and text
        log = wait_for("the browser's return from the end-session page", returned, timeout=20, or_none=True) \
            or browser_log(work)
        callbacks = [line[9:] for line in log.splitlines() if line.startswith("callback ")]
        end_session = urlsplit([line[5:] for line in log.splitlines() if line.startswith("open ")][-1])
        post_logout = parse_qs(end_session.query).get("post_logout_redirect_uri", [""])[0]
        logout_port = loopback_port(post_logout, "/logout", args.loopback_port) if loopback else None
        if (logout_port is None if loopback else post_logout != f"{args.app_id}://oauth/logout"):
            fail(f"unexpected post_logout_redirect_uri: {end_session.geturl()}")
        if not callbacks or not callbacks[-1].startswith(post_logout):
            fail(f"the end-session page did not return to the post-logout URI:\n{log}")
        if parse_qs(end_session.query).get("id_token_hint") != [refreshed["idToken"]] \
                or not end_session.geturl().startswith(below_issuer):
            fail(f"unexpected end-session request: {end_session.geturl()}")
        # Over the loopback route alone the request carries a state, which the provider brings back.
        logout_state = parse_qs(end_session.query).get("state")
        if loopback != bool(logout_state) \
                or (loopback and parse_qs(urlsplit(callbacks[-1]).query).get("state") != logout_state):
            fail(f"the end-session state and the post-logout callback: {end_session.geturl()} -> {callbacks[-1]}")
        if loopback:
            page = [line for line in log.splitlines() if line.startswith("loopback page: ")]
            if len(page) < 2 or not page[-1].startswith("loopback page: 200 | text/html; charset=utf-8 | no-store | 登出已完成"):
                fail(f"the browser did not get the app's page at its post-logout URI:\n{log}")
            if listens(logout_port):
                fail(f"the app still listens on 127.0.0.1:{logout_port} after the sign-out")
        elif log.count("handler exit 0") != before + 1:
            fail(f"the logout callback was not handed over:\n{log}")
        wait_for_revocation(work, 1)
        check_revoked(issuer, ca_pem, refreshed, client_id)
        check_revocation_requests(provider_requests(issuer, ca_pem), client_id, 4)
        check_app_runs(app)
        return 0
    finally:
        stop_app(app)
        provider.terminate()
        provider.wait(10)
        if sys.exc_info()[0] is not None:
            print_logs(work, ("browser.log", "app.log", "provider.log"))


if __name__ == "__main__":
    parser = app_arguments(__doc__.splitlines()[0])
    parser.add_argument("--provider-issuer", help="run the provider at this issuer and point the app at it")
    parser.add_argument("--client-id", help="client_id of the client.conf (a client the provider knows)")
    parser.add_argument("--scopes", help="scopes of the client.conf")
    parser.add_argument("--redirect", choices=("scheme", "loopback"), help="redirect of the client.conf")
    parser.add_argument("--loopback-port", type=int, help="loopback_port of the client.conf")
    parser.add_argument("--wayland", action="store_true", help="run the app on Wayland and check it is active after the callback")
    main_with_local_ca(parser, run)
