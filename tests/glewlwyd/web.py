# SPDX-License-Identifier: MIT
"""Plain HTTPS with one cookie jar, trusting the local CA, that never follows a redirect: the
admin calls of the Glewlwyd test and the stand-in browser share it."""

import http.cookiejar
import json
import ssl
import urllib.error
import urllib.parse
import urllib.request


class _NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    @property
    def location(self):
        return self.headers.get("Location")

    def json(self):
        return json.loads(self.body) if self.body else None

    def __repr__(self):
        return f"HTTP {self.status} {self.body[:300]!r}"


class Web:
    """One browser profile: a cookie jar (kept in a file when given one) and the CA to trust."""

    def __init__(self, ca, jar_file=None):
        self.jar = http.cookiejar.MozillaCookieJar(jar_file) if jar_file else http.cookiejar.CookieJar()
        if jar_file:
            try:
                self.jar.load(ignore_discard=True, ignore_expires=True)
            except FileNotFoundError:
                pass
        context = ssl.create_default_context(cafile=str(ca))
        self.opener = urllib.request.build_opener(
            urllib.request.HTTPSHandler(context=context), urllib.request.HTTPCookieProcessor(self.jar), _NoRedirect)

    def save(self):
        if isinstance(self.jar, http.cookiejar.MozillaCookieJar):
            self.jar.save(ignore_discard=True, ignore_expires=True)

    def request(self, method, url, body=None, timeout=20):
        data, headers = None, {}
        if body is not None:
            data, headers = json.dumps(body).encode(), {"Content-Type": "application/json"}
        request = urllib.request.Request(url, data=data, headers=headers, method=method)
        try:
            with self.opener.open(request, timeout=timeout) as answer:
                return Reply(answer.status, answer.headers, answer.read().decode(errors="replace"))
        except urllib.error.HTTPError as error:
            return Reply(error.code, error.headers, error.read().decode(errors="replace"))

    def get(self, url):
        return self.request("GET", url)

    def request_form(self, url, fields, timeout=20):
        """POSTs `fields` as an application/x-www-form-urlencoded body."""
        request = urllib.request.Request(url, data=urllib.parse.urlencode(fields).encode(), method="POST")
        try:
            with self.opener.open(request, timeout=timeout) as answer:
                return Reply(answer.status, answer.headers, answer.read().decode(errors="replace"))
        except urllib.error.HTTPError as error:
            return Reply(error.code, error.headers, error.read().decode(errors="replace"))
