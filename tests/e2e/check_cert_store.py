#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""e2e_support.private_cert_store over a certificate folder that holds, for the local CA's subject
hash, a certificate at index 0 and a dangling link at index 1 (as `mkcert -uninstall` leaves
one): the copy drops the dangling link, keeps the rest, takes the CA at the first free index,
and OpenSSL finds the CA through it."""

import os
import subprocess
import sys
import tempfile
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent))

from e2e_support import fail, private_cert_store  # noqa: E402

SUBJECT = "/CN=check_cert_store CA"


def make_ca(work, name):
    pem = work / f"{name}.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", str(work / f"{name}-key.pem"), "-out", str(pem), "-days", "1", "-subj", SUBJECT],
                   check=True, capture_output=True)
    return pem


def main():
    with tempfile.TemporaryDirectory() as work:
        work = Path(work)
        ca = make_ca(work, "ca")
        # Another CA of the same subject, so of the same subject hash.
        other = make_ca(work, "other")
        subject_hash = subprocess.run(["openssl", "x509", "-noout", "-subject_hash", "-in", str(ca)],
                                      check=True, capture_output=True, text=True).stdout.strip()
        source = work / "certs"
        source.mkdir()
        (source / "other.pem").write_bytes(other.read_bytes())
        (source / f"{subject_hash}.0").symlink_to("other.pem")
        (source / f"{subject_hash}.1").symlink_to("mkcert_development_CA_1.pem")  # its target is gone

        copy = work / "copy"
        try:
            private_cert_store(ca, copy, source=source)
        except FileExistsError as err:
            fail(f"a dangling hash link made private_cert_store fail: {err}")
        names = sorted(p.name for p in copy.iterdir())
        if os.readlink(copy / f"{subject_hash}.0") != "other.pem":
            fail(f"the copy does not keep the folder's own hash link: {names}")
        if os.readlink(copy / f"{subject_hash}.1") != "tarvoid-test-ca.pem":
            fail(f"the CA is not at {subject_hash}.1: {names}")
        verify = subprocess.run(["openssl", "verify", "-CApath", str(copy), str(ca)], capture_output=True, text=True)
        if verify.returncode != 0:
            fail(f"OpenSSL does not find the CA in the copy: {verify.stdout}{verify.stderr}")
    print("PASS")


if __name__ == "__main__":
    main()
