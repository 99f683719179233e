# SPDX-License-Identifier: MIT
"""A private Glewlwyd for one test: its own configuration file, a fresh SQLite database, TLS with
the local CA's localhost certificate on a loopback port, and the OpenID Connect plugin, the
scopes, the user and the app's client set up over the admin API.

The issuer is a path issuer, https://localhost:PORT/api/oidc, served where the plugin named
"oidc" lives; nothing is proxied or copied."""

import gzip
import json
import shutil
import socket
import subprocess
import time
from pathlib import Path
from urllib.parse import urlencode, urlsplit

from web import Web

SCHEMA = Path("/usr/share/doc/glewlwyd/database/init.sqlite3.sql.gz")
MODULES = Path("/usr/lib/glewlwyd")
# The login, profile and admin pages (package glewlwyd-common) and the configuration they read.
WEBAPP = Path("/usr/share/glewlwyd/webapp")
WEBAPP_CONFIG = Path("/etc/glewlwyd/config-2.7.json/config.json")
CLIENT_ID = "tarvoid-demo-ios"
SCOPES = ("openid", "profile", "email", "groups", "offline_access")
USER = {"username": "tarvo", "name": "测试用户", "email": "tarvo@example.test", "password": "tarvo-glewlwyd-pw",
        "groups": ["developers", "operators"]}
# A fresh database has this administrator.
ADMIN = {"username": "admin", "password": "password"}

CONFIG = """\
port={port}
bind_address="127.0.0.1"
external_url="https://localhost:{port}"
login_url="login.html"
api_prefix="api"
log_mode="file"
log_level="DEBUG"
log_file="{folder}/glewlwyd.log"
cookie_secure=1
cookie_same_site="empty"
session_expiration=3600
session_key="GLEWLWYD2_SESSION_ID"
admin_session_authentication="cookie"
profile_session_authentication="cookie"
allow_multiple_user_per_session=false
login_api_enabled=true
admin_scope="g_admin"
profile_scope="g_profile"
user_module_path="{modules}/user"
client_module_path="{modules}/client"
user_auth_scheme_module_path="{modules}/scheme"
plugin_module_path="{modules}/plugin"
use_secure_connection=true
secure_connection_key_file="{key}"
secure_connection_pem_file="{cert}"
hash_algorithm="SHA512"
database = {{ type = "sqlite3" path = "{folder}/glewlwyd.db" }};
"""

# Served only by a Glewlwyd started with its web app.
WEBAPP_CONFIG_LINES = """\
static_files_path="{webapp}/"
static_files_mime_types = (
  {{ extension = ".html" mime_type = "text/html" compress = 0 }},
  {{ extension = ".css" mime_type = "text/css" compress = 0 }},
  {{ extension = ".js" mime_type = "application/javascript" compress = 0 }},
  {{ extension = ".json" mime_type = "application/json" compress = 0 }},
  {{ extension = ".png" mime_type = "image/png" compress = 0 }},
  {{ extension = ".ico" mime_type = "image/x-icon" compress = 0 }},
  {{ extension = ".svg" mime_type = "image/svg+xml" compress = 0 }},
  {{ extension = ".woff" mime_type = "font/woff" compress = 0 }},
  {{ extension = ".woff2" mime_type = "font/woff2" compress = 0 }},
  {{ extension = ".ttf" mime_type = "font/ttf" compress = 0 }},
  {{ extension = ".eot" mime_type = "application/vnd.ms-fontobject" compress = 0 }}
);
"""

# The passkey scheme instance the web app's login page offers (its name is the one in the web
# app's sessionSchemes) and the scope group that asks for it.
PASSKEY_SCHEME = "webauthn"
PASSKEY_SCOPE_SCHEME = {"passkey": [{"scheme_type": "webauthn", "scheme_name": PASSKEY_SCHEME}]}


def missing_tools(webapp=False):
    """What this machine lacks to run Glewlwyd (empty when nothing); with webapp, also what its
    pages and the passkey scheme need."""
    missing = []
    needed = [Path("/usr/bin/glewlwyd"), Path("/usr/bin/sqlite3"), SCHEMA, MODULES / "plugin/libprotocol_oidc.so"]
    if webapp:
        needed += [WEBAPP / "login.html", WEBAPP_CONFIG, MODULES / "scheme/libschememodwebauthn.so"]
    for path in needed:
        if not path.exists():
            missing.append(str(path))
    return missing


def loopback_uris(port, path):
    """The app's loopback redirect URI on `port` (none without one): Glewlwyd matches it whole."""
    return [f"http://127.0.0.1:{port}/{path}"] if port else []


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class GlewlwydError(Exception):
    pass


class Glewlwyd:
    def __init__(self, folder, tls_dir, ca, webapp=False):
        self.folder = Path(folder)
        self.ca = Path(ca)
        self.tls_dir = Path(tls_dir)
        self.webapp = webapp
        self.port = None
        self.process = None

    @property
    def base(self):
        return f"https://localhost:{self.port}"

    @property
    def issuer(self):
        return f"{self.base}/api/oidc"

    @property
    def log_path(self):
        return self.folder / "glewlwyd.log"

    def log(self):
        text = self.log_path.read_text(errors="replace") if self.log_path.exists() else ""
        console = self.folder / "console.log"
        if console.exists():
            text += console.read_text(errors="replace")
        return text

    # --- start and stop ---------------------------------------------------------------------

    def start(self, timeout=30):
        self.folder.mkdir(parents=True, exist_ok=True)
        database = self.folder / "glewlwyd.db"
        subprocess.run(["sqlite3", str(database)], input=gzip.decompress(SCHEMA.read_bytes()), check=True,
                       capture_output=True)
        extra = ""
        if self.webapp:
            extra = WEBAPP_CONFIG_LINES.format(webapp=self._copy_webapp())
        deadline = time.monotonic() + timeout
        while True:
            # A port just found free may be taken before Glewlwyd binds it: try another.
            self.port = free_port()
            (self.folder / "glewlwyd.conf").write_text(CONFIG.format(
                port=self.port, folder=self.folder, modules=MODULES,
                key=self.tls_dir / "localhost-key.pem", cert=self.tls_dir / "localhost.pem") + extra)
            self.process = subprocess.Popen(["glewlwyd", "-c", str(self.folder / "glewlwyd.conf")],
                                            stdout=open(self.folder / "console.log", "a"), stderr=subprocess.STDOUT)
            while time.monotonic() < deadline and self.process.poll() is None:
                if "Glewlwyd started on port" in self.log():
                    return
                time.sleep(0.05)
            if self.process.poll() is None:
                raise GlewlwydError("Glewlwyd did not start")
            if "address already in use" not in self.log().lower() or time.monotonic() > deadline:
                raise GlewlwydError(f"Glewlwyd exited with {self.process.returncode}")

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(10)

    # --- the admin API ----------------------------------------------------------------------

    def _admin(self):
        if getattr(self, "_admin_web", None) is None:
            self._admin_web = Web(self.ca)
            self.call("POST", "/api/auth/", ADMIN)
        return self._admin_web

    def call(self, method, path, body=None):
        web = self._admin_web if path == "/api/auth/" else self._admin()
        reply = web.request(method, self.base + path, body)
        if reply.status != 200:
            raise GlewlwydError(f"{method} {path}: {reply}")
        return reply.json()

    def configure(self, app_id, access_token_duration=3600, loopback_port=None):
        """The scopes, the user, the OpenID Connect plugin and the app's client; with
        loopback_port, the client's redirect URIs are the app's listener on that port too."""
        key, cert = self._signing_key()
        for scope in SCOPES[1:]:
            self.call("POST", "/api/scope/", {"name": scope, "display_name": scope, "description": scope,
                                               "password_required": True, "password_max_age": 0,
                                               "scheme": {}})
        # Properties the default modules do not know: the user's groups, the client's
        # post-logout redirect URIs (the end-session endpoint reads the plural name).
        self._add_data_format("user", "groups", {"multiple": True, "read": True, "write": True,
                                                 "profile-read": True, "profile-write": False})
        self._add_data_format("client", "post_logout_redirect_uris", {"multiple": True, "read": True, "write": True})
        user = {key: value for key, value in USER.items()}
        user.update({"enabled": True, "scope": list(SCOPES)})
        self.call("POST", "/api/user/", user)
        self.plugin_parameters = {
            "iss": self.issuer,
            "jwt-type": "rsa", "jwt-key-size": "256", "key": key, "cert": cert,
            "access-token-duration": access_token_duration,
            "refresh-token-duration": 1209600, "code-duration": 600,
            "refresh-token-rolling": False, "refresh-token-one-use": "never",
            "allow-non-oidc": False,
            "auth-type-code-enabled": True, "auth-type-refresh-enabled": True,
            "auth-type-token-enabled": False, "auth-type-id-token-enabled": False,
            "auth-type-none-enabled": False, "auth-type-password-enabled": False,
            "auth-type-client-enabled": False, "auth-type-device-enabled": False,
            "allowed-scope": list(SCOPES),
            "pkce-allowed": True, "pkce-method-plain-allowed": False, "pkce-required": True,
            "pkce-required-public-client": True,
            "name-claim": "on-demand", "name-claim-scope": ["profile"],
            "email-claim": "on-demand", "email-claim-scope": ["email"],
            "scope-claim": "no",
            "claims": [{"name": "groups", "user-property": "groups", "type": "string", "mandatory": False,
                        "on-demand": True, "scope": ["groups"]}],
            "session-management-allowed": True, "session-cookie-name": "GLEWLWYD2_OIDC_SID",
            "session-cookie-expiration": 3600, "front-channel-logout-allowed": True,
            "back-channel-logout-allowed": False,
            "request-parameter-allow": False, "jwks-show": True,
            # Token revocation (RFC 7009) at /api/oidc/revoke, named in the discovery document.
            # Glewlwyd 2.7.5 takes only a client's Basic credentials (a confidential client's)
            # or an access token with one of the auth scopes there: a public client is refused.
            "introspection-revocation-allowed": True, "introspection-revocation-allow-target-client": True,
            "introspection-revocation-auth-scope": [],
        }
        self.call("POST", "/api/mod/plugin/", {"module": "oidc", "name": "oidc", "display_name": "OpenID Connect",
                                               "enabled": True, "parameters": self.plugin_parameters})
        self.call("POST", "/api/client/", {
            "client_id": CLIENT_ID, "name": "TarvoIDDemo", "description": "native app, public client",
            "enabled": True, "confidential": False,
            "redirect_uri": [f"{app_id}://oauth/callback"] + loopback_uris(loopback_port, "callback"),
            "post_logout_redirect_uris": [f"{app_id}://oauth/logout"] + loopback_uris(loopback_port, "logout"),
            "authorization_type": ["code", "refresh_token"], "scope": list(SCOPES),
        })

    def set_access_token_duration(self, seconds):
        self.plugin_parameters["access-token-duration"] = seconds
        self.call("PUT", "/api/mod/plugin/oidc", {"module": "oidc", "name": "oidc", "display_name": "OpenID Connect",
                                                  "enabled": True, "parameters": self.plugin_parameters})
        # A module takes its new parameters when it is loaded again.
        self.call("PUT", "/api/mod/plugin/oidc/reset")

    def _add_data_format(self, kind, name, field_format):
        module = self.call("GET", f"/api/mod/{kind}/database")
        module["parameters"]["data-format"][name] = field_format
        self.call("PUT", f"/api/mod/{kind}/database", module)
        self.call("PUT", f"/api/mod/{kind}/database/reset")

    def _signing_key(self):
        key_file = self.folder / "signing-key.pem"
        cert_file = self.folder / "signing-cert.pem"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=glewlwyd-test",
                        "-days", "2", "-keyout", str(key_file), "-out", str(cert_file)], check=True, capture_output=True)
        return key_file.read_text(), cert_file.read_text()

    # --- the web app and the passkey scheme ---------------------------------------------------

    def _copy_webapp(self):
        """The packaged web app with its links resolved (its config.json links to a folder, its
        scripts and styles to other packages' files) and a config.json of its own that offers the
        passkey scheme on the login page."""
        copy = self.folder / "webapp"
        if copy.exists():
            shutil.rmtree(copy)
        shutil.copytree(WEBAPP, copy, symlinks=False, ignore=shutil.ignore_patterns("config.json"))
        config = json.loads(WEBAPP_CONFIG.read_text())
        config["sessionSchemes"] = [{"scheme_type": "webauthn", "scheme_name": PASSKEY_SCHEME,
                                     "scheme_display_name": "login.webauthn-title"}]
        config["defaultScheme"] = PASSKEY_SCHEME
        (copy / "config.json").write_text(json.dumps(config, indent=1))
        return copy

    @property
    def profile_login_url(self):
        """Where a person signs in to their profile page (with the password)."""
        return f"{self.base}/login.html?scope=g_profile&callback_url={self.base}/profile.html"

    def configure_passkey(self, client_id, scopes, redirect_uris, post_logout_redirect_uris):
        """After configure(): the passkey scheme, the app's scopes asking for it and no password,
        the profile page for the user, and a second public client with this id and scopes."""
        self.call("POST", "/api/mod/scheme/", {
            "module": "webauthn", "name": PASSKEY_SCHEME, "display_name": "Passkey", "enabled": True,
            "expiration": 600, "max_use": 0, "allow_user_register": True,
            "parameters": {
                "rp-origin": self.base,
                # The scheme verifies ECDSA signatures only.
                "pubKey-cred-params": [-7, -35, -36],
                # With a session required, a sign-in by passkey alone answers 401.
                "session-mandatory": False,
                "seed": "tarvoid-glewlwyd-passkey-test-seed-0123456789",
                # The profile page asks for direct attestation: Chromium's is "packed".
                "fmt": {"packed": True, "tpm": False, "android-key": False, "android-safetynet": False,
                        "fido-u2f": False, "apple": False, "none": False},
                "force-fmt-none": False,
                "challenge-length": 64, "credential-expiration": 120, "credential-assertion": 120,
            }})
        for scope in scopes:
            if scope == "openid":
                continue
            self.call("PUT", f"/api/scope/{scope}", {"name": scope, "display_name": scope, "description": scope,
                                                      "password_required": False, "password_max_age": 0,
                                                      "scheme": PASSKEY_SCOPE_SCHEME})
        user = self.call("GET", f"/api/user/{USER['username']}")
        if "g_profile" not in user["scope"]:
            user["scope"].append("g_profile")
            self.call("PUT", f"/api/user/{USER['username']}", {"scope": user["scope"]})
        client = {
            "client_id": client_id, "name": "TarvoIDDemo (passkey)", "description": "native app, public client",
            "enabled": True, "confidential": False,
            "redirect_uri": list(redirect_uris), "post_logout_redirect_uris": list(post_logout_redirect_uris),
            "authorization_type": ["code", "refresh_token"], "scope": list(scopes),
        }
        known = self._admin().get(f"{self.base}/api/client/{client_id}").status == 200
        self.call("PUT" if known else "POST", f"/api/client/{client_id}" if known else "/api/client/", client)

    def authorization_answer(self, client_id, redirect_uri, scope="openid"):
        """Glewlwyd's first answer to an authorization request (no session): a redirect to its
        login page when it accepts the client and redirect URI, else its error."""
        query = urlencode({"client_id": client_id, "redirect_uri": redirect_uri, "response_type": "code",
                           "scope": scope, "state": "s", "nonce": "n", "code_challenge_method": "S256",
                           "code_challenge": "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"})
        return Web(self.ca).get(f"{self.issuer}/auth?{query}")
