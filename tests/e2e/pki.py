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


def make_leaf(cwd, name, ext, kind="ec", subject=None):
    """Writes NAME.key, NAME.pem (SUBJECT, else CN=NAME; the extensions given, signed by ca.pem in cwd)
    and NAME-chain.pem (the leaf, then the CA)."""
    _key(name, cwd, kind)
    _ext(cwd, name, ext)
    openssl("req", "-new", "-key", f"{name}.key", "-subj", subject or f"/CN={name}", "-out", f"{name}.csr", cwd=cwd)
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


def make_crl(cwd, name, revoked=(), issuer="ca", next_update_days=7, signer=None):
    """Writes NAME.crl: a CRL of ISSUER (ISSUER.pem; signed with SIGNER.key, else ISSUER.key, in cwd)
    revoking the certificates REVOKED (names of .pem files in cwd), due for its next update in
    NEXT_UPDATE_DAYS (negative: past). Returns its path."""
    import datetime

    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization

    def read(file):
        with open(os.path.join(cwd, file), "rb") as f:
            return f.read()

    ca = x509.load_pem_x509_certificate(read(f"{issuer}.pem"))
    key = serialization.load_pem_private_key(read(f"{signer or issuer}.key"), password=None)
    now = datetime.datetime.now(datetime.timezone.utc)
    builder = (x509.CertificateRevocationListBuilder().issuer_name(ca.subject)
               .last_update(now - datetime.timedelta(days=30))
               .next_update(now + datetime.timedelta(days=next_update_days)))
    for cert_name in revoked:
        serial = x509.load_pem_x509_certificate(read(f"{cert_name}.pem")).serial_number
        builder = builder.add_revoked_certificate(
            x509.RevokedCertificateBuilder().serial_number(serial).revocation_date(now - datetime.timedelta(days=1))
            .build())
    crl = builder.sign(key, hashes.SHA256())
    path = os.path.join(cwd, f"{name}.crl")
    with open(path, "wb") as f:
        f.write(crl.public_bytes(serialization.Encoding.PEM))
    return path
