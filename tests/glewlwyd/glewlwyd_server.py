# SPDX-License-Identifier: MIT
"""A private Glewlwyd for one test: its own configuration file, a fresh SQLite database, TLS with
the local CA's localhost certificate on a loopback port, and the OpenID Connect plugin, the
scopes, the user and the app's client set up over the admin API.

The issuer is a path issuer, https://localhost:PORT/api/oidc, served where the plugin named
"oidc" lives; nothing is proxied or copied."""

import gzip
import json
import socket
import subprocess
import time
from pathlib import Path
from urllib.parse import urlsplit

from web import Web

SCHEMA = Path("/usr/share/doc/glewlwyd/database/init.sqlite3.sql.gz")
MODULES = Path("/usr/lib/glewlwyd")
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


def missing_tools():
    """What this machine lacks to run Glewlwyd (empty when nothing)."""
    missing = []
    for path in (Path("/usr/bin/glewlwyd"), Path("/usr/bin/sqlite3"), SCHEMA, MODULES / "plugin/libprotocol_oidc.so"):
        if not path.exists():
            missing.append(str(path))
    return missing


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class GlewlwydError(Exception):
    pass


class Glewlwyd:
    def __init__(self, folder, tls_dir, ca):
        self.folder = Path(folder)
        self.ca = Path(ca)
        self.tls_dir = Path(tls_dir)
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
        deadline = time.monotonic() + timeout
        while True:
            # A port just found free may be taken before Glewlwyd binds it: try another.
            self.port = free_port()
            (self.folder / "glewlwyd.conf").write_text(CONFIG.format(
                port=self.port, folder=self.folder, modules=MODULES,
                key=self.tls_dir / "localhost-key.pem", cert=self.tls_dir / "localhost.pem"))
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

    def configure(self, app_id, access_token_duration=3600):
        """The scopes, the user, the OpenID Connect plugin and the app's client."""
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
        }
        self.call("POST", "/api/mod/plugin/", {"module": "oidc", "name": "oidc", "display_name": "OpenID Connect",
                                               "enabled": True, "parameters": self.plugin_parameters})
        self.call("POST", "/api/client/", {
            "client_id": CLIENT_ID, "name": "TarvoIDDemo", "description": "native app, public client",
            "enabled": True, "confidential": False,
            "redirect_uri": [f"{app_id}://oauth/callback"], "post_logout_redirect_uris": [f"{app_id}://oauth/logout"],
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
