#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The command-line options of scripts/: --help prints the options and exits 0, an unknown option
says so and exits 2, and neither installs, builds or starts anything.

Every program the scripts would run to install, build or start something (apt-get, sudo,
dpkg-query, npm, node, cmake, ctest, mkcert, curl, unshare) is replaced by one that writes its
name into a file and fails; that file must stay empty.
"""

import os
import subprocess
import sys
import tempfile
from pathlib import Path

SOURCE = Path(__file__).resolve().parent.parent.parent
TOOLS = ("apt-get", "sudo", "dpkg-query", "npm", "node", "cmake", "ctest", "mkcert", "curl", "unshare")

# script, its --help must name these, unknown arguments and what it says of each
CASES = (
    ("demo", ("--software-passkey", "--reset", "-h, --help"), ("--bogus", "-x", "extra"), "unknown option"),
    ("test", ("CTEST OPTION", "-R REGEX"), ("--bogus", "foo", "-R"), "test: "),
    ("setup", ("software-passkey", "--list PURPOSE"), ("--bogus", "nonsense"), "unknown purpose"),
    ("package", ("-DSETTING=VALUE",), ("--bogus",), "not a -DSETTING=VALUE"),
    ("local-ca", ("--install", "--uninstall"), ("--bogus",), "unknown argument"),
    ("check-pristine", ("--as WHO", "--dir DIR", "--fresh"), ("--bogus", "extra"), "unknown option"),
)


def main():
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        stubs = Path(folder) / "bin"
        stubs.mkdir()
        calls = Path(folder) / "calls"
        calls.touch()
        for tool in TOOLS:
            stub = stubs / tool
            stub.write_text(f'#!/bin/sh\necho "{tool} $*" >>"{calls}"\nexit 1\n')
            stub.chmod(0o755)
        env = dict(os.environ, PATH=f"{stubs}:{os.environ['PATH']}", HOME=folder)

        def run(script, *args):
            result = subprocess.run([str(SOURCE / "scripts" / script), *args], capture_output=True, text=True,
                                    env=env, timeout=30)
            ran = calls.read_text()
            calls.write_text("")
            return result, ran

        for script, names, unknown, says in CASES:
            result, ran = run(script, "--help")
            text = result.stdout + result.stderr
            if result.returncode != 0 or ran or any(name not in text for name in names):
                failures.append(f"{script} --help: exit {result.returncode}, ran {ran!r}, printed:\n{text}")
            for arg in unknown:
                result, ran = run(script, arg)
                if result.returncode != 2 or ran or says not in result.stderr:
                    failures.append(f"{script} {arg}: exit {result.returncode}, ran {ran!r}, said:\n{result.stderr}")
    for failure in failures:
        print(f"FAIL: {failure}", file=sys.stderr)
    if not failures:
        print(f"PASS: {len(CASES)} scripts")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
