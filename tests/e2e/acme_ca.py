"""A real ACME CA for the tests: Debian's pebble, validating TLS-ALPN-01 challenges against the tunnel's
listener for real, with pebble-challtestsrv resolving every test name to 127.0.0.1. Nothing is taken on
trust: no "always valid" mode."""
import json
import os
import shutil
import ssl
import subprocess
import urllib.request

import pytest

from pki import make_leaf
from support import TIMEOUT, free_port, wait_for_port

PEBBLE = shutil.which("pebble")
CHALLTESTSRV = shutil.which("pebble-challtestsrv")
# An external account binding pebble knows: its key identifier and base64url MAC key.
EAB_KID = "kid-1"
EAB_KEY = "zWNDZM6eQGHWpSRTPal5eIUYFTu7EajVIoguysqZ9wG"

needs_pebble = pytest.mark.skipif(not (PEBBLE and CHALLTESTSRV), reason="pebble is not installed (scripts/setup.sh)")


class Resolver:
    """pebble-challtestsrv answering every A query with 127.0.0.1 (and no AAAA), on a free port."""

    def __init__(self, folder):
        self.port = free_port()
        self.log = open(os.path.join(folder, "challtestsrv.log"), "wb")
        self.proc = subprocess.Popen(
            [CHALLTESTSRV, "-defaultIPv6", "", "-dns01", f"127.0.0.1:{self.port}", "-http01", "", "-https01", "",
             "-tlsalpn01", "", "-management", f"127.0.0.1:{free_port()}"], stdout=self.log, stderr=self.log)

    def stop(self):
        self.proc.kill()
        self.proc.wait(timeout=TIMEOUT)
        self.log.close()


class Pebble:
    """One pebble: its directory URL, the root its HTTPS certificate chains to (the tunnel's "ca"), and the
    port it validates TLS-ALPN-01 challenges on, where the test's tunnel listens."""

    def __init__(self, folder, pki, resolver, validity=None, eab=False):
        self.folder = folder
        self.port = free_port()
        self.tls_port = free_port()
        self.management = free_port()
        config = {"listenAddress": f"127.0.0.1:{self.port}", "managementListenAddress": f"127.0.0.1:{self.management}",
                  "certificate": os.path.join(pki, "localhost.pem"), "privateKey": os.path.join(pki, "localhost.key"),
                  "httpPort": free_port(), "tlsPort": self.tls_port, "ocspResponderURL": "",
                  "externalAccountBindingRequired": eab}
        if validity:
            config["certificateValidityPeriod"] = validity
        if eab:
            config["externalAccountMACKeys"] = {EAB_KID: EAB_KEY}
        path = os.path.join(folder, "pebble.json")
        with open(path, "w") as f:
            json.dump({"pebble": config}, f)
        self.log_path = os.path.join(folder, "pebble.log")
        self.log = open(self.log_path, "wb")
        # No random sleeps before validations; every other behaviour (nonce refusals included) as pebble has it.
        env = dict(os.environ, PEBBLE_VA_NOSLEEP="1")
        self.proc = subprocess.Popen([PEBBLE, "-config", path, "-dnsserver", f"127.0.0.1:{resolver.port}"],
                                     stdout=self.log, stderr=self.log, env=env)
        self.ca = os.path.join(pki, "ca.pem")
        self.directory = f"https://127.0.0.1:{self.port}/dir"
        wait_for_port(self.port)

    def root_pem(self):
        """The root pebble issues under (made anew at each start), for clients that verify."""
        context = ssl.create_default_context(cafile=self.ca)
        with urllib.request.urlopen(f"https://127.0.0.1:{self.management}/roots/0", context=context,
                                    timeout=TIMEOUT) as answer:
            return answer.read().decode()

    def orders(self):
        """Orders pebble created (a request refused for its nonce, and retried, is not one)."""
        with open(self.log_path, errors="replace") as f:
            return f.read().count('Added order "')

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=TIMEOUT)
        self.log.close()


def pebble_pki(folder):
    """The test CA (pki.make_pki's ca.pem must be there) signs pebble's HTTPS certificate for 127.0.0.1."""
    make_leaf(folder, "localhost", "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    return folder


class RenewalInfoCA:
    """A pebble whose directory also offers renewal information, served here: /dir is pebble's directory with a
    "renewalInfo" URL of this server added (every other URL stays pebble's), and each request for a certificate's
    renewal information is answered by answer(cert_id) -> (status, headers, body). Stands in for the pebble in the
    tests' tunnel configurations."""

    def __init__(self, pebble, pki, answer):
        import http.server
        import threading

        self.pebble = pebble
        self.asked = []  # the certificate IDs asked for, in order
        ca = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path == "/dir":
                    status, headers, body = 200, {}, json.dumps(ca.directory_object()).encode()
                elif self.path.startswith("/renewal-info/"):
                    ca.asked.append(self.path[len("/renewal-info/"):])
                    status, headers, body = answer(ca.asked[-1])
                else:
                    status, headers, body = 404, {}, b""
                self.send_response(status)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                try:
                    self.wfile.write(body)
                except OSError:
                    pass  # an answer too large for the client, which gave up on it

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(pki, "server.pem"), os.path.join(pki, "server.key"))
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.base = f"https://127.0.0.1:{self.server.server_address[1]}"
        self.directory = self.base + "/dir"
        self.ca = pebble.ca
        self.tls_port = pebble.tls_port

    def directory_object(self):
        context = ssl.create_default_context(cafile=self.pebble.ca)
        with urllib.request.urlopen(self.pebble.directory, context=context, timeout=TIMEOUT) as got:
            directory = json.load(got)
        return dict(directory, renewalInfo=self.base + "/renewal-info")

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
