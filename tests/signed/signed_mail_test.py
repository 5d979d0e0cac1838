#!/usr/bin/env python3
"""Signed and encrypted mail through the filter, with real signatures.

signed_mail_test.py BINARY PRELOAD

The keys are made here: an S/MIME certificate with openssl, an OpenPGP key
with gpg in a temporary home.  Each message is signed (or encrypted) in its
canonical CR LF form, handed to the filter with bare LF line ends as a mail
server would, and what comes out is put back into CR LF before the
signature is checked by the tool that made it.  Python's email parser reads
the structure; the signed entity is cut out of the raw bytes by its
delimiter lines, so that the check sees exactly what a reader would.
"""

import email
import email.policy
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

BINARY = PRELOAD = None
FOOTER = "\n-- \nSent from A Example: the footer.\n"
HTML_FOOTER = "<p>Sent from A Example: the HTML footer.</p>"
MIME_FOOTER = "\nA Example: the MIME footer.\n"
NOTICE = b"notice: signed or encrypted part passed unchanged, without a footer"
OPAQUE_NOTICE = b"notice: opaque S/MIME or encrypted part passed unchanged: wrapped, only the footer would show"
CLEAR_SIGNED = ("smime", "pgp")  # multipart/signed: readable without the signature


def crlf(data):
    return data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


def lf(data):
    return data.replace(b"\r\n", b"\n")


def run(command, data=b"", env=None, check=True):
    done = subprocess.run(command, input=data, capture_output=True, env=env)
    if check and done.returncode != 0:
        raise AssertionError(f"{command[0]} failed ({done.returncode}): {done.stderr.decode()}")
    return done


def parse(data):
    return email.message_from_bytes(data, policy=email.policy.compat32)


def body_parts(entity):
    """The raw sections of a multipart entity (LF line ends), each without
    the line end that belongs to the delimiter line after it."""
    boundary = parse(entity).get_boundary().encode()
    body = entity[entity.index(b"\n\n") + 2:]
    parts, current = [], None
    for line in body.split(b"\n"):
        if line.rstrip(b" \t") in (b"--" + boundary, b"--" + boundary + b"--"):
            if current is not None:
                parts.append(b"\n".join(current))
            if line.rstrip(b" \t").endswith(b"--" + boundary + b"--"):
                return parts
            current = []
        elif current is not None:
            current.append(line)
    raise AssertionError("no final delimiter line")


class Keys:
    """The test's own signer: a certificate and an OpenPGP key."""

    def __init__(self, home):
        self.home = home
        self.cert = os.path.join(home, "cert.pem")
        self.key = os.path.join(home, "key.pem")
        run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
             "-keyout", self.key, "-out", self.cert, "-subj", "/CN=Alice/emailAddress=alice@a.example",
             "-addext", "subjectAltName=email:alice@a.example"])
        self.gnupg = os.path.join(home, "gnupg")
        os.mkdir(self.gnupg, 0o700)
        self.gpg_env = dict(os.environ, GNUPGHOME=self.gnupg)
        run(self.gpg("--passphrase", "", "--quick-gen-key", "Alice <alice@a.example>",
                     "default", "default", "1d"), env=self.gpg_env)

    def gpg(self, *args):
        return ["gpg", "--batch", "--quiet", "--no-tty", "--pinentry-mode", "loopback",
                "--trust-model", "always", *args]

    # --- messages, in LF form ---------------------------------------------
    HEADERS = b"From: alice@a.example\nTo: bob@b.example\nSubject: Signed\nMIME-Version: 1.0\n"
    TEXT = (b"Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 7bit\n\n"
            b"Hello, signed world.\n")

    def smime_signed(self):
        out = run(["openssl", "smime", "-sign", "-signer", self.cert, "-inkey", self.key,
                   "-from", "alice@a.example", "-to", "bob@b.example", "-subject", "Signed"],
                  lf(self.TEXT)).stdout
        return lf(out)

    def smime_opaque(self, how):
        command = ["openssl", "smime", "-from", "alice@a.example", "-to", "bob@b.example",
                   "-subject", "Opaque"]
        if how == "sign":
            command += ["-sign", "-nodetach", "-signer", self.cert, "-inkey", self.key]
        else:
            command += ["-encrypt", "-aes256", self.cert]  # the recipient's certificate last
        out = run(command, crlf(self.TEXT)).stdout
        return lf(out)

    def pgp_signed(self):
        signed = crlf(self.TEXT)
        signature = run(self.gpg("--detach-sign", "--armor", "--digest-algo", "SHA256"), signed,
                        env=self.gpg_env).stdout
        return lf(self.HEADERS
                  + b'Content-Type: multipart/signed; micalg=pgp-sha256;\n'
                    b' protocol="application/pgp-signature"; boundary="pgp-signed"\n\n'
                  + b"This is an OpenPGP/MIME signed message.\n--pgp-signed\n" + lf(signed)
                  + b"\n--pgp-signed\nContent-Type: application/pgp-signature; name=signature.asc\n\n"
                  + signature + b"\n--pgp-signed--\n")

    def pgp_encrypted(self):
        encrypted = run(self.gpg("--encrypt", "--armor", "-r", "alice@a.example"),
                        crlf(self.TEXT), env=self.gpg_env).stdout
        return lf(self.HEADERS
                  + b'Content-Type: multipart/encrypted; protocol="application/pgp-encrypted";\n'
                    b' boundary="pgp-encrypted"\n\n--pgp-encrypted\n'
                    b"Content-Type: application/pgp-encrypted\n\nVersion: 1\n\n--pgp-encrypted\n"
                    b"Content-Type: application/octet-stream; name=encrypted.asc\n\n"
                  + encrypted + b"\n--pgp-encrypted--\n")

    # --- checks, on LF entities -------------------------------------------
    def smime_verifies(self, entity):
        done = run(["openssl", "smime", "-verify", "-CAfile", self.cert], crlf(entity), check=False)
        return done.returncode == 0 and b"Hello, signed world." in done.stdout

    def smime_decrypts(self, entity):
        done = run(["openssl", "smime", "-decrypt", "-recip", self.cert, "-inkey", self.key],
                   crlf(entity), check=False)
        return done.returncode == 0 and b"Hello, signed world." in done.stdout

    def pgp_verifies(self, entity):
        signed, signature = body_parts(entity)[:2]
        data = os.path.join(self.home, "signed-part")
        with open(data, "wb") as f:
            f.write(crlf(signed))
        sig = os.path.join(self.home, "signature.asc")
        with open(sig, "wb") as f:
            f.write(signature.split(b"\n\n", 1)[1])
        done = run(self.gpg("--verify", sig, data), env=self.gpg_env, check=False)
        return done.returncode == 0

    def pgp_decrypts(self, entity):
        armored = body_parts(entity)[1].split(b"\n\n", 1)[1]
        done = run(self.gpg("--decrypt"), armored, env=self.gpg_env, check=False)
        return done.returncode == 0 and b"Hello, signed world." in done.stdout


class SignedMail(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="signed-mail.")
        cls.addClassCleanup(shutil.rmtree, cls.home, ignore_errors=True)
        # The agent gpg starts goes with the home, even when the set-up fails.
        cls.addClassCleanup(subprocess.run, ["gpgconf", "--kill", "gpg-agent"],
                            env=dict(os.environ, GNUPGHOME=os.path.join(cls.home, "gnupg")),
                            capture_output=True)
        cls.keys = Keys(cls.home)
        for name, text in (("footer.txt", FOOTER), ("footer.html", HTML_FOOTER),
                           ("mime.txt", MIME_FOOTER)):
            with open(os.path.join(cls.home, name), "w") as f:
                f.write(text + "\n")
        k = cls.keys
        cls.messages = {
            "smime": (k.smime_signed(), k.smime_verifies),
            "pgp": (k.pgp_signed(), k.pgp_verifies),
            "smime-opaque": (k.smime_opaque("sign"), k.smime_verifies),
            "smime-enveloped": (k.smime_opaque("encrypt"), k.smime_decrypts),
            "pgp-encrypted": (k.pgp_encrypted(), k.pgp_decrypts),
        }

    def filter(self, data, *args, status=0):
        files = {"-p": "footer.txt", "-h": "footer.html", "-P": "mime.txt", "-H": "footer.html"}
        command = [BINARY]
        for a in args:
            command.append(a)
            if a in files:
                command.append(os.path.join(self.home, files[a]))
        env = dict(os.environ, LD_PRELOAD=PRELOAD,
                   ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
        done = run(command, data, env=env, check=False)
        self.assertEqual(done.returncode, status, done.stderr.decode())
        return done.stdout, done.stderr

    def test_the_fixtures_verify_before_filtering(self):
        for name, (message, verifies) in self.messages.items():
            with self.subTest(name):
                self.assertTrue(verifies(message))

    def test_wrap_keeps_the_entity_and_adds_the_footer_part(self):
        # footer options -> the footer part's type and the text it holds
        footers = [
            (("-p",), "text/plain", "the footer."),
            (("-p", "-h", "-P"), "text/plain", "the MIME footer."),
            (("-p", "-h", "-H"), "text/html", "the HTML footer."),
            (("-h",), "text/html", "the HTML footer."),
        ]
        for name, (message, verifies) in self.messages.items():
            if name not in CLEAR_SIGNED:
                continue
            for args, footer_type, footer_text in footers:
                with self.subTest(name, footers=args):
                    out, log = self.filter(message, "--signed=wrap", *args)
                    self.assertEqual(log, b"")
                    top = parse(out)
                    self.assertEqual(top.get_content_type(), "multipart/mixed")
                    self.assertEqual(top["Subject"], parse(message)["Subject"])
                    inner, footer = top.get_payload()
                    self.assertEqual(inner.get_content_type(),
                                     parse(message).get_content_type())
                    self.assertEqual(footer.get_content_type(), footer_type)
                    self.assertIn(footer_text, footer.get_payload(decode=True).decode())
                    entity = body_parts(out)[0]
                    self.assertTrue(verifies(entity), "the signature no longer holds")
                    # the entity's body byte for byte
                    self.assertIn(message[message.index(b"\n\n"):], entity + b"\n")

    def test_wrap_passes_opaque_and_encrypted_mail_unchanged_and_says_why(self):
        # In a wrapper a reader would see the footer and "smime.p7m" alone.
        for name, (message, verifies) in self.messages.items():
            if name in CLEAR_SIGNED:
                continue
            for args in (("-p",), ("-p", "-h", "-P")):
                with self.subTest(name, footers=args):
                    out, log = self.filter(message, "--signed=wrap", *args)
                    self.assertEqual(out, message)
                    self.assertTrue(verifies(out))
                    self.assertEqual(log.strip(), OPAQUE_NOTICE)

    def test_skip_passes_the_message_unchanged_and_says_so(self):
        for name, (message, _) in self.messages.items():
            with self.subTest(name):
                out, log = self.filter(message, "--signed=skip", "-p", "-h", "-P")
                self.assertEqual(out, message)
                self.assertEqual(log.strip(), NOTICE)

    def test_strip_drops_the_signature_as_before(self):
        for name in ("smime", "pgp"):
            with self.subTest(name):
                message, verifies = self.messages[name]
                for args in ((), ("--signed=strip",)):
                    out, _ = self.filter(message, *args, "-p")
                    top = parse(out)
                    self.assertEqual(top.get_content_type(), "multipart/mixed")
                    self.assertEqual([p.get_content_type() for p in top.get_payload()],
                                     ["text/plain"])
                    self.assertIn("the footer.", top.get_payload()[0].get_payload())
        # opaque and encrypted mail has no text for a footer: left whole
        for name in ("smime-opaque", "smime-enveloped"):
            with self.subTest(name):
                message, verifies = self.messages[name]
                out, _ = self.filter(message, "-p")
                self.assertEqual(out, message)

    def test_wrap_without_any_footer_leaves_the_message_alone(self):
        message = self.messages["smime"][0]
        out, log = self.filter(message, "--signed=wrap", "-s")
        self.assertEqual((out, log), (message, b""))

    def nested(self):
        """A reply with a text part, then the two signed messages forwarded
        inside it, each as a section of its own."""
        smime, pgp = self.messages["smime"][0], self.messages["pgp"][0]

        def section(message):
            # The message's own MIME headers head the section.
            head, body = message.split(b"\n\n", 1)
            mime = re.findall(rb"^Content-[^\n]*(?:\n[ \t][^\n]*)*", head, re.M | re.I)
            return b"\n".join(mime) + b"\n\n" + body

        return (b"From: carol@a.example\nTo: dave@c.example\nSubject: Fwd: signed\n"
                b"MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=outer\n\n"
                b"--outer\nContent-Type: text/plain\n\nSee the two below.\n"
                b"--outer\n" + section(smime).rstrip(b"\n") + b"\n"
                b"--outer\n" + section(pgp).rstrip(b"\n") + b"\n--outer--\n")

    def test_a_signed_section_inside_a_multipart_follows_the_same_rule(self):
        message = self.nested()
        keys = self.keys

        out, log = self.filter(message, "--signed=wrap", "-p")
        self.assertEqual(log, b"")
        parts = parse(out).get_payload()
        self.assertEqual([p.get_content_type() for p in parts],
                         ["text/plain", "multipart/signed", "multipart/signed", "text/plain"])
        self.assertIn("the footer.", parts[0].get_payload())
        self.assertIn("the footer.", parts[3].get_payload(decode=True).decode())
        raw = body_parts(out)
        self.assertTrue(keys.smime_verifies(raw[1]))
        self.assertTrue(keys.pgp_verifies(raw[2]))

        out, log = self.filter(message, "--signed=skip", "-p")
        self.assertEqual(log.splitlines(), [NOTICE, NOTICE])
        raw = body_parts(out)
        self.assertEqual(raw[1:], body_parts(message)[1:])
        self.assertIn(b"the footer.", raw[0])
        self.assertTrue(keys.smime_verifies(raw[1]) and keys.pgp_verifies(raw[2]))

        out, _ = self.filter(message, "-p")
        types = [p.get_content_type() for p in parse(out).walk()]
        self.assertNotIn("application/x-pkcs7-signature", types)
        self.assertNotIn("application/pgp-signature", types)

    def test_check_says_what_it_would_do_with_each_signed_part(self):
        message = self.nested()
        cases = {
            "wrap": ["part 3 (multipart/signed): left as it is, the footer part after it in the "
                     "enclosing multipart (--signed=wrap)",
                     "part 4 (multipart/signed): left as it is, the footer part after it in the "
                     "enclosing multipart (--signed=wrap)"],
            "skip": [f"part {n} (multipart/signed): passed through unchanged: signed or encrypted "
                     "(--signed=skip)" for n in (3, 4)],
            # strip walks into each: its text part and its signature are numbered too
            "strip": [f"part {n} (multipart/signed): becomes multipart/mixed, its signature dropped"
                      for n in (3, 6)],
        }
        for choice, expected in cases.items():
            with self.subTest(choice):
                out, log = self.filter(message, "--check", "--signed=" + choice, "-p")
                self.assertEqual(out, b"")
                lines = [line[len("trailmarker: check: "):] for line in log.decode().splitlines()
                         if line.startswith("trailmarker: check: part")]
                signed = [line for line in lines if "(multipart/signed)" in line]
                self.assertEqual(signed, expected)
        out, log = self.filter(self.messages["smime"][0], "--check", "--signed=wrap", "-p")
        self.assertIn(b"part 1 (multipart/signed): left as it is, in a new multipart/mixed with "
                      b"the footer part after it (--signed=wrap)", log)

    def test_the_choice_as_a_separate_word_and_an_unknown_one(self):
        message = self.messages["smime"][0]
        self.assertEqual(self.filter(message, "--signed", "skip", "-p")[0], message)
        # A missing or unknown choice never falls back to stripping the signature.
        for args in (("--signed=keep", "-p"), ("--signed", "-p"), ("-p", "--signed"),
                     ("--signed=", "-p")):
            with self.subTest(args=args):
                out, log = self.filter(message, *args, status=64)
                self.assertEqual(out, b"")
                first = log.splitlines()[0]
                self.assertTrue(first.startswith(b"err: unknown --signed choice (strip, wrap or skip) --signed")
                                or first == b"err: value missing after --signed", log)

if __name__ == "__main__":
    BINARY, PRELOAD = sys.argv[1], sys.argv[2]
    for tool in ("openssl", "gpg"):
        if shutil.which(tool) is None:
            print(f"skipped: {tool} is not installed")
            sys.exit(77)
    unittest.main(argv=sys.argv[:1], verbosity=2)
