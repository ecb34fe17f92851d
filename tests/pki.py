"""A certificate authority and certificates it signed, made by openssl in a folder, for the suites
that speak TLS on loopback."""
import os
import subprocess


def make_pki(folder, ca_subject, signed, strangers=()):
    """Writes ca.pem and ca.key, NAME.pem and NAME.key for each name in `signed` (signed by the CA),
    and for each name in `strangers` a self-signed pair the CA never saw. Returns {file name: path}."""
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, cwd=folder, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
            "-days", "2", "-subj", "/CN=" + ca_subject)
    for name in signed:
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out", name + ".csr",
                "-subj", "/CN=" + name)
        openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                "-out", name + ".pem", "-days", "2")
    for name in strangers:
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out", name + ".pem",
                "-days", "2", "-subj", "/CN=" + name)
    files = ["ca.pem"] + [name + ext for name in (*signed, *strangers) for ext in (".pem", ".key")]
    return {name: os.path.join(folder, name) for name in files}
