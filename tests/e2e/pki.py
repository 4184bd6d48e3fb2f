"""Certificates for the TLS tests, made with the openssl command line in a folder of the test."""
import os
import subprocess


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=60)


def _key(name, cwd, kind="ec"):
    if kind == "rsa":
        openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", f"{name}.key", cwd=cwd)
    else:
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", f"{name}.key", cwd=cwd)


def _ext(cwd, name, text):
    with open(os.path.join(cwd, f"{name}.ext"), "w") as f:
        f.write(text)


def make_leaf(cwd, name, ext, kind="ec"):
    """Writes NAME.key, NAME.pem (CN=NAME, the extensions given, signed by ca.pem in cwd) and
    NAME-chain.pem (the leaf, then the CA)."""
    _key(name, cwd, kind)
    _ext(cwd, name, ext)
    openssl("req", "-new", "-key", f"{name}.key", "-subj", f"/CN={name}", "-out", f"{name}.csr", cwd=cwd)
    openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-days", "3650", "-extfile", f"{name}.ext", "-out", f"{name}.pem", cwd=cwd)
    with open(os.path.join(cwd, f"{name}-chain.pem"), "w") as out:
        out.write(open(os.path.join(cwd, f"{name}.pem")).read() + open(os.path.join(cwd, "ca.pem")).read())


def make_pki(cwd):
    """Writes, into cwd: ca.pem/ca.key; server.pem (localhost, 127.0.0.1, ::1; signed by the CA);
    server-chain.pem (server + ca); client.pem and client-chain.pem (clientAuth, signed by the CA);
    other.pem (a self-signed client certificate); self.pem (a self-signed localhost server);
    rsa.pem (an RSA server certificate for rsa.test, signed by the CA). Returns the folder."""
    _key("ca", cwd)
    openssl("req", "-x509", "-new", "-key", "ca.key", "-subj", "/CN=Test CA", "-days", "3650", "-out", "ca.pem",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            cwd=cwd)
    leaves = {
        "server": ("ec", "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\nextendedKeyUsage=serverAuth\n"),
        "client": ("ec", "extendedKeyUsage=clientAuth\n"),
        "rsa": ("rsa", "subjectAltName=DNS:rsa.test\nextendedKeyUsage=serverAuth\n"),
    }
    for name, (kind, ext) in leaves.items():
        make_leaf(cwd, name, ext, kind)
    for name, ext in (("other", "extendedKeyUsage=clientAuth"),
                      ("self", "subjectAltName=DNS:localhost,IP:127.0.0.1")):
        _key(name, cwd)
        openssl("req", "-x509", "-new", "-key", f"{name}.key", "-subj", f"/CN={name}", "-days", "3650",
                "-out", f"{name}.pem", "-addext", ext, cwd=cwd)
    return cwd
