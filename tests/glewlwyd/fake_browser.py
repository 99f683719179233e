#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The person at the browser, for the Glewlwyd test: installed as `xdg-open`, it opens the URL
the app hands it and does what Glewlwyd's login page asks, over the page's own HTTP API, with
one cookie jar for all its runs:

- sign-in: the authorization URL sends it to login.html. With a live Glewlwyd session the
  page offers to continue as the signed-in user; without one it asks for the password. Then the
  scopes are granted and the page continues to the callback URL, which redirects to the app.
- end session: the end-session URL sends it to login.html?prompt=end_session. The page reads
  the session, ends it and signs the user out, and then goes to its callback URL only when
  Glewlwyd says so (post_redirect_to); otherwise it stays on its "session closed" view.

Whatever redirects to the app's scheme is handed to the app as `TarvoIDDemo <url>`, as the
desktop does; a redirect to the app's loopback listener (http://127.0.0.1:PORT/) is fetched
there, as a browser does, and its page logged as "loopback page: STATUS | TITLE". Each step is one line in $TARVOID_GLEWLWYD_DIR/browser.log, the last one "done"
(the cookie jar is saved by then).

Environment: TARVOID_GLEWLWYD_DIR, TARVOID_GLEWLWYD_CA, TARVOID_GLEWLWYD_USER,
TARVOID_GLEWLWYD_PASSWORD, TARVOID_E2E_APP, TARVOID_APP_ID.
"""

import os
import re
import subprocess
import sys
import urllib.error
import urllib.request
from pathlib import Path
from urllib.parse import parse_qs, quote, urlsplit

sys.path.insert(0, str(Path(__file__).resolve().parent))
from web import Web  # noqa: E402

folder = Path(os.environ["TARVOID_GLEWLWYD_DIR"])
app_scheme = os.environ["TARVOID_APP_ID"] + ":"
loopback = "http://127.0.0.1:"


def log(line):
    with open(folder / "browser.log", "a") as file:
        file.write(line + "\n")


def hand_to_app(url):
    log(f"callback {url}")
    if url.startswith(loopback):
        try:
            with urllib.request.urlopen(url, timeout=30) as reply:
                status, page = reply.status, reply.read()
        except urllib.error.HTTPError as error:
            status, page = error.code, error.read()
        title = re.search(r"<title>(.*?)</title>", page.decode(errors="replace"))
        log(f"loopback page: {status} | {title.group(1) if title else ''}")
        return
    handler = subprocess.run([os.environ["TARVOID_E2E_APP"], url], capture_output=True, text=True, timeout=30)
    log(f"handler exit {handler.returncode}")


def origin(url):
    parts = urlsplit(url)
    return f"{parts.scheme}://{parts.netloc}"


def sign_in(web, login_url):
    base = origin(login_url)
    params = {key: values[0] for key, values in parse_qs(urlsplit(login_url).query).items()}
    if web.get(f"{base}/api/profile_list").status == 200:
        log("login page: continue as the signed-in user")
    else:
        reply = web.request("POST", f"{base}/api/auth/", {"username": os.environ["TARVOID_GLEWLWYD_USER"],
                                                           "password": os.environ["TARVOID_GLEWLWYD_PASSWORD"]})
        log(f"login page: password entered, HTTP {reply.status}")
        if reply.status != 200:
            return None
    reply = web.request("PUT", f"{base}/api/auth/grant/{quote(params['client_id'])}", {"scope": params["scope"]})
    if reply.status != 200:
        log(f"grant failed: {reply}")
        return None
    callback = params["callback_url"]
    return web.get(callback + ("&" if "?" in callback else "?") + "g_continue")


def end_session(web, login_url):
    base = origin(login_url)
    params = {key: values[0] for key, values in parse_qs(urlsplit(login_url).query).items()}
    path = f"{base}/api/{params['plugin']}/session/{params['sid']}/{quote(params['client_id'])}"
    if "post_redirect_to" in params:
        path += "?post_redirect_to=" + quote(params["post_redirect_to"], safe="")
    sessions = web.get(path)
    if sessions.status != 200:
        log(f"end-session page: reading the session failed: {sessions}")
        return
    for step in (f"{base}/api/{params['plugin']}/session/{params['sid']}", f"{base}/api/auth/"):
        reply = web.request("DELETE", step)
        if reply.status != 200:
            log(f"end-session page: DELETE {urlsplit(step).path} failed: {reply}")
            return
    log("end-session page: session ended")
    if (sessions.json() or {}).get("post_redirect_to"):
        hand_to_app(params["callback_url"])
    else:
        log("end-session page: no redirect, the page stays open")


def main(url):
    log(f"open {url}")
    web = Web(os.environ["TARVOID_GLEWLWYD_CA"], str(folder / "cookies.txt"))
    try:
        reply = web.get(url)
        for _ in range(5):
            location = reply.location if reply.status in (301, 302, 303, 307) else None
            if location is None:
                log(f"page: {reply}")
                return
            if location.startswith(app_scheme) or location.startswith(loopback):
                hand_to_app(location)
                return
            path = urlsplit(location).path
            if path.endswith("/login.html"):
                if parse_qs(urlsplit(location).query).get("prompt") == ["end_session"]:
                    end_session(web, location)
                    return
                reply = sign_in(web, location)
                if reply is None:
                    return
            else:
                reply = web.get(location)
        log("too many redirects")
    except Exception as error:  # the log is all the test sees of the browser
        log(f"browser error: {type(error).__name__}: {error}")
        raise
    finally:
        web.save()
        log("done")


if __name__ == "__main__":
    main(sys.argv[1])
