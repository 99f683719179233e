#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The real TarvoIDDemo signs in to Glewlwyd with a passkey, at Glewlwyd's own login page.

Runs inside `tests/support/isolated --keyring --display`. It starts a private Glewlwyd with its
web app (glewlwyd_server.py: a copy of the packaged pages whose configuration offers the
`webauthn` scheme) and makes the app's scopes ask for a passkey and no password. The person's
browser is Debian's Chromium with a virtual authenticator (tests/browser/drive.mjs with
`--site glewlwyd`), which the app reaches through the fake `xdg-open` of tests/browser/bin.

The journey: the person signs in to Glewlwyd's profile page with the password, registers a
passkey there ("New component") and logs out; then the app, pointed at Glewlwyd by client.conf,
starts a sign-in, and in the same browser the person gives the username, proves the passkey,
grants the scopes and continues; the app ends signed in (the session card, the stored item), and
the ID token's `amr` is ["webauthn"]. Before that, the set-up asks Glewlwyd's authorization
endpoint how it matches a registered loopback redirect URI (exactly, port included).

Skipped (77) only when Glewlwyd, its web app or its passkey scheme, sqlite3 or Chromium is not
installed (or no mount namespace can be made for the private certificate store).
"""

import json
import os
import secrets
import sys
import time
import urllib.request
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e"))
from e2e_support import SKIP, Screen, app_arguments, check_app_runs, fail, main_with_local_ca, print_logs, \
    start_app, stop_app, stored_session, wait_for  # noqa: E402
from glewlwyd_journey import claims_of  # noqa: E402
from glewlwyd_server import USER, Glewlwyd, missing_tools  # noqa: E402
from passkey_journey import STEP_TIMEOUT, Driver, Timings  # noqa: E402

SIGN_IN = "使用 Tarvo ID 通行密钥登录"
SIGNED_IN_TEXT = "Passkey 登录成功！已通过 PKCE (S256) 验证令牌并保存至 Keychain"
KEYCHAIN_BADGE = "已保存 Keychain"
SHEET_CANCEL = "取消"
ONLINE_PREFIX = "在线 · "
OFFLINE = "离线"

# The client the app signs in as, set in client.conf: an id such as a provider's admin makes up
# (new for each run), and the standard scopes only.
PASSKEY_CLIENT_ID = secrets.token_hex(12)
PASSKEY_SCOPES = ("openid", "profile", "email", "offline_access")

# What the person does at Glewlwyd's pages, as the browser driver reports it.
REGISTER_STEPS = ["password entered", "passkey registered", "logged out"]
SIGN_IN_STEPS = ["username entered", "passkey proved", "access granted", "continued"]


def check_loopback_matching(glewlwyd):
    """Glewlwyd compares a loopback redirect URI as a string: the registered port, and only it;
    a registration without a port matches only a request without one. So an app must use a
    fixed loopback port there, registered with it."""
    port = 49152 + os.getpid() % 10000
    glewlwyd.call("POST", "/api/client/", {
        "client_id": "loopback-probe", "name": "loopback probe", "enabled": True, "confidential": False,
        "redirect_uri": [f"http://127.0.0.1:{port}/callback", "http://127.0.0.1/callback"],
        "authorization_type": ["code"], "scope": []})
    cases = [(f"http://127.0.0.1:{port}/callback", True), (f"http://127.0.0.1:{port + 1}/callback", False),
             ("http://127.0.0.1/callback", True), (f"http://127.0.0.1:{port + 2}/callback", False)]
    for uri, accepted in cases:
        answer = glewlwyd.authorization_answer("loopback-probe", uri)
        to_login = answer.status == 302 and urlsplit(answer.location or "").path.endswith("/login.html")
        if to_login != accepted or (not accepted and answer.status != 403):
            fail(f"Glewlwyd's authorization endpoint answered {answer.status} {answer.location!r} for the "
                 f"redirect URI {uri}, registered {[u for u, ok in cases if ok]}: its loopback matching changed")
    print(f"loopback redirect: only the registered port is accepted ({port}; {port + 1} -> 403); "
          "a registration without a port does not match one with a port (403)")


class Journey:
    def __init__(self, args, glewlwyd, driver):
        self.args = args
        self.glewlwyd = glewlwyd
        self.driver = driver
        self.screen = Screen("TarvoIDDemo")

    def screen_texts(self):
        return [name for name in self.screen.texts() if name]

    def probe(self):
        badge = wait_for("the probe's badge", lambda: next(
            (name for name in self.screen.texts() if name and (name.startswith(ONLINE_PREFIX) or name == OFFLINE)),
            None), timeout=STEP_TIMEOUT)
        if badge == OFFLINE:
            fail(f"the probe of {self.glewlwyd.issuer} ended {OFFLINE}: {self.screen_texts()}")
        card = f"Client ID:    {PASSKEY_CLIENT_ID} (Public + PKCE S256)"
        if not any(self.glewlwyd.issuer in name and card in name for name in self.screen_texts()):
            fail(f"the configuration card does not show the issuer and {card!r}: {self.screen_texts()}")
        print(f"probe: {badge}; the configuration card shows the client id of client.conf")

    def open_in_browser(self, url):
        """The person types a URL into the browser."""
        request = urllib.request.Request(f"{self.driver.address}/open", data=url.encode(), method="POST",
                                         headers={"Content-Type": "text/plain"})
        urllib.request.urlopen(request, timeout=10).close()

    def register_passkey(self):
        mark = self.driver.mark()
        self.open_in_browser(self.glewlwyd.profile_login_url)
        done = self.driver.wait("done", mark, timeout=2 * STEP_TIMEOUT)
        if done["page"] != "glewlwyd-profile" or done["appUrl"] is not None or done.get("steps") != REGISTER_STEPS:
            fail(f"the profile page's registration: {done}")
        if done["passkeys"] != 1:
            fail(f"the authenticator holds {done['passkeys']} passkeys after the registration, not 1")
        print(f"profile page: {', '.join(done['steps'])}")

    def sign_in(self):
        mark = self.driver.mark()
        self.screen.click(SIGN_IN)
        opened = self.driver.wait("open", mark)["url"]
        query = parse_qs(urlsplit(opened).query)
        expected = {"client_id": [PASSKEY_CLIENT_ID], "redirect_uri": [f"{self.args.app_id}://oauth/callback"],
                    "response_type": ["code"], "scope": [" ".join(PASSKEY_SCOPES)], "code_challenge_method": ["S256"]}
        if urlsplit(opened).path != "/api/oidc/auth" or any(query.get(k) != v for k, v in expected.items()):
            fail(f"unexpected authorization request: {opened}")
        done = self.driver.wait("done", mark, timeout=3 * STEP_TIMEOUT)
        if done["page"] != "glewlwyd-login" or done.get("steps") != SIGN_IN_STEPS \
                or not (done["appUrl"] or "").startswith(f"{self.args.app_id}://oauth/callback?"):
            fail(f"Glewlwyd's login page: {done}")
        callback = parse_qs(urlsplit(done["appUrl"]).query)
        if callback.get("state") != query.get("state") or not callback.get("code"):
            fail(f"the redirect to the app lacks the request's state or a code: {done['appUrl']}")
        handed = self.driver.wait("app-exit", mark)
        if handed["url"] != done["appUrl"] or handed["code"] != 0:
            fail(f"`TarvoIDDemo <url>` did not hand the URL over: {handed}")
        print(f"login page: {', '.join(done['steps'])}; back to the app with code and state")

    def signed_in(self):
        session = wait_for("the session in the secret store", lambda: stored_session(self.args.app_id),
                           timeout=STEP_TIMEOUT)
        wait_for(f"the status {SIGNED_IN_TEXT!r}", lambda: self.screen.find(SIGNED_IN_TEXT), timeout=STEP_TIMEOUT)
        for name in (USER["name"], KEYCHAIN_BADGE):
            wait_for(f"{name!r} on the session card", lambda: self.screen.find(name), timeout=10)
        wait_for("the browser sheet to go", lambda: self.screen.find(SHEET_CANCEL) is None, timeout=10)
        for field in ("accessToken", "refreshToken", "idToken", "userInfoJSON", "idTokenClaimsJSON", "expiresAt"):
            if not session.get(field):
                fail(f"the stored session lacks {field}: {sorted(session)}")
        claims = claims_of(session["idToken"])
        if claims.get("amr") != ["webauthn"]:
            fail(f"the ID token's amr is {claims.get('amr')!r}, not ['webauthn']: {claims}")
        if claims.get("iss") != self.glewlwyd.issuer or claims.get("aud") != PASSKEY_CLIENT_ID \
                or claims.get("sub") != json.loads(session["userInfoJSON"]).get("sub"):
            fail(f"the ID token's iss, aud or sub: {claims}")
        if json.loads(session["idTokenClaimsJSON"]) != claims:
            fail("the stored claims are not the ID token's")
        print(f"signed in: session card with {USER['name']}, stored item; amr {claims['amr']}, aud {claims['aud']}")


def write_client_conf(glewlwyd, app_id):
    config = Path(os.environ["XDG_CONFIG_HOME"]) / app_id / "client.conf"
    config.parent.mkdir(parents=True, exist_ok=True)
    config.write_text(f"issuer = {glewlwyd.issuer}\nportal = {glewlwyd.base}\nclient_id = {PASSKEY_CLIENT_ID}\n"
                      f"scopes = {' '.join(PASSKEY_SCOPES)}\nredirect = scheme\n")


def run(args, work, state):
    source = Path(args.source)
    timings = Timings()
    glewlwyd = Glewlwyd(work / "glewlwyd", state / "tls", state / "ca/rootCA.pem", webapp=True)
    driver = app = None
    try:
        glewlwyd.start()
        glewlwyd.configure(args.app_id)
        glewlwyd.configure_passkey(PASSKEY_CLIENT_ID, PASSKEY_SCOPES, [f"{args.app_id}://oauth/callback"],
                                   [f"{args.app_id}://oauth/logout"])
        check_loopback_matching(glewlwyd)
        timings.lap(f"Glewlwyd at {glewlwyd.issuer}, configured")

        write_client_conf(glewlwyd, args.app_id)
        env = dict(os.environ)
        env.update({
            "PATH": f"{source / 'tests/browser/bin'}:{env['PATH']}",
            "QT_QPA_PLATFORM": "xcb",
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
        })
        driver_env = dict(env, TARVOID_GLEWLWYD_USER=USER["username"], TARVOID_GLEWLWYD_PASSWORD=USER["password"])
        driver = Driver(source, state / "ca/rootCA.pem", args.app, driver_env, open(work / "driver.log", "w"),
                        arguments=("--site", "glewlwyd"))
        env["TARVOID_DRIVER"] = driver.address
        timings.lap("browser up")

        journey = Journey(args, glewlwyd, driver)
        journey.register_passkey()
        timings.lap("passkey registered on the profile page")

        app = start_app(args.app, env, work)
        wait_for("the app on the accessibility bus", lambda: journey.screen.find(SIGN_IN), timeout=30)
        if stored_session(args.app_id) is not None:
            fail("the secret store holds a session before the test signed in")
        journey.probe()
        timings.lap("app on screen, probe online")

        journey.sign_in()
        journey.signed_in()
        timings.lap("sign-in with the passkey (click to session card)")
        check_app_runs(app)
        print(timings.report())
        return 0
    finally:
        stop_app(app)
        if driver is not None:
            driver.quit()
        glewlwyd.stop()
        if sys.exc_info()[0] is not None:
            print(timings.report(), file=sys.stderr)
            print_logs(work, ("driver.log", "app.log"))
            lines = glewlwyd.log().splitlines()
            print("--- Glewlwyd's log (last 150 lines)\n" + "\n".join(lines[-150:]), file=sys.stderr)


if __name__ == "__main__":
    missing = missing_tools(webapp=True)
    if missing:
        print(f"skip: Glewlwyd is not installed (missing {', '.join(missing)}; scripts/setup installs it)")
        sys.exit(SKIP)
    main_with_local_ca(app_arguments(__doc__.splitlines()[0]), run, tools=("chromium",), local_provider=False)
