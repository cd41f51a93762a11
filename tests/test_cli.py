"""The vesk command: `config` logs in before it stores and switches accounts
cleanly, `status`, `logout`, and the terminal behaviour of all of them."""

import os
import shlex
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

from tests import support
from tests.cli_fixtures import ALICE, BOB, AccountServer, CommandCase, TerminalCase
from tests.token_fixtures import unnamed_files

LOGIN = "/auth/login"


class ConfigTest(CommandCase):
    def test_account_switch_hands_out_the_new_token(self):
        self.configure(ALICE)
        alice_token = self.token_in_child()
        self.assertEqual(self.server.owner(alice_token), ALICE[0])
        done = self.configure(BOB)
        self.assertEqual(done.stdout, "logged in to %s as %s\ncredentials written to %s, "
                         "replacing %s\n" % (self.server.url, BOB[0], self.secret, ALICE[0]))
        bob_token = self.token_in_child()
        self.assertEqual(self.server.owner(bob_token), BOB[0])
        # Each config logged in once; both get_token() calls found their
        # account's token in the cache.
        self.assertEqual((self.server.login_requests, self.server.authenticate_requests), (2, 2))

    def test_refused_login_writes_nothing(self):
        self.assertEqual(self.configure(ALICE).stderr, self.login_note())
        before = self.snapshot()
        self.assertEqual(sorted(before), ["secret.file", "tokens.file"])
        refused = "the account server at %s refused the login: " % self.server.url
        unverified = "; nothing written (--no-verify stores the credentials without logging in)"
        # (account, queued answer, the error line)
        wrong = refused + "invalid email or password; nothing written"
        cases = [((ALICE[0], "wrong"), None, wrong),
                 ((BOB[0], ALICE[1]), None, wrong),
                 (BOB, (503, {"message": "down for maintenance"}),
                  "the account server at %s could not take the login (503 Service Unavailable: "
                  "down for maintenance)%s" % (self.server.url, unverified)),
                 (BOB, (429, {}), "the account server at %s could not take the login (429 Too "
                  "Many Requests)%s" % (self.server.url, unverified)),
                 (BOB, (502, "<html>Bad gateway</html>"),
                  "the answer from %s was 502 Bad Gateway with a page that is not the account "
                  "server's JSON (a proxy or gateway in between?)%s" % (self.server.url,
                                                                        unverified)),
                 (BOB, (200, "<html>proxy</html>"),
                  "the answer from %s was 200 OK with a page that is not the account server's "
                  "JSON (a proxy or gateway in between?)%s" % (self.server.url, unverified))]
        for account, queued, error in cases:
            with self.subTest(account=account, queued=queued):
                if queued:
                    html = isinstance(queued[1], str)
                    self.server.queue_response(LOGIN, queued[0], queued[1],
                                               content_type="text/html" if html
                                               else "application/json")
                done = self.vesk("config", "--email", account[0], "--password", account[1],
                                 "--yes")
                self.assertEqual((done.returncode, done.stdout), (1, ""))
                self.assertEqual(done.stderr, self.login_note() + "vesk config: " + error + "\n")
                self.assertEqual(self.snapshot(), before)
        self.assertEqual(self.server.owner(self.token_in_child()), ALICE[0])

    def test_refused_login_on_a_fresh_home_creates_nothing(self):
        done = self.vesk("config", "--email", ALICE[0], "--password", "wrong")
        self.assertEqual(done.returncode, 1)
        self.assertEqual(os.listdir(self.home), [])

    def test_unreachable_server_writes_nothing_and_names_the_url(self):
        self.configure(ALICE)
        before = self.snapshot()
        closed = support.SilentServer(accepting=True)
        closed_url = closed.url
        closed.stop()  # nothing listens there any more
        logins = self.server.login_requests
        with_user = self.server.url.replace("//", "//al1ce:pa55word@")
        with support.SilentServer() as silent:
            cases = [(closed_url, {}, "cannot reach the account server at %s: " % closed_url),
                     (silent.url, {"TALVERO_HTTP_TIMEOUT": "0.5"},
                      "the account server at %s did not answer within 0.5 s "
                      "(TALVERO_HTTP_TIMEOUT sets the wait)" % silent.url),
                     # Refused unsent; the proxy on this machine would get it if not.
                     ("http://192.0.2.1:8", {"HTTP_PROXY": closed_url},
                      "refused to send the password or the token to http://192.0.2.1:8 in "
                      "clear text: it is plain http to another machine (use https, or set "
                      "TALVERO_INSECURE_TRANSPORT=1 where the network is trusted); "),
                     (with_user, {}, "TALVERO_API_URL holds a user name or password before "
                      "its host (%s): " % with_user.replace("al1ce:pa55word@", "***@"))]
            for url, extra, message in cases:
                with self.subTest(url=url):
                    extra = dict(extra, TALVERO_API_URL=url)
                    done = self.vesk("config", "--email", BOB[0], "--password", BOB[1],
                                     env=extra)
                    self.assertEqual((done.returncode, done.stdout), (1, ""))
                    note, error = done.stderr.splitlines()
                    wait = "0.5 s to connect, 0.5 s" if extra.get("TALVERO_HTTP_TIMEOUT") \
                        else "10 s to connect, 60 s"
                    self.assertEqual(note, "vesk config: logging in at %s/auth/login (up to %s "
                                     "for the answer)" % (url.replace("al1ce:pa55word@", "***@"),
                                                          wait))
                    self.assertTrue(error.startswith("vesk config: " + message), error)
                    self.assertIn("nothing written (--no-verify", done.stderr)
                    self.assertNotIn("pa55word", done.stderr)
                    self.assertEqual(self.snapshot(), before)
        self.assertEqual(self.server.login_requests, logins)

    def test_no_verify_stores_and_drops_another_account_token(self):
        self.configure(ALICE)
        offline = {"TALVERO_API_URL": "http://127.0.0.1:9"}
        done = self.vesk("config", "--email", ALICE[0], "--password", "new one", "--no-verify",
                         env=offline)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, "credentials written to %s (not checked with the "
                         "account server)\n" % self.secret)
        self.assertEqual(sorted(self.snapshot()), ["secret.file", "tokens.file"])
        done = self.vesk("config", "--email", BOB[0], "--password", BOB[1], "--no-verify",
                         env=offline)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.splitlines()[1],
                         "removed %s, the cached token of %s" % (self.tokens, ALICE[0]))
        self.assertEqual(sorted(self.snapshot()), ["secret.file"])
        self.assertEqual(self.server.owner(self.token_in_child()), BOB[0])

    def test_a_stored_value_that_is_no_address_is_never_shown(self):
        """A password stored as the e-mail address (by hand, by an old
        version) is replaced without being named, checked or not."""
        offline = {"TALVERO_API_URL": "http://127.0.0.1:9"}
        for extra, env, lines in (
                ([], {}, ["logged in to %s as %s" % (self.server.url, BOB[0]),
                          "credentials written to %s, replacing credentials that named no "
                          "e-mail address" % self.secret]),
                (["--no-verify"], offline,
                 ["credentials written to %s, replacing credentials that named no e-mail "
                  "address (not checked with the account server)" % self.secret,
                  "removed %s, the cached token of the previous credentials" % self.tokens])):
            with self.subTest(extra=extra):
                self.configure(ALICE)
                with open(self.secret, "w") as handle:
                    handle.write("[secret]\nemail = S3cr3t-Pa55\npassword = x\n")
                done = self.vesk("config", "--email", BOB[0], "--password", BOB[1], "--yes",
                                 *extra, env=env)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stdout.splitlines(), lines)
                self.assertNotIn("S3cr3t", done.stdout + done.stderr)

    def test_email_checked_before_the_password_is_read(self):
        # (the value, what is said of it; the value itself is never said)
        bad = [("", "must not be empty"), (" a@b.c", "blanks"), ("a@b.c ", "blanks"),
               ("ab.c", "it has no @"), ("@b.c", "nothing comes before the @"),
               ("a@", "nothing comes after the @"), ("a@b@c", "it has more than one @"),
               ("a@b\nc", "line break"), ("S3cr3t-Pa55", "it has no @")]
        for email, words in bad:
            with self.subTest(email=email):
                # The password line stays unread: the shell's cat gets it.
                done = subprocess.run(
                    ["sh", "-c", '"$@"; cat', "sh"] + support.vesk_command()
                    + ["config", "--email", email, "--password-stdin"],
                    input="secret\n", cwd=self.home, env=self.env, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
                self.assertEqual(done.stdout, "secret\n")
                self.assertIn("e-mail address", done.stderr)
                self.assertIn(words, done.stderr)
                if email.strip() and "\n" not in email:
                    self.assertNotIn(email.strip(), done.stderr)
                self.assertIsNone(self.snapshot())
        self.assertEqual(self.server.login_requests, 0)

    def test_password_stdin_reads_exactly_one_line(self):
        for given, rest in (("%s\nnext line\n" % ALICE[1], "next line\n"),
                            ("%s\r\n" % ALICE[1], ""), (ALICE[1], "")):
            with self.subTest(given=given):
                command = " ".join(shlex.quote(part) for part in support.vesk_command())
                done = subprocess.run(
                    ["sh", "-c", command + ' config --email "$1" --password-stdin; cat', "sh",
                     ALICE[0]], input=given, cwd=self.home, env=self.env,
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                    timeout=60)
                self.assertEqual(done.stderr, self.login_note())
                self.assertTrue(done.stdout.endswith("credentials written to %s\n%s"
                                                     % (self.secret, rest)), done.stdout)

    def test_empty_password_keeps_working_credentials(self):
        self.configure(ALICE)
        before = self.snapshot()
        for args, given in ((["--password", ""], None), (["--password-stdin"], "\n")):
            with self.subTest(args=args):
                kwargs = {} if given is None else {"input": given}
                done = self.vesk("config", "--email", ALICE[0], *args, **kwargs)
                self.assertEqual(done.returncode, 2)
                self.assertRegex(done.stderr, "must not be empty|no password")
                self.assertEqual(self.snapshot(), before)

    def test_failed_write_leaves_no_token_of_the_new_account(self):
        """What cannot be replaced (a folder, a FIFO) is refused before the
        login; a write that fails after it (a link into a missing folder)
        takes the new token away again."""
        missing = os.path.join(self.home, "missing", "secret.file")
        # (what stands at secret.file, the file named, the words, logins)
        rows = [(os.makedirs, self.secret, "a directory stands there", 0),
                (lambda path: os.makedirs(self.folder) or os.mkfifo(path), self.secret,
                 "a FIFO stands there", 0),
                (lambda path: os.makedirs(self.folder) or os.symlink(missing, path), missing,
                 "No such file or directory", 1)]
        for make, named, words, logins in rows:
            with self.subTest(words=words):
                shutil.rmtree(self.folder, ignore_errors=True)
                make(self.secret)
                before = self.server.login_requests
                done = self.vesk("config", "--email", ALICE[0], "--password", ALICE[1])
                self.assertEqual(done.returncode, 1)
                self.assertIn("vesk config: cannot write %s: %s" % (named, words), done.stderr)
                self.assertEqual(self.server.login_requests - before, logins)
                self.assertEqual(os.listdir(self.folder), ["secret.file"])

    def test_config_killed_at_the_sync_leaves_no_copy(self):
        """A config killed while the new secret file is synced: written
        unnamed, nothing is left; written the named way (the kernel made to
        refuse unnamed files or their naming), the copy left is removed by a
        later config once abandoned, and by logout --forget at once."""
        # (refusals, killed at the sync of: any file, or a named temporary)
        for refusals, marker in (([], ""), (["unnamed-files"], "/.secret."),
                                 (["proc-links"], "/.secret.")):
            with self.subTest(refusals=refusals):
                shutil.rmtree(self.folder, ignore_errors=True)
                self.killed_config(refusals, marker)
                left = self.leftovers()
                if not refusals:
                    if not all(unnamed_files(self.home)):
                        continue  # no unnamed files here: the named rows cover it
                    self.assertEqual(left, [])
                    continue
                self.assertEqual(len(left), 1)
                with open(left[0]) as handle:
                    self.assertIn(BOB[1], handle.read())
                self.configure(ALICE)
                self.assertEqual(self.leftovers(), left)  # young: maybe a live writer's
                when = time.time() - 11 * 60
                os.utime(left[0], (when, when))
                self.configure(ALICE)
                self.assertEqual(self.leftovers(), [])
                self.killed_config(refusals, marker)
                done = self.vesk("logout", "--forget")
                self.assertEqual((done.returncode, done.stderr), (0, ""))
                self.assertIn("removed 1 leftover copy of the credentials (.secret.*.tmp) in %s"
                              % self.folder, done.stdout.splitlines())
                self.assertEqual(os.listdir(self.folder), [])

    def killed_config(self, refusals, marker):
        """`vesk config --no-verify` for BOB, SIGKILLed at the first sync of
        a file whose path holds `marker` (with the kernel's `refusals`)."""
        code = ("import os, signal, stat, sys\n"
                "sys.path.insert(0, sys.argv[1])\n"
                "marker, refusals = sys.argv[2], sys.argv[3:]\n"
                "if refusals:\n"
                "    import kernel_refusals\n"
                "    kernel_refusals.refuse(*refusals)\n"
                "real_fsync = os.fsync\n"
                "def fsync(fd):\n"
                "    path = os.readlink('/proc/self/fd/%%d' %% fd)\n"
                "    if not stat.S_ISDIR(os.fstat(fd).st_mode) and marker in path:\n"
                "        os.kill(os.getpid(), signal.SIGKILL)\n"
                "    real_fsync(fd)\n"
                "os.fsync = fsync\n"
                "from vesk import cli\n"
                "cli.main(['config', '--email', %r, '--password', %r, '--no-verify', '--yes'])\n"
                % BOB)
        done = support.run_python(code, self.home, env={"TALVERO_API_URL": self.server.url},
                                  args=[support.TOOLS, marker] + refusals)
        self.assertEqual(done.returncode, -signal.SIGKILL, done.stderr)

    def leftovers(self):
        return sorted(os.path.join(self.folder, name) for name in os.listdir(self.folder)
                      if name.startswith(".secret."))


class StatusTest(CommandCase):
    def status(self, *args, **kwargs):
        return self.vesk("status", *args, **kwargs)

    def rows(self, done):
        pairs = (line.split(":", 1) for line in done.stdout.splitlines())
        return {label: value.strip() for label, value in pairs}

    def test_not_configured(self):
        for args in ((), ("--offline",)):
            with self.subTest(args=args):
                done = self.status(*args, env={"TALVERO_TRACKING_URL": "https://t.example"})
                self.assertEqual((done.returncode, done.stderr), (1, ""))
                self.assertEqual(self.rows(done), {
                    "account": "not configured (run: vesk config)",
                    "secret file": "%s (missing)" % self.secret,
                    "tokens file": "%s (missing)" % self.tokens,
                    "token": "none cached",
                    "TALVERO_API_URL": self.server.url,
                    "TRACKING_URI": "https://t.example"})
        self.assertEqual(self.server.recorded_requests, [])

    def check_note(self, url=None, wait="10 s to connect, 60 s for the answer"):
        return ("vesk status: checking the cached token at %s/auth/authenticate (up to %s)\n"
                % (url or self.server.url, wait))

    def test_usable_token_and_the_password_never_shown(self):
        self.configure(ALICE)
        self.server.clear_records()
        done = self.status()
        self.assertEqual((done.returncode, done.stderr), (0, self.check_note()))
        rows = self.rows(done)
        self.assertEqual((rows["account"], rows["token"]),
                         (ALICE[0], "cached, accepted by the account server"))
        # What needs no request comes first; the token's row last.
        self.assertEqual(list(rows), ["account", "secret file", "tokens file",
                                      "TALVERO_API_URL", "TRACKING_URI", "token"])
        self.assertNotIn(ALICE[1], done.stdout + done.stderr)
        self.assertEqual([r.path for r in self.server.recorded_requests], ["/auth/authenticate"])
        done = self.status("--offline")
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertEqual(self.rows(done)["token"], "cached, not checked (--offline)")
        self.assertEqual(len(self.server.recorded_requests), 1)

    def test_check_outcomes(self):
        """A refused token (1) apart from no verdict (3): a server or gateway
        error, a busy server, a page that is not the server's, an unreachable
        server, a time-out, a proxy or TLS failure; each in its own words,
        naming the URL and the proxy where one is used."""
        self.configure(ALICE)
        url = self.server.url
        port = url.rsplit(":", 1)[1]
        closed = support.SilentServer()
        closed_url = closed.url
        closed.stop()
        proxy = "http://127.0.0.1:" + closed_url.rsplit(":", 1)[1]
        silent = support.SilentServer()
        self.addCleanup(silent.stop)
        accepted = (0, "cached, accepted by the account server")
        refused = "cached, refused by the account server (%s); the next get_token() logs in again"
        page = ("cached, not checked: the answer from %s was %%s with a page that is not the "
                "account server's JSON (a proxy or gateway in between?)" % url)
        # (queued answer, environment, exit status, the token row)
        cases = [
            (None, {}, accepted),
            ((401, {"message": "token expired"}), {},
             (1, refused % "401 Unauthorized: token expired")),
            ((403, {}), {}, (1, refused % "403 Forbidden: expired or revoked")),
            ((403, ""), {}, (1, refused % "403 Forbidden: expired or revoked")),
            ((503, {"message": "down for maintenance"}), {},
             (3, "cached, not checked: the account server at %s failed (503 Service "
                 "Unavailable: down for maintenance)" % url)),
            ((500, ""), {}, (3, "cached, not checked: the account server at %s failed (500 "
                                "Internal Server Error)" % url)),
            ((429, {"message": "slow down"}), {},
             (3, "cached, not checked: the account server at %s is busy (429 Too Many "
                 "Requests: slow down); try again later" % url)),
            ((403, "<html>Forbidden by the proxy</html>"), {}, (3, page % "403 Forbidden")),
            ((502, "<html>Bad gateway</html>"), {}, (3, page % "502 Bad Gateway")),
            ((404, {"message": "no such page"}), {},
             (3, "cached, not checked: the account server at %s answered 404 Not Found: no "
                 "such page, which is no verdict on the token (is TALVERO_API_URL the account "
                 "server?)" % url)),
            (None, {"TALVERO_API_URL": closed_url},
             (3, "cached, not checked: cannot reach the account server at %s: Connection "
                 "refused" % closed_url)),
            (None, {"TALVERO_API_URL": silent.url, "TALVERO_HTTP_TIMEOUT": "0.5"},
             (3, "cached, not checked: the account server at %s did not answer within 0.5 s "
                 "(TALVERO_HTTP_TIMEOUT sets the wait)" % silent.url)),
            (None, {"HTTP_PROXY": "http://user:pa55word@127.0.0.1:" + proxy.rsplit(":", 1)[1]},
             (3, "cached, not checked: cannot reach the account server at %s through the proxy "
                 "%s: the proxy failed: Connection refused" % (url, proxy))),
            (None, {"HTTP_PROXY": proxy, "NO_PROXY": "127.0.0.1"}, accepted),
            (None, {"TALVERO_API_URL": "https://127.0.0.1:" + port},
             (3, "cached, not checked: cannot reach the account server at https://127.0.0.1:%s: "
                 "TLS failed: ")),
            (None, {"TALVERO_HTTP_TIMEOUT": "soon"},
             (3, "cached, not checked: TALVERO_HTTP_TIMEOUT must be ")),
            # Refused unsent; the proxy on this machine would get it if not.
            (None, {"TALVERO_API_URL": "http://192.0.2.1:8", "HTTP_PROXY": proxy},
             (3, "cached, not checked: refused to send the password or the token to "
                 "http://192.0.2.1:8 in clear text: it is plain http to another machine (use "
                 "https, or set TALVERO_INSECURE_TRANSPORT=1 where the network is trusted)")),
            (None, {"TALVERO_API_URL": "http://192.0.2.1:8", "HTTP_PROXY": proxy,
                    "TALVERO_INSECURE_TRANSPORT": "1"},
             (3, "cached, not checked: cannot reach the account server at http://192.0.2.1:8 "
                 "through the proxy %s: the proxy failed: Connection refused" % proxy)),
            (None, {"TALVERO_API_URL": "http://al1ce:pa55word@127.0.0.1:" + port},
             (3, "cached, not checked: TALVERO_API_URL holds a user name or password before "
                 "its host (http://***@127.0.0.1:%s): the credentials come from the secret "
                 "file only; remove the part up to '@'" % port)),
        ]
        for queued, env, (status, token) in cases:
            with self.subTest(queued=queued, env=env):
                if queued:
                    html = isinstance(queued[1], str) and queued[1]
                    self.server.queue_response("/auth/authenticate", queued[0], queued[1],
                                               content_type="text/html" if html
                                               else "application/json")
                done = self.status(env=env)
                rows = self.rows(done)
                self.assertEqual(done.returncode, status, done.stdout)
                if token.endswith(": ") or token.endswith("must be "):
                    self.assertTrue(rows["token"].startswith(token.replace("%s", port)),
                                    rows["token"])
                    self.assertEqual(len(rows["token"].splitlines()), 1)
                else:
                    self.assertEqual(rows["token"], token)
                note = done.stderr.splitlines()[0]
                shown = env.get("TALVERO_API_URL", url).replace("al1ce:pa55word@", "***@")
                self.assertTrue(note.startswith("vesk status: checking the cached token at %s/"
                                                % shown), note)
                self.assertEqual(rows["TALVERO_API_URL"], shown)
                self.assertNotIn("pa55word", done.stdout + done.stderr)
        self.assertEqual(self.server.owner(self.token_in_child()), ALICE[0])

    @unittest.skipUnless(shutil.which("openssl"), "needs openssl to make a certificate")
    def test_private_authority_goes_in_requests_ca_bundle(self):
        """A server whose certificate comes from an authority of the user's
        own: requests takes it from REQUESTS_CA_BUNDLE, not SSL_CERT_FILE."""
        import ssl
        folder = tempfile.mkdtemp(dir=self.home)
        cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", key, "-out", cert], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120)
        server = AccountServer(dict([ALICE]))
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server._httpd.socket = context.wrap_socket(server._httpd.socket, server_side=True)
        server.start()
        self.addCleanup(server.stop)
        url = "https://" + server.url.split("://", 1)[1]
        account = ["config", "--email", ALICE[0], "--password", ALICE[1]]
        done = self.vesk(*account, env={"TALVERO_API_URL": url, "SSL_CERT_FILE": cert})
        self.assertEqual((done.returncode, done.stdout), (1, ""))
        self.assertTrue(done.stderr.splitlines()[-1].startswith(
            "vesk config: cannot reach the account server at %s: TLS failed: certificate verify "
            "failed" % url), done.stderr)
        self.assertIn("(a private certificate authority goes in REQUESTS_CA_BUNDLE)",
                      done.stderr)
        trusted = {"TALVERO_API_URL": url, "REQUESTS_CA_BUNDLE": cert}
        self.assertEqual(self.vesk(*account, env=trusted).returncode, 0)
        done = self.status(env=trusted)
        self.assertEqual((done.returncode, self.rows(done)["token"]),
                         (0, "cached, accepted by the account server"))
        self.assertEqual(server.owner(self.token_in_child(**trusted)), ALICE[0])

    def test_offline_rows_come_before_the_check(self):
        """Through a pipe too, the rows that need no request are out while
        the check waits on a silent server."""
        self.configure(ALICE)
        with support.SilentServer() as silent:
            url = silent.url
            env = dict(self.env, TALVERO_API_URL=url)
            child = subprocess.Popen(support.vesk_command() + ["status"], cwd=self.home,
                                     env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     universal_newlines=True)
            try:
                rows = [child.stdout.readline() for _ in range(5)]
                note = child.stderr.readline()
                self.assertIsNone(child.poll())  # still waiting for the answer
            finally:
                child.kill()
                child.communicate()
        self.assertEqual([row.split(":", 1)[0] for row in rows],
                         ["account", "secret file", "tokens file", "TALVERO_API_URL",
                          "TRACKING_URI"])
        self.assertEqual(note, self.check_note(url))

    def test_unusable_token_fails(self):
        self.configure(ALICE)
        with open(self.tokens, "w") as handle:
            handle.write("[tokens]\n")
        done = self.status("--offline")
        self.assertEqual(done.returncode, 1)
        self.assertEqual(self.rows(done)["token"], "the tokens file holds no token: no [TOKENS] "
                                                   "section")
        with open(self.tokens, "w") as handle:
            handle.write("access_token = live-token-1234\n")
        done = self.status("--offline")
        self.assertEqual(done.returncode, 1)
        self.assertEqual(self.rows(done)["token"], "the tokens file cannot be read: line 1: text "
                                                   "before the first [section] header")
        self.assertNotIn("live-token", done.stdout + done.stderr)
        os.remove(self.tokens)
        os.mkfifo(self.tokens)
        done = self.status()  # no check is sent: the file gives no token
        self.assertEqual(done.returncode, 1)
        self.assertEqual(self.rows(done)["token"], "the tokens file cannot be read: not a "
                                                   "regular file: the client reads it as empty")
        os.remove(self.tokens)
        self.assertEqual(self.status("--offline").returncode, 1)

    def test_broken_secret_file_is_described_never_quoted(self):
        """Whatever is wrong with the secret file, status names the line and
        the kind of problem, and never shows what the file holds."""
        self.configure(ALICE)
        secret = "S3cr3t-Pa55"
        unusable = "unusable: %s: " % self.secret
        listed = "%s (%s: " % (ALICE[0], self.secret)
        email = "[secret]\nemail = %s\n" % ALICE[0]
        cases = [
            (email + "password " + secret + "\n", unusable + "line 3: not a 'key = value' entry"),
            (email + secret + "\n\n" + secret + "\n",
             unusable + "lines 3, 5: not a 'key = value' entry"),
            ("password = %s\n" % secret,
             unusable + "line 1: text before the first [section] header"),
            (email + "password = %s%%t\n" % secret,
             listed + "line 3: the password holds a '%' that is not part of '%%' or "
                      "'%(name)s' (a % is stored as %%))"),
            (email + "password = %%(%s)s\n" % secret,
             listed + "line 3: the password holds a '%(name)s' reference that cannot be "
                      "resolved (a % is stored as %%))"),
            (email + "password = x\nPassword = %s\n" % secret,
             unusable + "line 4: the key 'password' given twice in its section"),
            (email + "password = x\n%s = 1\n%s = 2\n" % (secret, secret),
             unusable + "line 5: a key given twice in its section"),
            ("[%s]\n[%s]\n" % (secret, secret), unusable + "line 2: a section given twice"),
            (email.encode() + b"password = " + secret.encode() + b"\xff\n",
             unusable + "line 3: bytes that are not valid "),
            (email, listed + "no 'password' in [secret])"),
            ("[Secret]\nemail = %s\npassword = %s\n" % (ALICE[0], secret),
             unusable + "no [secret] section"),
            (email + "password = %s\n# %s\n" % (secret, "." * (1 << 20)),
             unusable + "larger than 1 MiB: the client reads it as empty"),
            ("fifo", unusable + "not a regular file: the client reads it as empty"),
            ("[secret]\nemail = %s\npassword = x\n" % secret,
             unusable + "the 'email' in [secret] is not an e-mail address"),
            (None, unusable + "cannot be opened (Is a directory)"),
        ]
        for content, account in cases:
            with self.subTest(content=content if content is None else content[:60]):
                os.remove(self.secret) if os.path.lexists(self.secret) else None
                if content == "fifo":
                    os.mkfifo(self.secret)  # not opened for writing: a read would block
                elif content is None:
                    os.mkdir(self.secret)
                else:
                    with open(self.secret, "wb") as handle:
                        handle.write(content if isinstance(content, bytes) else content.encode())
                done = self.status("--offline")
                self.assertEqual(done.returncode, 1)
                if account.endswith("valid "):
                    self.assertTrue(self.rows(done)["account"].startswith(account))
                else:
                    self.assertEqual(self.rows(done)["account"], account)
                self.assertNotIn(secret, done.stdout + done.stderr)

    def test_warns_of_a_secret_file_open_to_others(self):
        self.configure(ALICE)
        for mode, warned in ((0o600, False), (0o400, False), (0o640, True), (0o604, True),
                             (0o620, True)):
            with self.subTest(mode=oct(mode)):
                os.chmod(self.secret, mode)
                done = self.status("--offline")
                self.assertEqual(done.returncode, 0)
                if warned:
                    self.assertEqual(done.stderr, "vesk status: warning: permissions %04o of %s "
                                     "are too open: other users may read the password; run: "
                                     "chmod 600 %s\n" % (mode, self.secret, self.secret))
                else:
                    self.assertEqual(done.stderr, "")


class LogoutTest(CommandCase):
    def test_logout_then_forget(self):
        self.configure(ALICE)
        kept = "kept %s (the credentials; vesk logout --forget removes them)" % self.secret
        rounds = [((), ["removed %s (the cached token)" % self.tokens, kept], ["secret.file"]),
                  ((), ["nothing to remove: no cached token", kept], ["secret.file"]),
                  (("--forget",), ["removed %s (the credentials)" % self.secret], []),
                  (("--forget",), ["nothing to remove: no cached token and no stored "
                                   "credentials"], [])]
        for args, lines, left in rounds:
            with self.subTest(args=args, lines=lines):
                done = self.vesk("logout", *args)
                self.assertEqual((done.returncode, done.stderr), (0, ""))
                self.assertEqual(done.stdout.splitlines(), lines)
                self.assertEqual(sorted(self.snapshot()), left)
        self.assertEqual(self.server.recorded_requests[-1].path, LOGIN)  # logout sends nothing

    def test_forget_removes_both(self):
        self.configure(ALICE)
        done = self.vesk("logout", "--forget")
        self.assertEqual(done.stdout.splitlines(),
                         ["removed %s (the cached token)" % self.tokens,
                          "removed %s (the credentials)" % self.secret])
        self.assertEqual(self.vesk("status").returncode, 1)

    def test_failure_to_remove_is_reported(self):
        os.makedirs(self.tokens)
        done = self.vesk("logout")
        self.assertEqual(done.returncode, 1)
        self.assertIn("vesk logout: cannot remove %s" % self.tokens, done.stderr)
        self.assertNotIn("removed", done.stdout)


class LinkTest(CommandCase):
    """Both files as symbolic links into another folder, as the client's
    login treats the tokens file: writes replace the data where the links
    lead and leave the links; removals remove the data there, or refuse and
    say why; nothing is said to be removed while it remains."""

    def setUp(self):
        super(LinkTest, self).setUp()
        self.elsewhere = os.path.join(self.home, "elsewhere")
        os.makedirs(self.elsewhere)
        os.makedirs(self.folder)
        self.data = {}
        for path in (self.secret, self.tokens):
            self.data[path] = os.path.join(self.elsewhere, os.path.basename(path))
            os.symlink(self.data[path], path)

    def elsewhere_text(self):
        found = ""
        for name in os.listdir(self.elsewhere):
            with open(os.path.join(self.elsewhere, name)) as handle:
                found += handle.read()
        return found

    def test_writes_go_through_and_removals_reach_the_data(self):
        secret, tokens = self.data[self.secret], self.data[self.tokens]
        self.assertEqual(self.rows_of(self.vesk("status", "--offline"))["secret file"],
                         "%s (missing: a link to %s, which does not exist)" % (self.secret,
                                                                                secret))
        for account in (ALICE, BOB):
            with self.subTest(account=account):
                done = self.vesk("config", "--email", account[0], "--password", account[1],
                                 "--yes")
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn("credentials written to %s, where %s leads" % (secret, self.secret),
                              done.stdout)
                self.assertTrue(os.path.islink(self.secret) and os.path.islink(self.tokens))
                self.assertEqual(sorted(os.listdir(self.folder)), ["secret.file", "tokens.file"])
                self.assertEqual(stat.S_IMODE(os.stat(secret).st_mode), 0o600)
                self.assertIn(account[1].replace("%", "%%"), self.elsewhere_text())
        self.assertNotIn(ALICE[1].replace("%", "%%"), self.elsewhere_text())
        self.assertEqual(self.server.owner(self.token_in_child()), BOB[0])
        rows = self.rows_of(self.vesk("status"))
        self.assertEqual(rows["tokens file"], "%s (present, a link to %s)" % (self.tokens, tokens))
        self.assertEqual(rows["token"], "cached, accepted by the account server")

        done = self.vesk("logout", "--forget")
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertEqual(done.stdout.splitlines(),
                         ["removed %s (the cached token), where %s leads" % (tokens, self.tokens),
                          "removed %s (the credentials), where %s leads" % (secret,
                                                                             self.secret)])
        self.assertEqual(os.listdir(self.elsewhere), [])
        self.assertTrue(os.path.islink(self.secret) and os.path.islink(self.tokens))
        done = self.vesk("logout", "--forget")
        self.assertEqual(done.stdout, "nothing to remove: no cached token and no stored "
                                      "credentials\n")

    def test_removals_that_would_leave_the_data_are_refused(self):
        self.configure(ALICE)
        secret = self.data[self.secret]
        copy = os.path.join(self.elsewhere, "copy")
        os.link(secret, copy)  # a second name of the credentials
        os.remove(self.tokens)
        os.symlink("tokens.file", self.tokens)  # a link to itself
        done = self.vesk("logout", "--forget")
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stdout, "")
        self.assertEqual(done.stderr.splitlines(), [
            "vesk logout: %s is a symbolic link that leads nowhere (a loop)" % self.tokens,
            "vesk logout: not removed %s: 1 other name of the file (hard links) would keep "
            "the credentials; remove it too" % secret])
        self.assertTrue(os.path.isfile(secret) and os.path.isfile(copy))

    def test_links_in_a_folder_others_can_change_are_not_followed(self):
        """With ~/.talvero open to others (or another user's), the links in
        it are replaced, never followed: the files they lead to stay as
        they were; status says so, config warns, logout removes the links
        themselves."""
        for name, data in self.data.items():
            with open(data, "w") as handle:
                handle.write("keep")
        nobody = 65534
        for mode, owner, trouble in (
                (0o777, None, "%s (mode 0777) can be written by others; run: chmod 700 %s"
                 % (self.folder, self.folder)),
                (0o700, nobody, "%s belongs to another user (uid %d)" % (self.folder, nobody))):
            with self.subTest(mode=oct(mode), owner=owner):
                if owner is not None and os.geteuid() != 0:
                    self.skipTest("giving the folder to another user needs root")
                for path in (self.secret, self.tokens):
                    if not os.path.islink(path):
                        os.remove(path)
                        os.symlink(self.data[path], path)
                os.chmod(self.folder, mode)
                if owner is not None:
                    os.chown(self.folder, owner, -1)
                try:
                    rows = self.rows_of(self.vesk("status", "--offline"))
                    self.assertEqual(rows["tokens file"], "%s (present, a link that writes "
                                     "replace rather than follow: %s)" % (self.tokens, trouble))
                    done = self.configure(ALICE)
                    self.assertIn("credentials written to %s, replacing" % self.secret,
                                  done.stdout)
                    self.assertIn("vesk config: warning: %s: others can replace the files in "
                                  "it, and links in it are not followed\n" % trouble, done.stderr)
                    for path in (self.secret, self.tokens):
                        self.assertFalse(os.path.islink(path))
                        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
                    self.assertEqual(self.elsewhere_text(), "keep" * 2)
                    self.assertEqual(self.server.owner(self.token_in_child()), ALICE[0])
                    for path in (self.secret, self.tokens):
                        os.remove(path)
                        os.symlink(self.data[path], path)
                    done = self.vesk("logout", "--forget")
                    self.assertEqual((done.returncode, done.stderr), (0, ""))
                    self.assertEqual(done.stdout.splitlines(), [
                        "removed %s, a link not followed (%s)" % (path, trouble)
                        for path in (self.tokens, self.secret)])
                    self.assertEqual(self.elsewhere_text(), "keep" * 2)
                finally:
                    os.chown(self.folder, os.geteuid(), -1)
                    os.chmod(self.folder, 0o700)
                for path in (self.secret, self.tokens):
                    os.symlink(self.data[path], path)

    def rows_of(self, done):
        pairs = (line.split(":", 1) for line in done.stdout.splitlines())
        return {label: value.strip() for label, value in pairs}


class TerminalTest(TerminalCase):
    """The command on a pseudo-terminal: prompts, echo, Ctrl-C and Ctrl-D."""

    def test_prompts_on_the_terminal_and_results_on_stdout(self):
        stdout_path = os.path.join(tempfile.mkdtemp(dir=self.home), "out")
        session = self.terminal("config", stdout_path=stdout_path)
        self.answer(session, b"E-mail: ", ALICE[0].encode() + b"\n")
        self.answer(session, b"Password: ", ALICE[1].encode() + b"\n")
        self.assertEqual(session.finish(), 0, session.output)
        self.assertIn(ALICE[0].encode(), session.output)  # the e-mail address is echoed
        self.assertNotIn(b"horse", session.output)  # the password is not
        with open(stdout_path) as handle:
            self.assertEqual(handle.read(), "logged in to %s as %s\ncredentials written to %s\n"
                             % (self.server.url, ALICE[0], self.secret))

    def test_password_stdin_on_a_terminal_prompts_without_echo(self):
        session = self.terminal("config", "--email", ALICE[0], "--password-stdin")
        self.answer(session, b"Password: ", ALICE[1].encode() + b"\n")
        self.assertEqual(session.finish(), 0, session.output)
        self.assertNotIn(b"horse", session.output)
        self.assertIn(b"credentials written to", session.output)

    def test_refused_values_are_asked_for_again(self):
        """A malformed e-mail address or an empty password typed on the
        terminal is asked for again, up to three times; the e-mail address
        is checked before the password is asked for."""
        bad_email = (b"E-mail: ", b"alice.example.org\n")
        email = (b"E-mail: ", ALICE[0].encode() + b"\n")
        empty = (b"Password: ", b"\n")
        # (the answers, one per prompt; the refusals said; exit status)
        no_at = b"that is not an e-mail address: it has no @"
        cases = [([bad_email] * 3, [no_at] * 3, 2),
                 ([bad_email, (b"E-mail: ", b" \n"), email, empty,
                   (b"Password: ", b" padded \n"), (b"Password: ", ALICE[1].encode() + b"\n")],
                  [no_at,
                   b"the e-mail address must not begin or end with blanks",
                   b"the password must not be empty",
                   b"the password must not begin or end with blanks"], 0),
                 ([email] + [empty] * 3, [b"the password must not be empty"] * 3, 2)]
        for answers, refusals, status in cases:
            with self.subTest(answers=answers):
                shutil.rmtree(self.folder, ignore_errors=True)
                session = self.terminal("config")
                for prompt, text in answers:
                    self.answer(session, prompt, text)
                self.assertEqual(session.finish(), status, session.output)
                for prompt in (b"E-mail: ", b"Password: "):
                    self.assertEqual(session.output.count(prompt),
                                     sum(1 for shown, _ in answers if shown == prompt))
                for refusal in set(refusals):
                    self.assertEqual(session.output.count(refusal), refusals.count(refusal),
                                     session.output)
                # The terminal echoes what is typed; the refusals never repeat it.
                self.assertEqual(session.output.count(b"alice.example.org"),
                                 answers.count(bad_email))
                # The last refusal ends the command; the ones before ask again.
                self.assertEqual(session.output.count(b"; try again"),
                                 len(refusals) - (1 if status else 0))
                if status:
                    self.assertIsNone(self.snapshot())
                else:
                    self.assertEqual(sorted(self.snapshot()), ["secret.file", "tokens.file"])

    def test_status_shows_the_rows_then_waits_and_ctrl_c_ends_it(self):
        self.configure(ALICE)
        with support.SilentServer() as silent:
            url = silent.url
            self.env["TALVERO_API_URL"] = url
            session = self.terminal("status")
            note = ("vesk status: checking the cached token at %s/auth/authenticate (up to 10 s "
                    "to connect, 60 s for the answer)\r\n" % url).encode()
            self.assertTrue(session.read_until(note), session.output)
            session.wait_until_reading()
            session.send(b"\x03")
            self.assertEqual(session.finish(), 130, session.output)
        lines = session.output.splitlines()
        self.assertEqual([line.split(b":")[0] for line in lines[:5]],
                         [b"account", b"secret file", b"tokens file", b"TALVERO_API_URL",
                          b"TRACKING_URI"])
        self.assertEqual(lines[-1], b"vesk status: interrupted")

    def test_switch_asks_first(self):
        self.configure(ALICE)
        before = self.snapshot()
        question = ("%s holds the account %s. Replace %s with %s? [y/N] "
                    % (self.secret, ALICE[0], ALICE[0], BOB[0])).encode()
        for answer, status in ((b"\n", 1), (b"no\n", 1), (b"y\n", 0)):
            with self.subTest(answer=answer):
                session = self.terminal("config", "--email", BOB[0])
                self.answer(session, question, answer)
                if status == 0:
                    self.answer(session, b"Password: ", BOB[1].encode() + b"\n")
                self.assertEqual(session.finish(), status, session.output)
                if status:
                    self.assertIn(b"kept %s; nothing written" % ALICE[0].encode(),
                                  session.output)
                    self.assertEqual(self.snapshot(), before)
        self.assertEqual(self.server.owner(self.token_in_child()), BOB[0])
        session = self.terminal("config", "--email", ALICE[0], "--yes")
        self.answer(session, b"Password: ", ALICE[1].encode() + b"\n")
        self.assertEqual(session.finish(), 0, session.output)
        self.assertNotIn(b"Replace", session.output)

    def test_ctrl_c_and_ctrl_d_write_nothing(self):
        # (prompts answered first, the prompt interrupted)
        steps = [([], b"E-mail: "),
                 ([(b"E-mail: ", BOB[0].encode() + b"\n")], b"[y/N] "),
                 ([(b"E-mail: ", BOB[0].encode() + b"\n"), (b"[y/N] ", b"y\n")],
                  b"Password: ")]
        for with_account in (False, True):
            if with_account:
                self.configure(ALICE)
            before = self.snapshot()
            for answers, prompt in steps:
                if prompt == b"[y/N] " and not with_account:
                    continue
                for key, status in ((b"\x03", 130), (b"\x04", 1)):
                    with self.subTest(configured=with_account, prompt=prompt, key=key):
                        session = self.terminal("config")
                        for shown, text in answers:
                            if shown == b"[y/N] " and not with_account:
                                continue
                            self.answer(session, shown, text)
                        self.assertTrue(session.read_until(prompt), session.output)
                        session.wait_until_reading()
                        session.send(key)
                        self.assertEqual(session.finish(), status, session.output)
                        self.assertIn(b"nothing written", session.output)
                        self.assertEqual(self.snapshot(), before)
        self.assertEqual(self.server.login_requests, 1)  # the configure() above


if __name__ == "__main__":
    unittest.main()
