"""A second signer of cloud jobs, written from docs/cloud.md ("Signed
jobs") alone with Debian's python3-cryptography, sharing no code with the
dispatcher: what it signs, the agent takes, so the format is specified and
not merely shared. A chain's own backend would sign the same way."""

import base64
import hashlib
import json
import time

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey


def rfc3339(t):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + ".%03dZ" % int(round(t * 1000) % 1000)


def load_key(path_or_text):
    """(key id, private key) of a key file: its Key-Id line, and the PEM block
    after it."""
    text = path_or_text
    if "-----BEGIN" not in text:
        with open(path_or_text) as f:
            text = f.read()
    kid = None
    head, block = text.split("-----BEGIN", 1)
    for line in head.splitlines():
        if line.startswith("Key-Id:"):
            kid = line[len("Key-Id:"):].strip()
    key = serialization.load_pem_private_key(("-----BEGIN" + block).encode(), password=None)
    if not isinstance(key, Ed25519PrivateKey):
        raise ValueError("not an Ed25519 key")
    return kid, key


def signed_text(shop, printer, key, expires, issued, kid, receipt, body):
    """The signed text of the doc's table: BODY is the body's bytes as they
    stand in the message."""
    lines = ["orvan-cloud-job", "v=2", "shop=" + shop, "printer=" + printer, "key=" + key,
             "expires=" + (expires or ""), "issued=" + issued, "kid=" + kid,
             "body=" + ("receipt" if receipt else "data_b64"), "sha256=" + hashlib.sha256(body).hexdigest()]
    return ("\n".join(lines) + "\n").encode()


def sign(private_key, kid, shop, printer, key, receipt_text=None, data=None, expires=None, issued=None,
         sig_override=None):
    """A v2 job message as text. RECEIPT_TEXT is the receipt's JSON exactly
    as it is to stand in the message (any spacing); DATA raw bytes. ISSUED
    and EXPIRES are RFC 3339 texts (ISSUED defaults to now)."""
    issued = issued or rfc3339(time.time())
    receipt = receipt_text is not None
    body = receipt_text.encode() if receipt else base64.b64encode(data)
    sig = private_key.sign(signed_text(shop, printer, key, expires, issued, kid, receipt, body))
    if sig_override is not None:
        sig = sig_override
    # Written around the very bytes that were hashed; the members in an
    # order of this signer's own, with spaces.
    parts = ['"sig": %s' % json.dumps(base64.b64encode(sig).decode()),
             '"v": 2', '"kid": %s' % json.dumps(kid), '"shop": %s' % json.dumps(shop),
             '"printer": %s' % json.dumps(printer), '"key": %s' % json.dumps(key), '"issued": %s' % json.dumps(issued)]
    if expires:
        parts.append('"expires": %s' % json.dumps(expires))
    parts.append(('"receipt": ' + receipt_text) if receipt else '"data_b64": "%s"' % body.decode())
    return "{ " + ",\n  ".join(parts) + " }"
