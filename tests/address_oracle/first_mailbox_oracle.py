#!/usr/bin/env python3
"""The address that the lists judge, checked against Python's own parser.

Generates varied From fields with a fixed seed, reads each with
email.headerregistry (email.policy.default) and, wherever it reads the field
without complaint (or notes only obsolete syntax), runs the filter on a mail
with that field and a white list that holds only the parser's addr-spec of
the first mailbox: the mail must be accepted.
Usage: first_mailbox_oracle.py HALVO_FILTER_TEST_BIN [COUNT]
"""

import os
import random
import subprocess
import sys
import tempfile
from email.errors import ObsoleteHeaderDefect
from email.policy import default as policy

SEED = 5322
ATEXT = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!#$%&'*+-/=?^_`{|}~"
# What a quoted local part may hold: specials, blanks, pairs, dots in any place.
QTEXT = "abcxyz09 .@<>,;:()[]"


def is_dot_atom(text):
    atoms = text.split(".")
    return all(atom and all(c in ATEXT or ord(c) > 0x7F for c in atom) for atom in atoms)


def addr_spec(address):
    """The addr-spec with its local part quoted only where it needs quotes.

    Python's own addr_spec leaves a local part unquoted whenever it holds no
    special but the dot, so "a..b"@x, ".a"@x and ""@x lose quotes that they
    need; the quoting is done here from the parsed local part instead.
    """
    local = address.username
    if not is_dot_atom(local):
        local = '"' + local.replace("\\", "\\\\").replace('"', '\\"') + '"'
    return local + "@" + address.domain


def bre_literal(text):
    return "".join("\\" + c if c in ".[\\*^$" else c for c in text)


class Fields:
    """From field values, each with CFWS and folds in varied places."""

    def __init__(self, rng):
        self.rng = rng

    def pick(self, *choices):
        return self.rng.choice(choices)

    def cfws(self):
        return self.pick("", "", "", " ", "\n ", " (c) ", "(a (nested) \\) b)", "\t", " (x@y.z <a@b>) ")

    def atom(self, low=1, high=8):
        return "".join(self.rng.choice(ATEXT) for _ in range(self.rng.randint(low, high)))

    def quoted(self, content):
        out = '"'
        for c in content:
            if c in '"\\' or self.rng.random() < 0.15:
                out += "\\"
            out += c
        return out + '"'

    def local(self):
        kind = self.rng.randrange(8)
        if kind in (0, 6):
            return self.atom()
        if kind in (1, 7):
            return ".".join(self.atom() for _ in range(self.rng.randint(2, 3)))
        if kind == 2:
            # Quotes around a dot-atom, which needs none.
            return self.quoted(".".join(self.atom(1, 5) for _ in range(self.rng.randint(1, 2))))
        if kind == 3:
            return self.quoted("".join(self.rng.choice(QTEXT + '"\\') for _ in range(self.rng.randint(0, 8))))
        if kind == 4:
            return self.quoted(self.pick("bouncer", "a..b", ".a", "a.", "", "foo bar", "x\"y", "a\\b"))
        # Obsolete form: words joined by dots with CFWS around them.
        words = [self.pick(self.atom(), self.quoted(self.atom(1, 4) + " " + self.atom(1, 4)))
                 for _ in range(self.rng.randint(2, 3))]
        return (self.pick(" ", " (c) ") + "." + self.pick(" ", "")).join(words)

    def domain(self):
        kind = self.rng.randrange(6)
        label = lambda: self.rng.choice("abcdefghijklmnopqrstuvwxyzABC") + self.atom(0, 6).replace(
            "'", "").strip("-") + self.rng.choice("xyz9")
        if kind == 0:
            return ".".join(label() for _ in range(self.rng.randint(2, 3)))
        if kind == 1:
            return self.pick("[192.0.2.1]", "[ 192.0.2.7 ]", "[IPv6:2001:db8::1]", "[\n 198.51.100.2]")
        if kind == 2:
            return (self.pick(" . ", " (c). ", ".")).join(label() for _ in range(2))
        return label() + "." + label()

    def spec(self):
        return self.cfws() + self.local() + self.cfws() + "@" + self.cfws() + self.domain() + self.cfws()

    def name(self):
        return self.pick(
            "Bob", "Bob Smith", '"Smith, Bob"', '"boss@good.example <x@y.z>"', "=?utf-8?q?J=C3=BCrgen?=",
            "(c) Alice", '"a \\" b"', "Mr. Dot")

    def mailbox(self):
        kind = self.rng.randrange(7)
        if kind in (0, 5):
            return self.spec()
        if kind in (1, 6):
            return self.cfws() + "<" + self.spec() + ">" + self.cfws()
        if kind == 2:
            route = self.pick("@relay.example:", "@a.example,@b.example:")
            return self.name() + " <" + route + self.spec() + ">"
        return self.name() + " " + self.cfws() + "<" + self.spec() + ">" + self.cfws()

    def field(self):
        kind = self.rng.randrange(8)
        if kind == 0:
            return "Team" + self.cfws() + ": " + self.mailbox() + ", " + self.mailbox() + ";"
        if kind == 1:
            return self.mailbox() + "," + self.mailbox()
        return self.mailbox()


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    program = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 400
    rng = random.Random(SEED)
    fields = Fields(rng)

    with tempfile.TemporaryDirectory(prefix="halvo-oracle-") as home:
        lists = os.path.join(home, ".halvo", "lists")
        os.makedirs(lists)
        for name in ("bouncelist", "blacklist", "whitelist"):
            open(os.path.join(lists, name), "w").close()
        open(os.path.join(home, ".halvo", "incoming.log"), "w").close()
        env = dict(os.environ, HOME=home, USER="oracle", HALVO_TEST_LOCK_PREFIX=os.path.join(home, "lock"))

        def accepted(field, address):
            with open(os.path.join(lists, "whitelist"), "w", encoding="utf-8") as out:
                out.write(bre_literal(address) + "\n")
            mail = ("From: " + field + "\n\nbody\n").encode("utf-8")
            run = subprocess.run([program, "-n", "-d"], input=mail, env=env, capture_output=True, timeout=60)
            record = run.stdout.decode("utf-8", "replace")
            if run.returncode != 0 or run.stderr:
                raise SystemExit("field %r: status %d, %r" % (field, run.returncode, run.stderr))
            return "\nStatus: accept\n" in record

        # The check can fail: a white list that holds another address defers.
        if accepted("Bob <bob@good.example>", "bob@good.example.x"):
            print("FAIL: a white list without the address accepted it")
            return 1

        clean = obsolete = complained = 0
        failures = []
        for _ in range(count):
            field = fields.field()
            header = policy.header_factory("From", field.replace("\n", ""))
            if not header.addresses or any(not isinstance(d, ObsoleteHeaderDefect) for d in header.defects):
                complained += 1
                continue
            # Obsolete syntax (a source route, CFWS around the dots) is still
            # RFC 5322 that a reader must take; the parser notes it and reads it.
            if header.defects:
                obsolete += 1
            else:
                clean += 1
            expected = addr_spec(header.addresses[0])
            if not accepted(field, expected):
                failures.append((field, expected))

    for field, expected in failures:
        print("FAIL: %r: the lists do not judge %r" % (field, expected))
    print("%d fields: %d read by Python's parser without complaint, %d read as obsolete syntax, "
          "%d with another complaint left out" % (count, clean, obsolete, complained))
    # A generator that makes only fields the parser complains about checks nothing.
    if clean < count // 2:
        print("FAIL: too few fields read without complaint")
        return 1
    print("%d passed, %d failed" % (clean + obsolete - len(failures), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
