"""fetch_token and expired_token: what goes over the wire, the tokens file,
the refusals and failures, and the mended behaviour (percent signs, the
atomic private write, the optional time-out)."""

import configparser
import errno
import json
import os
import stat
import subprocess
import sys
import textwrap
import time
import types
import unittest
from unittest import mock

from tests import support
from hostile_answers import CHILD, HostileServer, login_body, nested  # noqa: E402 - tools/
from tests.token_fixtures import (DEFAULT_TIMEOUT, EMAIL, PASSWORD, SECRET, TIMEOUT_VARIABLE,
                                  FakeRequests, FakeResponse, LeakCase, VandrelCase,
                                  assert_quotes_nothing, tokens_text, vandrel)

LOGIN = "/auth/login"
AUTHENTICATE = "/auth/authenticate"
# The options both requests pass besides their data or headers.
REQUEST_OPTIONS = ["allow_redirects", "auth", "stream", "timeout"]
INSECURE_VARIABLE = "TALVERO_INSECURE_TRANSPORT"


def assert_keeps_the_request(testcase, auth):
    """`auth` is truthy (or requests would read ~/.netrc) and hands a
    prepared request back with its headers as they were."""
    import requests
    prepared = requests.Request("GET", "https://h.example/",
                                headers={"authorization": "Bearer t"}).prepare()
    testcase.assertTrue(auth)
    testcase.assertIs(auth(prepared), prepared)
    testcase.assertEqual(dict(prepared.headers), {"authorization": "Bearer t"})


def holds(text):
    """Whether files in the default encoding can hold `text`."""
    import locale
    try:
        text.encode(locale.getpreferredencoding(False))
    except UnicodeEncodeError:
        return False
    return True


class FetchTokenTest(VandrelCase):
    def login_answer(self, access, refresh):
        self.server.queue_response(LOGIN, 200, {"access_token": access, "refresh_token": refresh,
                                                "expires_in": 60})

    def test_login_form_on_the_wire(self):
        rows = [(EMAIL, PASSWORD, b"email=a%40b.c&password=pw"),
                ("x y@z", "p w&=%", b"email=x+y%40z&password=p+w%26%3D%25"),
                ("", "", b"email=&password=")]
        for email, password, body in rows:
            with self.subTest(email=email):
                self.login_answer("a", "r")
                vandrel.fetch_token(email, password)
                request = self.server.recorded_requests[-1]
                headers = {name.lower(): value for name, value in request.headers}
                self.assertEqual((request.method, request.path, request.body),
                                 ("POST", LOGIN, body))
                self.assertEqual(headers["content-type"], "application/x-www-form-urlencoded")
                self.assertNotIn("authorization", headers)

    def test_exact_tokens_file(self):
        self.write(self.tokens_file, "[OLD]\nx = 1\n[TOKENS]\naccess_token = old\nextra = 2\n")
        self.assertEqual(vandrel.fetch_token(email=EMAIL, password=PASSWORD),
                         self.read_back()["access_token"])
        with open(self.tokens_file, "rb") as f:
            lines = f.read().decode().split("\n")
        self.assertEqual(len(lines), 5)
        self.assertEqual((lines[0], lines[3], lines[4]), ("[TOKENS]", "", ""))
        self.assertRegex(lines[1], r"^access_token = [A-Za-z0-9_-]{20,}$")
        self.assertRegex(lines[2], r"^refresh_token = [A-Za-z0-9_-]{20,}$")

    def read_back(self):
        parser = configparser.ConfigParser()
        parser.read(self.tokens_file)
        self.assertEqual(parser.sections(), ["TOKENS"])
        return parser["TOKENS"]

    def test_token_values_round_trip(self):
        rows = [  # (server's access, server's refresh, stored access, stored refresh, returned)
            ("plain", "r", "plain", "r", "plain"),
            ("ab%%cd", "50%", "ab%%%%cd", "50%%", "ab%%cd"),
            ("%(refresh_token)s", "%", "%%(refresh_token)s", "%%", "%(refresh_token)s"),
            (12, 3.5, "12", "3.5", "12"),
            ([1, "%"], True, "[1, '%%']", "True", "[1, '%']"),
            ("", "two\nlines", "", "two\n\tlines", ""),
            # Blanks stay in the returned value (the file drops those around it).
            (" a\tb\xa0", "x\n\ny ", " a\tb\xa0", "x\n\t\n\ty ", " a\tb\xa0"),
            ("\xff#;[x]", "#1\n2;\xe9", "\xff#;[x]", "#1\n\t2;\xe9", "\xff#;[x]"),
        ]
        if not holds("\xe9\xff"):
            rows.pop()
        for access, refresh, stored_access, stored_refresh, returned in rows:
            with self.subTest(access=access, refresh=refresh):
                self.login_answer(access, refresh)
                self.assertEqual(vandrel.fetch_token(EMAIL, PASSWORD), returned)
                self.assertEqual(self.read(self.tokens_file),
                                 tokens_text(stored_access, stored_refresh))
                stored = self.read_back()
                self.assertEqual(stored["access_token"], returned.strip())
                self.assertEqual(stored["refresh_token"],
                                 (refresh if isinstance(refresh, str) else str(refresh)).strip())

    def test_refusals_and_bad_answers_leave_the_file(self):
        html = "text/html"
        rows = [  # (status, body, content type, exception, its args or None)
            (401, {"message": "nope"}, None, vandrel.LoginError, ("nope",)),
            (201, {"message": "created?"}, None, vandrel.LoginError, ("created?",)),
            (500, {"message": ["x", 1]}, None, vandrel.LoginError, (["x", 1],)),
            (204, b"", None, ValueError, None),
            (403, {"error": "x"}, None, KeyError, ("message",)),
            (500, b"<html>oops</html>", html, ValueError, None),
            (401, ["message"], None, TypeError, None),
            (200, b"not json", html, ValueError, None),
            (200, {"refresh_token": "r"}, None, KeyError, ("access_token",)),
            (200, {"access_token": "a"}, None, KeyError, ("refresh_token",)),
            (200, {}, None, KeyError, ("access_token",)),
            (200, {"access_token": None, "refresh_token": "r"}, None, TypeError, None),
            (200, {"access_token": "a", "refresh_token": None}, None, TypeError, None),
        ]
        old = tokens_text("old", "older")
        self.write(self.tokens_file, old)
        for status, body, ctype, error, args in rows:
            with self.subTest(status=status, body=body):
                self.server.queue_response(LOGIN, status, body, ctype or "application/json")
                with self.assertRaises(error) as caught:
                    vandrel.fetch_token(EMAIL, PASSWORD)
                if error is not ValueError:  # the JSON decoding error is a subclass
                    self.assertIs(type(caught.exception), error)
                if args is not None:
                    self.assertEqual(caught.exception.args, args)
                self.assertEqual(self.read(self.tokens_file), old)
                self.assertEqual(self.listing(), ["secret.file", "tokens.file"])
        with self.assertRaisesRegex(vandrel.LoginError, "^invalid email or password$"):
            vandrel.fetch_token(EMAIL, "wrong")

    def test_hostile_answers_leave_the_file(self):
        """Answers of a server that misbehaves, each refused before anything
        is written: the old file stays, the other origin a redirect points
        to sees nothing, and no message holds the token."""
        import requests
        hostile = HostileServer()
        self.addCleanup(hostile.stop)
        other = self.server.url  # another port: another origin
        S = HostileServer
        html = b"<html><body>502 Bad Gateway</body></html>"
        secret = "SECRET"  # in every bad token: never in a message
        rows = [  # (label, answer, TALVERO_HTTP_TIMEOUT, exception, message pattern)
            ("307", S.redirect("307 Temporary Redirect", other + LOGIN), None,
             vandrel.LoginError, "^the account server answered 307 Temporary Redirect, a "
             "redirect to %s/auth/login; a login follows no redirect" % other),
            ("308", S.redirect("308 Permanent Redirect", other + LOGIN), None,
             vandrel.LoginError, "308 Permanent Redirect, a redirect to " + other),
            ("302", S.redirect("302 Found", other + LOGIN), None, vandrel.LoginError,
             "302 Found, a redirect to " + other),
            ("303", S.redirect("303 See Other", other + "/x"), None, vandrel.LoginError,
             "303 See Other, a redirect to %s/x;" % other),
            ("301 elsewhere", S.redirect("301 Moved Permanently", "https://127.0.0.1:1/"), None,
             vandrel.LoginError, "301 Moved Permanently, a redirect to https://127.0.0.1:1/;"),
            ("302 no Location", S.page("302 Found", b"{}"), None, vandrel.LoginError,
             "302 Found, a redirect with no Location"),
            ("access CR", S.page("200 OK", login_body(secret + "\r[x]")), None,
             vandrel.LoginError, "access_token cannot be stored: it holds a carriage return "
             r"\(U\+000D\)"),
            ("refresh CR", S.page("200 OK", login_body("a", secret + "\rx")), None,
             vandrel.LoginError, "refresh_token cannot be stored: it holds a carriage return"),
            ("access LF", S.page("200 OK", login_body(secret + "\nx")), None,
             vandrel.LoginError, r"access_token .* a line feed \(U\+000A\), which a request "
             "header cannot carry"),
            ("check mark", S.page("200 OK", login_body(secret + "\u2713")), None,
             vandrel.LoginError, r"outside Latin-1 \(U\+2713\)"),
            ("CJK", S.page("200 OK", login_body(secret + "\u4e2d")), None,
             vandrel.LoginError, r"outside Latin-1 \(U\+4E2D\)"),
            ("U+2028", S.page("200 OK", login_body(secret + "\u2028")), None,
             vandrel.LoginError, r"outside Latin-1 \(U\+2028\)"),
            ("NUL", S.page("200 OK", login_body(secret + "\x00")), None,
             vandrel.LoginError, r"a control character \(U\+0000\)"),
            ("DEL", S.page("200 OK", login_body(secret + "\x7f")), None,
             vandrel.LoginError, r"a control character \(U\+007F\)"),
            ("NEL", S.page("200 OK", login_body(secret + "\x85")), None,
             vandrel.LoginError, r"a control character \(U\+0085\)"),
            ("refresh comment line", S.page("200 OK", login_body("a", secret + "\n  # x")),
             None, vandrel.LoginError, r"refresh_token .* a line beginning with '#' or ';' "
             r"\(U\+0023\), which the tokens file would read as a comment"),
            ("trickle", S.trickle(login_body("a" * 40), 0.25), "1", requests.exceptions.ReadTimeout,
             r"did not arrive whole within the read time-out of 1 s \(TALVERO_HTTP_TIMEOUT\)"),
            ("trickle, read part", S.trickle(login_body("a" * 40), 0.25), "30,1",
             requests.exceptions.ReadTimeout, "read time-out of 1 s"),
            ("chunked 4 MiB", S.stream(4 << 20), None, vandrel.LoginError,
             "longer than the 1 MiB a login answer may take"),
            ("close-delimited 4 MiB", S.stream(4 << 20, framing="close"), None,
             vandrel.LoginError, "longer than the 1 MiB"),
            ("token of 2 MiB", S.stream(token_bytes=2 << 20, framing="length"), None,
             vandrel.LoginError, "^the account server's answer announces 2097194 bytes, more "
             "than the 1 MiB"),
            ("chunked token of 2 MiB", S.stream(token_bytes=2 << 20), None, vandrel.LoginError,
             "longer than the 1 MiB"),
            ("br", S.page("200 OK", login_body(secret), fields=[("Content-Encoding", "br")]),
             None, vandrel.LoginError, "^the account server's answer is encoded as br, which a "
             r"login does not decode \(gzip, deflate and identity only\); nothing was stored$"),
            ("gzip, zstd", S.page("200 OK", nested(login_body(secret), ["gzip"]),
                                  fields=[("Content-Encoding", "gzip, zstd")]),
             None, vandrel.LoginError, "encoded as zstd, which a login does not decode"),
            ("unknown encoding", S.page("200 OK", login_body(secret),
                                        fields=[("Content-Encoding", "x-squeeze")]),
             None, vandrel.LoginError, "encoded as x-squeeze,"),
            ("six encodings", S.encoded(login_body(secret), ["gzip"] * 6), None,
             vandrel.LoginError, r"lists more than 5 content encodings \(gzip, gzip, gzip"),
            ("not gzip", S.page("200 OK", b"\x1f\x8b" + login_body(secret),
                                fields=[("Content-Encoding", "gzip")]),
             None, requests.exceptions.ContentDecodingError,
             "^the account server's answer could not be decoded as gzip$"),
            ("gzip, gzip of 4 MiB", S.bomb(["gzip", "gzip"], 4 << 20), None, vandrel.LoginError,
             "longer than the 1 MiB a login answer may take; its reading was cut off"),
            ("deflate, deflate of 4 MiB", S.bomb(["deflate", "deflate"], 4 << 20), None,
             vandrel.LoginError, "longer than the 1 MiB"),
            ("gzip of 4 MiB", S.bomb(["gzip"], 4 << 20), None, vandrel.LoginError,
             "longer than the 1 MiB"),
        ]
        old = tokens_text("old", "older")
        self.write(self.tokens_file, old)
        for label, answer, timeout, error, pattern in rows:
            with self.subTest(label):
                if timeout is None:
                    os.environ.pop(TIMEOUT_VARIABLE, None)
                else:
                    os.environ[TIMEOUT_VARIABLE] = timeout
                hostile.queue(answer)
                self.rebind("TALVERO_API_URL", hostile.url)
                with self.assertRaisesRegex(error, pattern) as caught:
                    vandrel.fetch_token(EMAIL, PASSWORD)
                self.assertIs(type(caught.exception), error)
                self.assertNotIn(secret, str(caught.exception))
                self.assertEqual(self.read(self.tokens_file), old)
                self.assertEqual(self.listing(), ["secret.file", "tokens.file"])
        self.assertEqual(self.server.recorded_requests, [])
        self.assertEqual([request[:2] for request in hostile.requests],
                         [("POST", LOGIN)] * len(rows))

    def test_encoded_answers_are_decoded(self):
        """Every encoding a login decodes, alone, nested and in any case of
        its name, gives the token as a plain answer does."""
        hostile = HostileServer()
        self.addCleanup(hostile.stop)
        self.rebind("TALVERO_API_URL", hostile.url)
        body = login_body("tok", "ref")
        half = len(body) // 2
        members = nested(body[:half], ["gzip"]) + nested(body[half:], ["gzip"])
        rows = [  # (Content-Encoding, the body as sent)
            ("gzip", nested(body, ["gzip"])),
            ("x-gzip", nested(body, ["gzip"])),
            ("deflate", nested(body, ["deflate"])),
            ("deflate", nested(body, ["raw-deflate"])),
            ("gzip, gzip", nested(body, ["gzip", "gzip"])),
            ("deflate, gzip", nested(body, ["deflate", "gzip"])),
            ("gzip,deflate,gzip", nested(body, ["gzip", "deflate", "gzip"])),
            ("GZIP , Deflate", nested(body, ["gzip", "deflate"])),
            ("identity, gzip", nested(body, ["gzip"])),
            ("identity", body),
            ("gzip", members),
            ("gzip", nested(body, ["gzip"]) + b"trailing bytes, no gzip member"),
        ]
        for encoding, sent in rows:
            with self.subTest(encoding=encoding, sent=len(sent)):
                hostile.queue(HostileServer.page("200 OK", sent,
                                                 fields=[("Content-Encoding", encoding)]))
                self.assertEqual(vandrel.fetch_token(EMAIL, PASSWORD), "tok")
                self.assertEqual(self.read(self.tokens_file), tokens_text("tok", "ref"))

    def test_nested_bombs_stay_small(self):
        """A few kilobytes of nested gzip or deflate that would decode to
        128 MiB end at the 1 MiB bound with LoginError, the login's process
        never holding the decoded body: its peak memory stays under 100 MB
        (under a sanitizer, whose own share is larger, within 64 MiB of a
        plain login's)."""
        hostile = HostileServer()
        self.addCleanup(hostile.stop)

        def login_peak(answer):
            """What the login in a fresh process gave, and its peak in KiB."""
            hostile.queue(answer)
            case = json.dumps({"url": hostile.url, "next": False})
            child = subprocess.Popen(
                [sys.executable, "-c", CHILD, case], stdout=subprocess.PIPE,
                stderr=subprocess.PIPE, env=support.child_environment(self.home), cwd=self.home)
            with child:
                out, err = child.stdout.read(), child.stderr.read()
                # This child's own peak, not the largest of every child so far.
                _, status, usage = os.wait4(child.pid, 0)
                child.returncode = status
            self.assertTrue(out.strip(), err.decode())
            return json.loads(out.decode().strip().splitlines()[-1])["first"], usage.ru_maxrss

        sanitized = "asan" in os.environ.get("LD_PRELOAD", "")
        if sanitized:
            plain = login_peak(HostileServer.page("200 OK", login_body("tok")))
            self.assertEqual(plain[0], "returned 'tok'")
        for encodings in (["gzip", "gzip"], ["deflate", "deflate"], ["gzip", "gzip", "gzip"]):
            with self.subTest(encodings=encodings):
                outcome, peak = login_peak(HostileServer.bomb(encodings, 128 << 20))
                self.assertRegex(outcome, "^LoginError: the account server's answer is longer "
                                 "than the 1 MiB")
                if sanitized:
                    self.assertLess(peak, plain[1] + 64 * 1024, "KiB at the peak")
                else:
                    self.assertLess(peak, 100 * 1000, "KiB at the peak")

    def test_hand_built_answer_is_used_as_it_is(self):
        """A requests Response made by hand, its body set in _content (as a
        stand-in for a server does), is read as it is, within the bound."""
        import requests
        rows = [  # (status, _content, _content_consumed, exception, message or token)
            (200, login_body("hand", "made"), False, None, "hand"),
            (200, login_body("read", "before"), True, None, "read"),
            (401, json.dumps({"message": "no such account"}).encode(), False,
             vandrel.LoginError, "^no such account$"),
            (200, login_body("x" * (2 << 20)), False, vandrel.LoginError,
             "^the account server's answer is longer than the 1 MiB a login answer may take; "
             "nothing was stored$"),
        ]
        for status, content, consumed, error, expected in rows:
            with self.subTest(status=status, length=len(content), consumed=consumed):
                answer = requests.models.Response()
                answer.status_code = status
                answer._content = content
                answer._content_consumed = consumed
                self.rebind("requests", FakeRequests(answer))
                if error is None:
                    self.assertEqual(vandrel.fetch_token(EMAIL, PASSWORD), expected)
                else:
                    with self.assertRaisesRegex(error, expected):
                        vandrel.fetch_token(EMAIL, PASSWORD)

    def test_interrupt_at_the_deadline_stays_an_interrupt(self):
        """A Ctrl-C or sys.exit() that arrives after the deadline, while the
        body trickles in and no socket could be watched, reaches the caller
        as it is, not as ReadTimeout."""
        code = textwrap.dedent("""
            import json, os, signal, sys
            import urllib3.response
            from vesk.tracking.lite_extensions import vandrel

            def no_socket(self):
                raise OSError("no socket to watch")

            urllib3.response.HTTPResponse.fileno = no_socket
            vandrel.TALVERO_API_URL = sys.argv[1]
            vandrel.TOKENS_FILE = os.path.join(os.getcwd(), "tokens.file")

            def interrupt(signum, frame):
                if sys.argv[2] == "exit":
                    sys.exit(3)
                raise KeyboardInterrupt

            signal.signal(signal.SIGALRM, interrupt)
            # Past the deadline of 1 s, long before the body's end.
            signal.setitimer(signal.ITIMER_REAL, 3.0)
            try:
                vandrel.fetch_token("a@b.c", "pw")
                outcome = ["returned"]
            except BaseException as error:
                outcome = [type(error).__name__, str(error)]
            print(json.dumps(outcome))
        """)
        hostile = HostileServer()
        self.addCleanup(hostile.stop)
        for kind, expected in (("interrupt", ["KeyboardInterrupt", ""]), ("exit", ["SystemExit", "3"])):
            with self.subTest(kind):
                hostile.queue(HostileServer.trickle(login_body("a" * 40), 0.5))
                outcome = support.run_json(self, code, self.home, args=[hostile.url, kind],
                                           env={TIMEOUT_VARIABLE: "1"})
                self.assertEqual(outcome, expected)

    def test_tokens_the_file_encoding_cannot_hold(self):
        """Tokens the checks let through but the default encoding (ASCII
        here) cannot hold fail the write with UnicodeEncodeError, and the
        old file stays."""
        code = textwrap.dedent("""
            import json, locale, sys
            from vesk.tracking.lite_extensions import vandrel

            class Answer:
                status_code = 200
                def __init__(self, body):
                    self.body = body
                def json(self):
                    return self.body

            class Requests:
                def post(self, *args, **kwargs):
                    return Answer(json.loads(sys.argv[2]))

            vandrel.requests = Requests()
            vandrel.TOKENS_FILE = sys.argv[1]
            try:
                vandrel.fetch_token("a@b.c", "pw")
                outcome = None
            except UnicodeEncodeError:
                outcome = "UnicodeEncodeError"
            print(json.dumps([locale.getpreferredencoding(False), outcome]))
        """)
        old = tokens_text("old", "older")
        self.write(self.tokens_file, old)
        ascii_only = {"LC_ALL": "C", "LANG": "C", "PYTHONCOERCECLOCALE": "0", "PYTHONUTF8": "0"}
        for access, refresh in (("\xe9", "r"), ("a", "\u4e2d"), ("a", "x\n\u2713")):
            with self.subTest(access=access, refresh=refresh):
                body = json.dumps({"access_token": access, "refresh_token": refresh})
                encoding, outcome = support.run_json(self, code, self.home, env=ascii_only,
                                                     args=[self.tokens_file, body])
                if encoding.lower().replace("-", "") not in ("ascii", "ansi_x3.41968"):
                    self.skipTest("the C locale gives %s here" % encoding)
                self.assertEqual(outcome, "UnicodeEncodeError")
                self.assertEqual(self.read(self.tokens_file), old)
                self.assertEqual(self.listing(), ["secret.file", "tokens.file"])

    def test_error_pages_name_their_status(self):
        """A body that is not JSON still raises json()'s ValueError, which
        now names the status, its reason and the content type."""
        hostile = HostileServer()
        self.addCleanup(hostile.stop)
        self.rebind("TALVERO_API_URL", hostile.url)
        rows = [
            (HostileServer.page("502 Bad Gateway", b"<html>502</html>", "text/html"),
             "the account server answered 502 Bad Gateway, of content type text/html, not JSON"),
            (HostileServer.page("503 Service Unavailable", b"busy", "text/plain"),
             "503 Service Unavailable, of content type text/plain"),
            (lambda connection: connection.sendall(HostileServer.head("504 Gateway Timeout",
                                                                      length=0)),
             "504 Gateway Timeout, with no content type, not JSON"),
            (HostileServer.page("200 OK", b"<html>welcome</html>", "text/html"),
             "200 OK, of content type text/html, not JSON"),
        ]
        for answer, description in rows:
            with self.subTest(description):
                hostile.queue(answer)
                with self.assertRaises(ValueError) as caught:
                    vandrel.fetch_token(EMAIL, PASSWORD)
                self.assertNotIsInstance(caught.exception, vandrel.LoginError)
                error = caught.exception
                if sys.version_info >= (3, 11):
                    self.assertEqual([note for note in error.__notes__ if description in note],
                                     [error.__notes__[-1]])
                else:
                    import requests
                    self.assertIsInstance(error.__cause__, requests.exceptions.HTTPError)
                    self.assertIn(description, str(error.__cause__))
                self.assertFalse(os.path.exists(self.tokens_file))

    def test_login_error_taken_from_the_module_namespace(self):
        class Refused(Exception):
            pass
        self.rebind("LoginError", Refused)
        with self.assertRaises(Refused) as caught:
            vandrel.fetch_token(EMAIL, "wrong")
        self.assertEqual(caught.exception.args, ("invalid email or password",))

    def test_json_decoded_once_per_member(self):
        for status, body, calls in ((200, {"access_token": "a", "refresh_token": "r"}, 2),
                                    (401, {"message": "m"}, 1)):
            with self.subTest(status=status):
                answer = FakeResponse(status, body)
                self.rebind("requests", FakeRequests(answer))
                try:
                    vandrel.fetch_token(EMAIL, PASSWORD)
                except vandrel.LoginError:
                    pass
                self.assertEqual(answer.json_calls, calls)

    def test_status_compared_for_inequality_with_200(self):
        self.write(self.tokens_file, tokens_text("tok", "r"))
        for status, accepted in ((200, True), (200.0, True), (199, False), ("200", False)):
            with self.subTest(status=status):
                body = {"access_token": "a", "refresh_token": "r", "message": "m"}
                self.rebind("requests", FakeRequests(FakeResponse(status, body),
                                                     FakeResponse(status, body)))
                self.assertIs(vandrel.expired_token(), not accepted)
                if accepted:
                    self.assertEqual(vandrel.fetch_token(EMAIL, PASSWORD), "a")
                else:
                    with self.assertRaisesRegex(vandrel.LoginError, "^m$"):
                        vandrel.fetch_token(EMAIL, PASSWORD)

    def test_the_exact_request_call(self):
        for base in ("https://api.example", "https://api.example/"):
            with self.subTest(base=base):
                fake = FakeRequests(FakeResponse(200, {"access_token": "a", "refresh_token": "r"}))
                self.rebind("requests", fake)
                self.rebind("TALVERO_API_URL", base)
                vandrel.fetch_token(EMAIL, PASSWORD)
                (method, args, kwargs), = fake.calls
                self.assertEqual((method, args, sorted(kwargs)),
                                 ("post", (base + LOGIN,), sorted(REQUEST_OPTIONS + ["data"])))
                self.assertEqual(kwargs["timeout"], DEFAULT_TIMEOUT)
                self.assertIs(kwargs["allow_redirects"], False)
                self.assertIs(kwargs["stream"], True)
                assert_keeps_the_request(self, kwargs["auth"])
                self.assertEqual(list(kwargs["data"].items()),
                                 [("email", EMAIL), ("password", PASSWORD)])

    def test_private_file_replaced_whole(self):
        self.write(self.tokens_file, "old")
        os.chmod(self.tokens_file, 0o644)
        old_umask = os.umask(0)
        try:
            vandrel.fetch_token(EMAIL, PASSWORD)
        finally:
            os.umask(old_umask)
        self.assertEqual(stat.S_IMODE(os.stat(self.tokens_file).st_mode), 0o600)
        self.assertEqual(self.listing(), ["secret.file", "tokens.file"])

    def test_symlink_stays_a_link(self):
        elsewhere = os.path.join(self.home, "elsewhere")
        os.mkdir(elsewhere)
        target = os.path.join(elsewhere, "real.file")
        for exists in (True, False):
            with self.subTest(target_exists=exists):
                if exists:
                    self.write(target, "old")
                elif os.path.exists(target):
                    os.remove(target)
                os.symlink(target, self.tokens_file)
                token = vandrel.fetch_token(EMAIL, PASSWORD)
                self.assertTrue(os.path.islink(self.tokens_file))
                self.assertEqual(self.read_back()["access_token"], token)
                self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o600)
                self.assertEqual(os.listdir(elsewhere), ["real.file"])
                os.remove(self.tokens_file)

    def test_failed_write_keeps_the_old_file(self):
        class HalfWritingParser(configparser.ConfigParser):
            def write(self, fp, *args, **kwargs):
                fp.write("[TOKENS]\n")
                raise OSError(errno.ENOSPC, "No space left on device")

        fake_configparser = types.SimpleNamespace(ConfigParser=HalfWritingParser)
        failures = [
            ("write", lambda: mock.patch.object(vandrel, "configparser", fake_configparser)),
            ("fsync", lambda: mock.patch("os.fsync", side_effect=OSError(errno.EIO, "I/O"))),
            ("replace", lambda: mock.patch("os.replace", side_effect=OSError(errno.EXDEV, "x"))),
        ]
        old = tokens_text("old", "older")
        self.write(self.tokens_file, old)
        for step, patch in failures:
            with self.subTest(step=step):
                with patch(), self.assertRaises(OSError):
                    vandrel.fetch_token(EMAIL, PASSWORD)
                self.assertEqual(self.read(self.tokens_file), old)
                self.assertEqual(self.listing(), ["secret.file", "tokens.file"])

    @unittest.skipIf(sys.version_info < (3, 10), "-X warn_default_encoding is 3.10+")
    def test_descriptor_closed_once_when_open_fails(self):
        # open() without an encoding warns under -X warn_default_encoding;
        # as an error, it fails after the descriptor was handed to it. The
        # descriptor must still be closed exactly once: a second close could
        # close another thread's file that reused the number.
        code = textwrap.dedent("""
            import json, os, sys
            from vesk.tracking.lite_extensions import vandrel

            class Answer:
                status_code = 200
                def json(self):
                    return {"access_token": "a", "refresh_token": "r"}

            class Requests:
                def post(self, *args, **kwargs):
                    return Answer()

            vandrel.requests = Requests()
            vandrel.TOKENS_FILE = sys.argv[1]
            real_close, closes = os.close, []
            def close(fd):
                try:
                    real_close(fd)
                except OSError as exc:
                    closes.append(exc.errno)
                    raise
                closes.append(0)
            os.close = close
            before = sorted(os.listdir("/proc/self/fd"))
            try:
                vandrel.fetch_token("a@b.c", "pw")
                outcome = None
            except EncodingWarning:
                outcome = "EncodingWarning"
            os.close = real_close
            print(json.dumps({"outcome": outcome, "closes": closes,
                              "descriptors": sorted(os.listdir("/proc/self/fd")) == before}))
        """)
        self.write(self.tokens_file, "old")
        environ = support.child_environment(self.home)
        result = subprocess.run(
            [sys.executable, "-X", "warn_default_encoding", "-W", "error::EncodingWarning",
             "-c", code, self.tokens_file], env=environ, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(json.loads(result.stdout),
                         {"outcome": "EncodingWarning", "closes": [0], "descriptors": True})
        self.assertEqual(self.read(self.tokens_file), "old")
        self.assertEqual(self.listing(), ["secret.file", "tokens.file"])

    def test_unwritable_places(self):
        missing = os.path.join(self.home, "missing", "tokens.file")
        self.rebind("TOKENS_FILE", missing)
        before = support.tree_snapshot(self.home)
        with self.assertRaises(FileNotFoundError):
            vandrel.fetch_token(EMAIL, PASSWORD)
        self.assertEqual(support.tree_snapshot(self.home), before)
        self.assertEqual(self.server.login_requests, 1)

        self.rebind("TOKENS_FILE", self.tokens_file)
        os.mkdir(self.tokens_file)
        with self.assertRaises(OSError):
            vandrel.fetch_token(EMAIL, PASSWORD)
        self.assertTrue(os.path.isdir(self.tokens_file))
        self.assertEqual(self.listing(), ["secret.file", "tokens.file"])
        self.assertEqual(self.listing(self.tokens_file), [])

    @unittest.skipIf(os.geteuid() == 0, "root writes anywhere")
    def test_read_only_folder(self):
        self.write(self.tokens_file, "old")
        os.chmod(self.folder, 0o500)
        self.addCleanup(os.chmod, self.folder, 0o700)
        with self.assertRaises(PermissionError):
            vandrel.fetch_token(EMAIL, PASSWORD)
        self.assertEqual(self.read(self.tokens_file), "old")


class ExpiredTokenTest(VandrelCase):
    def test_status_decides(self):
        token = vandrel.fetch_token(EMAIL, PASSWORD)
        self.assertIs(vandrel.expired_token(), False)
        for status in (401, 403, 404, 500, 204, 201, 503, 302):
            with self.subTest(status=status):
                self.server.queue_response(AUTHENTICATE, status, {"message": "x"})
                self.assertIs(vandrel.expired_token(), True)
        self.server.expire_all()
        self.assertIs(vandrel.expired_token(), True)
        checks = [r for r in self.server.recorded_requests if r.path == AUTHENTICATE]
        self.assertEqual(len(checks), 10)
        for request in checks:
            sent = [(n, v) for n, v in request.headers if n.lower() == "authorization"]
            self.assertEqual(sent, [("authorization", "Bearer " + token)])
            self.assertEqual((request.method, request.body), ("GET", b""))

    def test_hostile_answers_to_the_check(self):
        """The check follows no redirect (its token goes nowhere else, and no
        other origin vouches for it) and never reads a body: whatever the
        status, the answer is closed once its head is in."""
        hostile = HostileServer()
        self.addCleanup(hostile.stop)
        self.write(self.tokens_file, tokens_text("tok", "r"))
        self.rebind("TALVERO_API_URL", hostile.url)
        other = self.server.url
        S = HostileServer
        rows = [  # (label, answer, expired, played to its end)
            ("307", S.redirect("307 Temporary Redirect", other + AUTHENTICATE), True, True),
            ("302", S.redirect("302 Found", other + AUTHENTICATE), True, True),
            ("301 elsewhere", S.redirect("301 Moved Permanently", "https://127.0.0.1:1/"),
             True, True),
            ("502 page", S.page("502 Bad Gateway", b"<html>502</html>", "text/html"), True,
             True),
            ("trickled body", S.trickle(b"x" * 200, 0.1), False, False),
            ("chunked 16 MiB", S.stream(16 << 20), False, False),
            ("close-delimited 16 MiB", S.stream(16 << 20, framing="close"), False, False),
        ]
        for count, (label, answer, expired, played) in enumerate(rows, 1):
            with self.subTest(label):
                hostile.queue(answer)
                self.assertIs(vandrel.expired_token(), expired)
                self.assertEqual(hostile.wait_played(count)[-1], played)
        self.assertEqual(self.server.recorded_requests, [])
        for method, path, headers, body in hostile.requests:
            self.assertEqual((method, path, body), ("GET", AUTHENTICATE, b""))
            self.assertIn(("authorization", "Bearer tok"), headers)

    def test_header_carries_the_value_as_read(self):
        rows = [("access_token =   spaced   ", "Bearer spaced"),
                ("access_token =", "Bearer "),
                ("ACCESS_TOKEN = 50%%", "Bearer 50%"),
                ("access_token = t\nrefresh_token = secret-refresh\n[MORE]\nk = v", "Bearer t")]
        for entry, header in rows:
            with self.subTest(entry=entry):
                self.write(self.tokens_file, "[TOKENS]\n%s\n" % entry)
                self.assertIs(vandrel.expired_token(), True)
                request = self.server.recorded_requests[-1]
                self.assertIn(("authorization", header), request.headers)
                self.assertNotIn("secret-refresh", repr(request.headers))

    def test_the_exact_request_call(self):
        self.write(self.tokens_file, tokens_text("tok", "r"))
        for base in ("https://api.example", "https://api.example/"):
            with self.subTest(base=base):
                fake = FakeRequests(FakeResponse(200, None))
                self.rebind("requests", fake)
                self.rebind("TALVERO_API_URL", base)
                self.assertIs(vandrel.expired_token(), False)
                assert_keeps_the_request(self, fake.calls[0][2].pop("auth"))
                self.assertEqual(fake.calls, [("get", (base + AUTHENTICATE,),
                                               {"headers": {"authorization": "Bearer tok"},
                                                "allow_redirects": False, "stream": True,
                                                "timeout": DEFAULT_TIMEOUT})])

    def test_unusable_tokens_file_sends_nothing(self):
        token = "access_token = " + SECRET + "\n"
        rows = [  # (tokens file, error, the line the error names)
            (None, KeyError, None), ("[tokens]\naccess_token = x\n", KeyError, None),
            ("[TOKENS]\nrefresh_token = x\n", KeyError, None), ("", KeyError, None),
            ("# " + token, KeyError, None),
            (token, configparser.MissingSectionHeaderError, 1),
            ("[TOKENS]\n???\n", configparser.ParsingError, 2),
            ("[TOKENS]\n" + SECRET + "\n", configparser.ParsingError, 2),
            ("[TOKENS]\n[TOKENS]\n", configparser.DuplicateSectionError, 2),
            ("[TOKENS]\na = 1\nA = 2\n", configparser.DuplicateOptionError, 3),
            ("[TOKENS]\n" + token + token, configparser.DuplicateOptionError, 3),
            (b"[TOKENS]\naccess_token = \xff\xfe\n", UnicodeDecodeError, 2),
            (b"[TOKENS]\n\naccess_token = " + SECRET.encode() + b"\xff\n", UnicodeDecodeError, 3),
            ("[TOKENS]\naccess_token = 5%\n", configparser.InterpolationSyntaxError, 2),
            ("[TOKENS]\nrefresh_token = r\naccess_token = %" + SECRET + "\n",
             configparser.InterpolationSyntaxError, 3),
            ("[TOKENS]\naccess_token = %(" + SECRET + ")s\n",
             configparser.InterpolationMissingOptionError, 2),
            ("[TOKENS]\n" + token + "# " + "." * (1 << 20) + "\n", KeyError, None),
        ]
        for content, error, line in rows:
            with self.subTest(content=content if content is None else content[:50]):
                if content is not None:
                    self.write(self.tokens_file, content)
                with self.assertRaises(error) as caught:
                    vandrel.expired_token()
                if line is not None:
                    assert_quotes_nothing(self, caught.exception, self.tokens_file, line)
                else:
                    self.assertIn(caught.exception.args, [("TOKENS",), ("access_token",)])
        os.remove(self.tokens_file)
        os.mkdir(self.tokens_file)
        with self.assertRaises(KeyError):
            vandrel.expired_token()
        self.assertEqual(self.server.recorded_requests, [])

    def test_reads_neither_block_nor_fill_memory(self):
        """A FIFO, a device and a huge sparse file at either path read as no
        file: expired_token finds no token, get_token logs in, and the
        secret file behind a presence test that lets it through parses
        empty. In a child, with a time-out as a safety net only."""
        code = textwrap.dedent("""
            import json, os, resource, sys, types
            from vesk.tracking.lite_extensions import vandrel
            folder = sys.argv[1]
            tokens, secret = os.path.join(folder, "tokens"), os.path.join(folder, "secret")
            os.mkfifo(os.path.join(folder, "fifo"))
            with open(os.path.join(folder, "sparse"), "wb") as f:
                f.truncate(2 << 30)
            vandrel.TOKENS_FILE, vandrel.SECRET_FILE = tokens, secret
            vandrel.fetch_token = lambda email, password: "fresh " + email
            before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
            found = {}
            for target in ("fifo", "/dev/zero", "sparse"):
                for path in (tokens, secret):
                    if os.path.lexists(path):
                        os.remove(path)
                os.symlink(os.path.join(folder, target), tokens)
                with open(secret, "w") as f:
                    f.write("[secret]\\nemail = e\\npassword = p\\n")
                try:
                    vandrel.expired_token()
                except KeyError as exc:
                    found[target + " check"] = exc.args[0]
                found[target + " token"] = vandrel.get_token()
                os.remove(secret)
                os.symlink(os.path.join(folder, target), secret)
                vandrel.os = types.SimpleNamespace(path=types.SimpleNamespace(
                    isfile=lambda path: True, exists=os.path.exists))
                found[target + " secret"] = vandrel.get_secret_config().sections()
                vandrel.os = os
            grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
            found["grown under 64 MiB"] = grown < 64 * 1024
            print(json.dumps(found))
        """)
        found = support.run_json(self, code, self.home, args=(self.folder,), timeout=60)
        expected = {"grown under 64 MiB": True}
        for target in ("fifo", "/dev/zero", "sparse"):
            expected.update({target + " check": "TOKENS", target + " token": "fresh e",
                             target + " secret": []})
        self.assertEqual(found, expected)


class TimeoutTest(VandrelCase):
    """Both requests wait DEFAULT_TIMEOUT unless TALVERO_HTTP_TIMEOUT says
    otherwise: one number, a CONNECT,READ pair, or "none" for no time-out;
    anything else is refused unsent."""

    def calls_with(self, value):
        if value is None:
            os.environ.pop(TIMEOUT_VARIABLE, None)
        else:
            os.environ[TIMEOUT_VARIABLE] = value
        self.write(self.tokens_file, tokens_text("tok", "r"))
        fake = FakeRequests(FakeResponse(200, {"access_token": "a", "refresh_token": "r"}),
                            FakeResponse(200, None))
        self.rebind("requests", fake)
        vandrel.fetch_token(EMAIL, PASSWORD)
        vandrel.expired_token()
        return fake.calls

    def test_timeout_keyword(self):
        none = object()  # no timeout= at all
        # Blanks are what str.strip() drops, around the value and each number.
        rows = [(None, DEFAULT_TIMEOUT), ("", DEFAULT_TIMEOUT), (" \t", DEFAULT_TIMEOUT),
                ("\u3000", DEFAULT_TIMEOUT), ("2.5", 2.5), (" 10 ", 10.0), ("\xa05", 5.0),
                ("1e-3", 0.001), ("2,30", (2.0, 30.0)), (" 1.5 , 20 ", (1.5, 20.0)),
                ("1,\u20289\xa0", (1.0, 9.0)), ("9223372036", 9223372036.0),
                ("none", none), ("NONE", none), (" None\t", none), ("\xa0none", none),
                ("nOnE\u2003", none)]
        for value, seconds in rows:
            with self.subTest(value=value):
                (_, _, post), (_, _, get) = self.calls_with(value)
                options = [name for name in REQUEST_OPTIONS if seconds is not none or
                           name != "timeout"]
                self.assertEqual((sorted(post), sorted(get)),
                                 (sorted(options + ["data"]), sorted(options + ["headers"])))
                if seconds is none:
                    continue
                for timeout in (post["timeout"], get["timeout"]):
                    self.assertEqual(timeout, seconds)
                    for part in timeout if isinstance(seconds, tuple) else [timeout]:
                        self.assertIs(type(part), float)

    def test_bad_values_refused_before_sending(self):
        for value in ("0", "-1", "-0.0", "nan", "inf", "-inf", "1e400", "abc", "5s", "0x10",
                      ",5", "5,", "1,2,3", "0,5", "5,0", "nan,1", "none,5", "non", "nonee",
                      "n one", "\xe9", "9.3e9", "9223372037", "1,9.3e9", "9.3e9,1",
                      "\u0274one", "\xa0,5"):
            with self.subTest(value=value):
                with self.assertRaisesRegex(ValueError, TIMEOUT_VARIABLE + ".*'none'"):
                    self.calls_with(value)
                with self.assertRaisesRegex(ValueError, TIMEOUT_VARIABLE):
                    vandrel.expired_token()
                self.assertEqual(vandrel.requests.calls, [])

    def test_timeout_reaches_the_server(self):
        for value in ("5", "2,5", None):
            with self.subTest(value=value):
                if value is not None:
                    os.environ[TIMEOUT_VARIABLE] = value
                self.assertEqual(vandrel.get_token(), vandrel.get_token())
        self.assertEqual((self.server.login_requests, self.server.authenticate_requests), (1, 5))

    def assert_gives_up(self, call, wanted, seconds):
        """`call` raises requests' `wanted` time-out after having waited
        `seconds`, long before the other part or the default would have
        ended the wait (10 s and more), and leaves the files as they were.
        The margin is wide: a loaded machine is slow to wake the caller."""
        before = {name: self.read(os.path.join(self.folder, name)) for name in self.listing()}
        start = time.monotonic()
        with self.assertRaises(wanted):
            call()
        elapsed = time.monotonic() - start
        self.assertGreaterEqual(elapsed, seconds * 0.9)
        self.assertLess(elapsed, 9.0)
        self.assertEqual({name: self.read(os.path.join(self.folder, name))
                          for name in self.listing()}, before)

    def test_silent_server_gives_up(self):
        import requests
        with support.SilentServer() as silent:
            self.rebind("TALVERO_API_URL", silent.url)
            os.environ[TIMEOUT_VARIABLE] = "0.5"
            for label, call in (("login", lambda: vandrel.fetch_token(EMAIL, PASSWORD)),
                                ("get_token, no tokens file", vandrel.get_token)):
                with self.subTest(label):
                    self.assert_gives_up(call, requests.exceptions.ReadTimeout, 0.5)
            self.assertEqual(self.listing(), ["secret.file"])
            self.write(self.tokens_file, tokens_text("tok", "r"))
            os.environ[TIMEOUT_VARIABLE] = "60,0.5"  # the read part applies
            for label, call in (("check", vandrel.expired_token),
                                ("get_token, cached", vandrel.get_token)):
                with self.subTest(label):
                    self.assert_gives_up(call, requests.exceptions.ReadTimeout, 0.5)
            self.assertGreaterEqual(silent.connections, 4)

    def test_unanswered_connect_gives_up(self):
        import requests
        with support.SilentServer(accepting=False) as silent:
            self.rebind("TALVERO_API_URL", silent.url)
            os.environ[TIMEOUT_VARIABLE] = "0.5,60"  # the connect part applies
            self.assert_gives_up(lambda: vandrel.fetch_token(EMAIL, PASSWORD),
                                 requests.exceptions.ConnectTimeout, 0.5)
            self.assertEqual(self.listing(), ["secret.file"])


class TransportTest(VandrelCase):
    """Both requests carry the module's own credentials and no others (none
    from ~/.netrc, none from the URL), and none in clear text to another
    machine unless TALVERO_INSECURE_TRANSPORT says so. No test here sends
    anything beyond this machine: such URLs go to a stand-in."""

    NETRC = "machine 127.0.0.1 login netrc-user password netrc-pass-7\n"

    def files(self):
        return {name: self.read(os.path.join(self.folder, name)) for name in self.listing()}

    def netrc_ways(self):
        """Each way requests finds a .netrc: in HOME, and through NETRC."""
        at_home = os.path.join(self.home, ".netrc")
        elsewhere = os.path.join(self.home, "elsewhere.netrc")
        for path, variable, value in ((at_home, "HOME", self.home),
                                      (elsewhere, "NETRC", elsewhere)):
            self.write(path, self.NETRC)
            os.chmod(path, 0o600)
            os.environ[variable] = value
            yield variable
            os.environ.pop("NETRC", None)
            os.remove(path)

    def test_netrc_changes_no_header(self):
        import requests
        for way in self.netrc_ways():
            with self.subTest(way):
                # The entry is real: a request naming no auth sends it.
                requests.get(self.server.url + "/elsewhere").close()
                sent = dict(self.server.recorded_requests[-1].headers)
                self.assertTrue(sent.get("Authorization", "").startswith("Basic "), sent)
                self.server.clear_records()
                if os.path.exists(self.tokens_file):
                    os.remove(self.tokens_file)
                token = vandrel.get_token()  # a login
                self.assertEqual(vandrel.get_token(), token)  # a check, accepted
                login, check = self.server.recorded_requests
                self.assertEqual((login.path, check.path), (LOGIN, AUTHENTICATE))
                self.assertEqual([n for n, _ in login.headers if n.lower() == "authorization"],
                                 [])
                self.assertEqual([(n, v) for n, v in check.headers
                                  if n.lower() == "authorization"],
                                 [("authorization", "Bearer " + token)])
                self.assertNotIn("netrc-pass-7", repr([(r.headers, r.body) for r in
                                                       self.server.recorded_requests]))

    def assert_refused(self, url, *words):
        """Each request to `url` raises InvalidURL naming `words`, before the
        stand-in bound as requests is even asked for post or get; get_token
        too, and no file changes."""
        import requests
        self.rebind("TALVERO_API_URL", url)
        fake = FakeRequests()
        self.rebind("requests", fake)
        before = self.files()
        calls = [vandrel.expired_token, lambda: vandrel.fetch_token(EMAIL, PASSWORD),
                 vandrel.get_token]
        errors = []
        for call in calls:
            with self.assertRaises(requests.exceptions.InvalidURL) as caught:
                call()
            errors.append(caught.exception)
        self.assertEqual((fake.looked_up, fake.calls), ([], []))
        self.assertEqual(self.files(), before)
        for error in errors:
            self.assertIsInstance(error, ValueError)
            for word in ("TALVERO_API_URL", "Nothing was sent") + words:
                self.assertIn(word, str(error))
        return errors

    def test_userinfo_refused_unsent(self):
        self.write(self.tokens_file, tokens_text("tok", "r"))
        host = self.server.url.split("//", 1)[1]
        rows = [("https://al1ce:s3cr3t-pw@api.example", "https://***@api.example"),
                ("HTTPS://al1ce@api.example/base", "HTTPS://***@api.example/base"),
                ("http://al1ce:s3cr3t-pw@" + host, "http://***@" + host),
                ("https://al1ce:s3cr3t@pw@api.example:8443", "https://***@api.example:8443"),
                ("  https://al1ce:s3cr3t-pw@api.example", "  https://***@api.example"),
                ("al1ce:s3cr3t-pw@api.example", "***@api.example"),
                ("https://:s3cr3t-pw@api.example", "https://***@api.example")]
        for url, shown in rows:
            with self.subTest(url=url):
                for error in self.assert_refused(url, "(%s/auth/" % shown):
                    self.assertNotIn("al1ce", str(error) + repr(error.args))
                    self.assertNotIn("s3cr3t", str(error) + repr(error.args))
        self.assertEqual(self.server.recorded_requests, [])

    # Hosts of plain http URLs: this machine beyond doubt, and the others.
    THIS_MACHINE = ["127.0.0.1:1", "127.8.9.10", "127.255.255.255:80", "LOCALHOST:80",
                    "localhost", "LocalHost:", "[::1]:8080", "[0:0:0:0:0:0:0:1]", "[::0001]"]
    OTHERS = ["192.0.2.1", "192.0.2.1:80", "example.org", "127.1", "0x7f.0.0.1", "0177.0.0.1",
              "2130706433", "127.0.0.01", "localhost.", "127.0.0.1.", "sub.localhost",
              "localhost.example.org", "127.0.0.1.example.org", "[::1%25lo]",
              "[::ffff:127.0.0.1]", "[::2]", "[::1", "::1", "%31%32%37.0.0.1",
              "127.0.0.1:80x", "127.0.0.1:-1", "\uff11\uff12\uff17.0.0.1", "", ":80",
              "localhost\\.example.org", "1.127.0.0"]

    def test_plain_http_to_another_machine_refused_unsent(self):
        self.write(self.tokens_file, tokens_text("tok", "r"))
        urls = ["http://%s" % host for host in self.OTHERS]
        urls += ["hTtP://192.0.2.1/base", " \thttp://192.0.2.1", "http:192.0.2.1",
                 "http:/192.0.2.1", "http:127.0.0.1", "http:///127.0.0.1"]
        for url in urls:
            with self.subTest(url=url):
                self.assert_refused(url, INSECURE_VARIABLE, "(%s/auth/" % url)
                os.environ[INSECURE_VARIABLE] = ""
                self.assert_refused(url, INSECURE_VARIABLE)
                del os.environ[INSECURE_VARIABLE]

    def test_what_goes_out(self):
        """https anywhere, plain http to this machine, and plain http
        anywhere once TALVERO_INSECURE_TRANSPORT is set: the stand-in gets
        both requests. Other schemes are left to requests."""
        self.write(self.tokens_file, tokens_text("tok", "r"))
        rows = [("http://%s" % host, None) for host in self.THIS_MACHINE]
        rows += [("HTTP://127.0.0.1/base", None), ("https://192.0.2.1", None),
                 ("HTTPS://example.org:8443/x", None), ("ftp://192.0.2.1", None),
                 ("192.0.2.1", None)]
        rows += [("http://%s" % host, value) for host in self.OTHERS[:4]
                 for value in ("1", "0", " ")]
        for url, insecure in rows:
            with self.subTest(url=url, insecure=insecure):
                if insecure is not None:
                    os.environ[INSECURE_VARIABLE] = insecure
                self.rebind("TALVERO_API_URL", url)
                fake = FakeRequests(FakeResponse(200, None),
                                    FakeResponse(200, {"access_token": "a", "refresh_token": "r"}))
                self.rebind("requests", fake)
                self.assertIs(vandrel.expired_token(), False)
                self.assertEqual(vandrel.fetch_token(EMAIL, PASSWORD), "a")
                self.assertEqual([(method, args) for method, args, _ in fake.calls],
                                 [("get", (url + AUTHENTICATE,)), ("post", (url + LOGIN,))])
                os.environ.pop(INSECURE_VARIABLE, None)


class LeakTest(LeakCase):
    """Reference-leak checks of the success and error paths."""

    def test_fetch_token_paths(self):
        def bad_answer():
            self.server.queue_response(LOGIN, 200, {"access_token": None, "refresh_token": 1})
            vandrel.fetch_token(EMAIL, PASSWORD)

        def percent_answer():
            self.server.queue_response(LOGIN, 200, {"access_token": "5%", "refresh_token": 1})
            vandrel.fetch_token(EMAIL, PASSWORD)

        def refused_answer(status, body, content_type="application/json"):
            def action():
                self.server.queue_response(LOGIN, status, body, content_type)
                try:
                    vandrel.fetch_token(EMAIL, PASSWORD)
                except (vandrel.LoginError, ValueError):
                    pass
            return action

        actions = [("login", lambda: vandrel.fetch_token(EMAIL, PASSWORD)),
                   ("refused", lambda: vandrel.fetch_token(EMAIL, "wrong")),
                   ("null token", bad_answer), ("percent and number", percent_answer),
                   ("redirect", refused_answer(302, b"")),
                   ("unstorable token", refused_answer(200, {"access_token": "a\nb",
                                                             "refresh_token": "r"})),
                   ("error page", refused_answer(502, b"<html></html>", "text/html")),
                   ("too large", refused_answer(200, b"x" * (2 << 20)))]
        for label, action in actions:
            with self.subTest(label):
                support.assert_no_leak(self, self.forgetting(action, revoke=True), calls=40)
        os.remove(self.tokens_file)
        os.mkdir(self.tokens_file)  # the rename fails: the temporary file is removed
        support.assert_no_leak(self, self.forgetting(
            lambda: vandrel.fetch_token(EMAIL, PASSWORD), revoke=True), calls=40)

    def test_expired_token_paths(self):
        vandrel.fetch_token(EMAIL, PASSWORD)
        support.assert_no_leak(self, self.forgetting(vandrel.expired_token), calls=40)
        self.server.expire_all()
        support.assert_no_leak(self, self.forgetting(vandrel.expired_token), calls=40)
        os.environ[TIMEOUT_VARIABLE] = "nan"
        support.assert_no_leak(self, vandrel.expired_token)
        os.environ[TIMEOUT_VARIABLE] = "3"
        support.assert_no_leak(self, self.forgetting(vandrel.expired_token), calls=40)
        os.remove(self.tokens_file)
        support.assert_no_leak(self, vandrel.expired_token)

    def test_refused_urls(self):
        self.write(self.tokens_file, tokens_text("tok", "r"))
        for url in ("http://192.0.2.1", "https://u:p@192.0.2.1"):
            with self.subTest(url=url):
                self.rebind("TALVERO_API_URL", url)
                self.rebind("requests", FakeRequests())
                support.assert_no_leak(self, vandrel.expired_token)
                support.assert_no_leak(self, lambda: vandrel.fetch_token(EMAIL, PASSWORD))


if __name__ == "__main__":
    unittest.main()
