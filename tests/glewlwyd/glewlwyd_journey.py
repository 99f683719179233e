#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The real TarvoIDDemo against Glewlwyd, a second OpenID provider, end to end.

Runs inside `tests/support/isolated --keyring --display`. It starts a private Glewlwyd
(glewlwyd_server.py) with the path issuer https://localhost:PORT/api/oidc, points the test
build at it with client.conf in the isolated home, and starts the app on the xcb platform with
fake_browser.py first on PATH as `xdg-open`: the person at Glewlwyd's login page, with the
user's password and one cookie jar. The test presses the app's buttons over AT-SPI, reads the
screen there and the session with secret-tool, and asks Glewlwyd (with the browser's cookies)
whether its session lives.

The journey: the probe, a sign-in with the password, the claims and the userinfo document on
the screen, the stored item, a refresh, local sign-out, a sign-in on Glewlwyd's live session
(with a short-lived ID token), a refresh once that ID token has expired, and global sign-out
up to Glewlwyd ending its session. Glewlwyd 2.7.5 returns to the post-logout URI only when the
end-session request carries `state`, which this client sends over the loopback route only; so
over the app's scheme the page stays, the person presses 取消 on the app's sheet, and the next
sign-in asks for the password again.

With --loopback-port P the same journey runs over the loopback redirect on the fixed port P
(Glewlwyd matches redirect URIs whole, port included): the client is registered with
http://127.0.0.1:P/callback and /logout, the browser fetches the app's pages there, and the
global sign-out returns to the app with its state.

Skipped (77) only when Glewlwyd, sqlite3 or Glewlwyd's database schema is not installed (or no
mount namespace can be made for the private certificate store, as for the other end-to-end
tests).
"""

import base64
import json
import os
import sys
import time
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))
from e2e_support import SKIP, Screen, app_arguments, check_app_runs, fail, main_with_local_ca, print_logs, \
    start_app, stop_app, stored_session, wait_for  # noqa: E402
from glewlwyd_server import CLIENT_ID, SCOPES, USER, Glewlwyd, missing_tools  # noqa: E402
from web import Web  # noqa: E402

SIGN_IN = "使用 Tarvo ID 通行密钥登录"
REFRESH = "刷新 Token"
LOCAL_SIGN_OUT = "仅退出本地"
GLOBAL_SIGN_OUT = "全局单点登出 (SSO Logout)"
CLAIMS_TAB = "ID Token Claims"
USERINFO_TAB = "UserInfo"
SHEET_CANCEL = "取消"
ONLINE_PREFIX = "在线 · "
OFFLINE = "离线"
SIGNED_IN_TEXT = "Passkey 登录成功！已通过 PKCE (S256) 验证令牌并保存至 Keychain"
REFRESHED_TEXT = "Refresh Token 刷新成功"
REFRESH_FAILED_PREFIX = "刷新令牌失败："
LOCAL_DONE_TEXT = "已清除本地 Keychain 会话（Tarvo ID SSO 仍保持）"
GLOBAL_DONE_TEXT = "已完成 Tarvo ID 全局单点登出"
GLOBAL_CANCELLED_TEXT = "已退出本地会话"
REVOCATION_REFUSED_REFRESH = "Token revocation failed: refresh token: HTTP 401"
REVOCATION_REFUSED_ACCESS = "Token revocation failed: access token: HTTP 401"

STEP_TIMEOUT = 45
# The ID token's lifetime for the refresh-after-expiry step. The step waits until the token has
# expired at Glewlwyd, not past the app's 60 s allowance for clock skew as well: a refresh never
# judges the kept ID token, at any age (tst_manager_refresh's answerIDToken rows, up to a day).
SHORT_LIFETIME = 5
PAST_EXPIRY = 2


def until(what, check, details, timeout=STEP_TIMEOUT):
    """check()'s first true value; on time-out fails with what and details(), read then."""
    result = wait_for(what, check, timeout=timeout, or_none=True)
    if not result:
        fail(f"timed out waiting for {what}: {details()}")
    return result


def claims_of(jwt):
    payload = jwt.split(".")[1]
    return json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))


class Journey:
    def __init__(self, args, work, state, glewlwyd):
        self.args = args
        self.work = work
        self.glewlwyd = glewlwyd
        self.ca = state / "ca/rootCA.pem"
        self.screen = Screen("TarvoIDDemo")

    # --- what the browser did -------------------------------------------------------------

    def browser_log(self):
        path = self.work / "browser.log"
        return path.read_text() if path.exists() else ""

    def runs(self):
        """The browser's runs so far, each the list of its log lines."""
        runs, current = [], []
        for line in self.browser_log().splitlines():
            if line == "done":
                runs.append(current)
                current = []
            else:
                current.append(line)
        return runs

    def browser_run(self, index):
        """The lines of the browser's run with this index, once it has finished."""
        return until(f"the browser's run {index + 1} to finish",
                     lambda: (runs := self.runs()) and len(runs) > index and runs[index],
                     lambda: f"browser log:\n{self.browser_log()}")

    def glewlwyd_session_alive(self):
        web = Web(self.ca, str(self.work / "cookies.txt"))
        return web.get(f"{self.glewlwyd.base}/api/profile_list").status == 200

    # --- the screen -----------------------------------------------------------------------

    def status(self, text):
        return until(f"the status {text!r}", lambda: self.screen.find(text), lambda: f"screen: {self.screen_texts()}")

    def screen_texts(self):
        return [name for name in self.screen.texts() if name]

    def json_box(self, what, wanted):
        """The JSON document on the session card, once wanted(document) holds."""
        def shown():
            for name in self.screen.texts():
                if name and name.lstrip().startswith("{"):
                    try:
                        document = json.loads(name)
                    except ValueError:
                        continue
                    if isinstance(document, dict) and wanted(document):
                        return document
            return None
        return until(f"the {what} on the screen", shown, lambda: f"screen: {self.screen_texts()}", timeout=10)

    def redirect_uri(self, path):
        if self.args.loopback_port:
            return f"http://127.0.0.1:{self.args.loopback_port}/{path}"
        return f"{self.args.app_id}://oauth/{path}"

    # --- the steps ------------------------------------------------------------------------

    def probe(self):
        badge = until("the probe's badge", lambda: next(
            (name for name in self.screen.texts() if name and (name.startswith(ONLINE_PREFIX) or name == OFFLINE)), None),
            lambda: f"screen: {self.screen_texts()}")
        if not any(name and self.glewlwyd.issuer in name for name in self.screen.texts()):
            fail(f"the screen does not show the issuer {self.glewlwyd.issuer} of client.conf: {self.screen_texts()}")
        if badge == OFFLINE:
            fail(f"the probe of {self.glewlwyd.issuer} ended {OFFLINE}")
        print(f"probe: {badge}")

    def sign_in(self, expect_password):
        before = len(self.runs())
        self.screen.press(SIGN_IN)
        run = self.browser_run(before)
        session = until("the session in the secret store", lambda: stored_session(self.args.app_id),
                        lambda: f"browser: {run}; screen: {self.screen_texts()}")
        self.status(SIGNED_IN_TEXT)
        asked = any(line.startswith("login page: password entered") for line in run)
        if asked != expect_password:
            fail(f"Glewlwyd {'asked' if asked else 'did not ask'} for the password: {run}")
        opened = urlsplit(run[0][len("open "):])
        query = parse_qs(opened.query)
        expected = {"client_id": [CLIENT_ID], "redirect_uri": [self.redirect_uri("callback")],
                    "response_type": ["code"], "scope": [" ".join(SCOPES)], "code_challenge_method": ["S256"]}
        if opened.path != "/api/oidc/auth" or any(query.get(name) != value for name, value in expected.items()):
            fail(f"unexpected authorization request: {run[0]}")
        if self.args.loopback_port:
            if "loopback page: 200 | 登录已完成" not in run:
                fail(f"the browser did not get the app's page at its loopback redirect: {run}")
        elif "handler exit 0" not in run:
            fail(f"`TarvoIDDemo <callback URL>` did not hand the URL over: {run}")
        print(f"sign-in: {'password' if asked else 'Glewlwyd session reused'}, session stored")
        return session

    def session_on_screen(self, session):
        self.screen.press(USERINFO_TAB)
        userinfo = self.json_box("userinfo document", lambda document: "sub" in document and "iss" not in document)
        for claim in ("name", "email", "groups"):
            if userinfo.get(claim) != USER[claim]:
                fail(f"the userinfo document on the screen has {claim}={userinfo.get(claim)!r}: {userinfo}")
        # Glewlwyd sends no preferred_username.
        for text in (USER["name"], f"用户名: - · 邮箱: {USER['email']}"):
            if not self.screen.find(text):
                fail(f"the session card does not show {text!r}: {self.screen_texts()}")
        self.screen.press(CLAIMS_TAB)
        claims = self.json_box("ID token claims", lambda document: "iss" in document)
        if claims.get("iss") != self.glewlwyd.issuer or claims.get("aud") != CLIENT_ID or "nonce" not in claims:
            fail(f"the ID token claims on the screen: {claims}")
        if claims != claims_of(session["idToken"]):
            fail(f"the claims on the screen are not the stored ID token's: {claims}")
        self.screen.press(USERINFO_TAB)
        print(f"screen: userinfo {sorted(userinfo)}, claims {sorted(claims)}")

    def stored_item(self, session):
        for field in ("accessToken", "refreshToken", "idToken", "userInfoJSON", "idTokenClaimsJSON", "expiresAt"):
            if not session.get(field):
                fail(f"the stored session lacks {field}: {sorted(session)}")
        if json.loads(session["userInfoJSON"]).get("sub") != claims_of(session["idToken"]).get("sub"):
            fail("the stored userinfo document is not the ID token's subject")
        print("stored item: access, refresh and ID token, userinfo, claims")

    def refresh(self, before):
        self.screen.press(REFRESH)
        until(f"the status {REFRESHED_TEXT!r}", lambda: self.screen.find(REFRESHED_TEXT) or self.refresh_failure(),
              lambda: f"screen: {self.screen_texts()}")
        failure = self.refresh_failure()
        if failure:
            fail(f"the refresh failed: {failure}")
        after = wait_for("the refreshed session in the secret store",
                         lambda: (s := stored_session(self.args.app_id)) and s["accessToken"] != before["accessToken"] and s,
                         timeout=10)
        # Glewlwyd answers a refresh with a new access token only.
        if after["refreshToken"] != before["refreshToken"] or after["idToken"] != before["idToken"]:
            fail("the refresh changed the refresh token or the ID token, which Glewlwyd does not send")
        return after

    def refresh_failure(self):
        return next((name for name in self.screen.texts() if name and name.startswith(REFRESH_FAILED_PREFIX)), None)

    def app_log(self):
        path = self.work / "app.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def revocation_refused(self, session, sign_outs):
        """After the sign-out number `sign_outs`: the app asked Glewlwyd's revocation endpoint to
        revoke the refresh and the access token, as a public client, and Glewlwyd refused (401),
        which only the app's log shows. Says whether the forgotten refresh token still works."""
        until("the revocation's outcome in the app's log",
              lambda: self.app_log().count(REVOCATION_REFUSED_ACCESS) >= sign_outs, lambda: self.app_log())
        if self.app_log().count(REVOCATION_REFUSED_REFRESH) != sign_outs:
            fail(f"the refresh token's revocation was not refused as Glewlwyd refuses a public client:\n{self.app_log()}")
        answer = Web(self.ca).request_form(f"{self.glewlwyd.issuer}/token", {
            "grant_type": "refresh_token", "refresh_token": session["refreshToken"], "client_id": CLIENT_ID})
        print(f"revocation: Glewlwyd refused the public client (401); the forgotten refresh token gets {answer.status}")

    def sign_out_local(self):
        self.screen.press(LOCAL_SIGN_OUT)
        self.status(LOCAL_DONE_TEXT)
        wait_for("the session to leave the secret store", lambda: stored_session(self.args.app_id) is None, timeout=10)
        if not self.glewlwyd_session_alive():
            fail("local sign-out ended Glewlwyd's session")
        print("local sign-out: item gone, Glewlwyd's session lives")

    def sign_out_global(self):
        before = len(self.runs())
        self.screen.press(GLOBAL_SIGN_OUT)
        wait_for("the session to leave the secret store", lambda: stored_session(self.args.app_id) is None, timeout=10)
        run = self.browser_run(before)
        end_session = urlsplit(run[0][len("open "):])
        query = parse_qs(end_session.query)
        if end_session.path != "/api/oidc/end_session" or "id_token_hint" not in query \
                or query.get("post_logout_redirect_uri") != [self.redirect_uri("logout")] \
                or ("state" in query) != bool(self.args.loopback_port):
            fail(f"unexpected end-session request: {run[0]}")
        if "end-session page: session ended" not in run:
            fail(f"Glewlwyd's end-session page did not end the session: {run}")
        if self.glewlwyd_session_alive():
            fail("Glewlwyd's session lives on after the end-session page")
        if "end-session page: no redirect, the page stays open" in run:
            # Glewlwyd 2.7.5 returns only to a request with `state`: the person closes the sheet.
            if "state" in query:
                fail(f"the end-session request carried state and Glewlwyd still stayed: {run}")
            self.screen.press(SHEET_CANCEL)
            self.status(GLOBAL_CANCELLED_TEXT)
            print("global sign-out: Glewlwyd ended its session, stayed on its page; 取消 -> " + GLOBAL_CANCELLED_TEXT)
        else:
            self.status(GLOBAL_DONE_TEXT)
            if self.args.loopback_port:
                back = [line for line in run if line.startswith("callback ")]
                if not back or parse_qs(urlsplit(back[-1][len("callback "):]).query).get("state") != query["state"] \
                        or "loopback page: 200 | 登出已完成" not in run:
                    fail(f"Glewlwyd did not return the end-session request's state to the app's listener: {run}")
            print("global sign-out: Glewlwyd ended its session and returned to the app")
        wait_for("the sheet to go", lambda: self.screen.find(SHEET_CANCEL) is None, timeout=10)


def run(args, work, state):
    glewlwyd = Glewlwyd(work / "glewlwyd", state / "tls", state / "ca/rootCA.pem")
    app = None
    started = time.monotonic()
    try:
        glewlwyd.start()
        glewlwyd.configure(args.app_id, loopback_port=args.loopback_port)
        print(f"Glewlwyd at {glewlwyd.issuer}, configured in {time.monotonic() - started:.1f} s")

        env = dict(os.environ)
        config = Path(env["XDG_CONFIG_HOME"]) / args.app_id / "client.conf"
        config.parent.mkdir(parents=True, exist_ok=True)
        loopback = f"redirect = loopback\nloopback_port = {args.loopback_port}\n" if args.loopback_port else ""
        config.write_text(f"issuer = {glewlwyd.issuer}\nportal = {glewlwyd.base}\n{loopback}")
        fake_bin = work / "bin"
        fake_bin.mkdir()
        browser = Path(__file__).resolve().parent / "fake_browser.py"
        (fake_bin / "xdg-open").write_text(f'#!/bin/sh\nexec /usr/bin/python3 "{browser}" "$@"\n')
        (fake_bin / "xdg-open").chmod(0o755)
        env.update({
            "PATH": f"{fake_bin}:{env['PATH']}",
            "QT_QPA_PLATFORM": "xcb",
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
            "TARVOID_GLEWLWYD_DIR": str(work),
            "TARVOID_GLEWLWYD_CA": str(state / "ca/rootCA.pem"),
            "TARVOID_GLEWLWYD_USER": USER["username"],
            "TARVOID_GLEWLWYD_PASSWORD": USER["password"],
            "TARVOID_E2E_APP": args.app,
            "TARVOID_APP_ID": args.app_id,
        })
        app = start_app(args.app, env, work)
        journey = Journey(args, work, state, glewlwyd)
        wait_for("the app on the accessibility bus", lambda: journey.screen.find(SIGN_IN), timeout=30)

        journey.probe()
        session = journey.sign_in(expect_password=True)
        journey.session_on_screen(session)
        journey.stored_item(session)
        refreshed = journey.refresh(session)
        print("refresh: new access token, refresh and ID token kept")
        journey.session_on_screen(refreshed)

        journey.sign_out_local()
        journey.revocation_refused(refreshed, 1)
        glewlwyd.set_access_token_duration(SHORT_LIFETIME)
        session = journey.sign_in(expect_password=False)
        expires = claims_of(session["idToken"])["exp"]
        if expires - time.time() > SHORT_LIFETIME + 5:
            fail(f"the ID token lives longer than {SHORT_LIFETIME} s: exp {expires}")
        # Past its exp: the refresh keeps it, and the global sign-out below hands it to Glewlwyd
        # as the expired hint.
        time.sleep(max(0.0, expires + PAST_EXPIRY - time.time()))
        session = journey.refresh(session)
        print(f"refresh {PAST_EXPIRY} s after the ID token's exp: accepted with the kept ID token")

        journey.sign_out_global()
        journey.revocation_refused(session, 2)
        journey.sign_in(expect_password=True)
        check_app_runs(app)
        print(f"journey done in {time.monotonic() - started:.0f} s")
        return 0
    finally:
        stop_app(app)
        glewlwyd.stop()
        if sys.exc_info()[0] is not None:
            print_logs(work, ("browser.log", "app.log"))
            lines = glewlwyd.log().splitlines()
            print("--- Glewlwyd's log (last 150 lines)\n" + "\n".join(lines[-150:]), file=sys.stderr)


if __name__ == "__main__":
    missing = missing_tools()
    if missing:
        print(f"skip: Glewlwyd is not installed (missing {', '.join(missing)}; scripts/setup installs it)")
        sys.exit(SKIP)
    parser = app_arguments(__doc__.splitlines()[0])
    parser.add_argument("--loopback-port", type=int, help="run over the loopback redirect on this fixed port")
    main_with_local_ca(parser, run, local_provider=False)
