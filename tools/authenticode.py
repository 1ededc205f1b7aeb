"""Reading the Authenticode signature of a PE file, as the program's
self-update judges it: one PKCS#7 signature, one signer, and that signer's
certificate names one CN. Shared by the tools that sign a release and that
publish one.
"""

import os
import subprocess

import pe_resources

SECURITY_DIRECTORY_INDEX = 4
WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002
# DER of the object identifiers looked for.
OID_SIGNED_DATA = bytes.fromhex("2a864886f70d010702")  # 1.2.840.113549.1.7.2
OID_COMMON_NAME = bytes.fromhex("550403")  # 2.5.4.3
VERIFY_TIMEOUT_S = 300


class SignError(Exception):
    pass


# --- DER --------------------------------------------------------------------------


def read_tlv(data, offset, end=None):
    """(tag, content start, content end) of the DER element at offset."""
    end = len(data) if end is None else end
    if offset + 2 > end:
        raise SignError("signature: truncated DER element")
    tag = data[offset]
    length = data[offset + 1]
    start = offset + 2
    if length & 0x80:
        count = length & 0x7F
        if count == 0 or count > 4 or start + count > end:
            raise SignError("signature: unsupported DER length")
        length = int.from_bytes(data[start:start + count], "big")
        start += count
    if start + length > end:
        raise SignError("signature: DER element runs past its container")
    return tag, start, start + length


def children(data, start, end):
    """Every element inside a constructed element: (tag, start, end, whole)."""
    items = []
    offset = start
    while offset < end:
        tag, content_start, content_end = read_tlv(data, offset, end)
        items.append((tag, content_start, content_end, data[offset:content_end]))
        offset = content_end
    return items


def expect(item, tag, what):
    if item[0] != tag:
        raise SignError("signature: %s has DER tag 0x%02x, want 0x%02x" % (what, item[0], tag))
    return item


def decode_string(tag, value):
    if tag == 0x0C:  # UTF8String
        return value.decode("utf-8")
    if tag in (0x13, 0x16):  # PrintableString, IA5String
        return value.decode("ascii")
    if tag == 0x1E:  # BMPString
        return value.decode("utf-16-be")
    raise SignError("signer name stored as DER string type 0x%02x, which this tool does not "
                    "compare; use a certificate with a UTF8String or PrintableString CN" % tag)


def common_names(data, name):
    """Every CN of an X.509 Name, in order."""
    names = []
    for rdn in children(data, name[1], name[2]):
        expect(rdn, 0x31, "relative distinguished name")
        for attribute in children(data, rdn[1], rdn[2]):
            parts = children(data, attribute[1], attribute[2])
            if len(parts) == 2 and parts[0][0] == 0x06 and \
                    data[parts[0][1]:parts[0][2]] == OID_COMMON_NAME:
                try:
                    names.append(decode_string(parts[1][0], data[parts[1][1]:parts[1][2]]))
                except UnicodeDecodeError:
                    raise SignError("signer CN is not valid text")
    return names


def signer_common_names(pkcs7):
    """The CNs of the certificate that made the (one) signature: the one whose
    issuer and serial number the signer info names."""
    content_info = expect(read_tlv(pkcs7, 0), 0x30, "ContentInfo")
    outer = children(pkcs7, content_info[1], content_info[2])
    if len(outer) != 2 or pkcs7[outer[0][1]:outer[0][2]] != OID_SIGNED_DATA:
        raise SignError("signature is not PKCS#7 signed data")
    explicit = expect(outer[1], 0xA0, "signed data wrapper")
    signed_data = expect(children(pkcs7, explicit[1], explicit[2])[0], 0x30, "SignedData")
    fields = children(pkcs7, signed_data[1], signed_data[2])
    certificates = [f for f in fields if f[0] == 0xA0]
    signer_infos = expect(fields[-1], 0x31, "signerInfos")
    infos = children(pkcs7, signer_infos[1], signer_infos[2])
    if len(infos) != 1:
        raise SignError("signature has %d signers, want 1" % len(infos))
    info_fields = children(pkcs7, infos[0][1], infos[0][2])
    issuer_and_serial = expect(info_fields[1], 0x30, "signer's issuer and serial number")
    issuer, serial = children(pkcs7, issuer_and_serial[1], issuer_and_serial[2])
    if len(certificates) != 1:
        raise SignError("signature carries no certificate set")
    for certificate in children(pkcs7, certificates[0][1], certificates[0][2]):
        tbs = expect(children(pkcs7, certificate[1], certificate[2])[0], 0x30, "TBSCertificate")
        parts = children(pkcs7, tbs[1], tbs[2])
        if parts[0][0] == 0xA0:  # explicit version
            parts = parts[1:]
        cert_serial, _algorithm, cert_issuer, _validity, subject = parts[:5]
        if cert_serial[3] == serial[3] and cert_issuer[3] == issuer[3]:
            return common_names(pkcs7, expect(subject, 0x30, "subject"))
    raise SignError("signature does not carry its signer's certificate")


def read_pkcs7(exe_data):
    """The signature as Windows finds it: the PE security directory's one
    WIN_CERTIFICATE of type PKCS signed data."""
    _header, directories, _sections = pe_resources.read_headers(exe_data)
    if len(directories) <= SECURITY_DIRECTORY_INDEX:
        return None
    offset, size = directories[SECURITY_DIRECTORY_INDEX]
    if offset == 0 and size == 0:
        return None
    if offset + size > len(exe_data) or size < 8:
        raise SignError("security directory lies outside the file")
    length, revision, kind = pe_resources.unpack_from("<IHH", exe_data, offset)
    if kind != WIN_CERT_TYPE_PKCS_SIGNED_DATA or length < 8 or length > size:
        raise SignError("security directory holds no single PKCS#7 signature")
    rest = exe_data[offset + ((length + 7) & ~7):offset + size]
    if rest.strip(b"\0"):
        raise SignError("security directory holds more than one certificate entry")
    return exe_data[offset + 8:offset + length]


def check_signed_by(path, publisher, ca_file=None):
    """Raises SignError unless `path` carries a signature that osslsigncode
    verifies (against the system's roots or ca_file) and whose signer's one
    CN is exactly `publisher`, the simple display name the program compares
    with QUARLIX_UPDATE_PUBLISHER."""
    command = ["osslsigncode", "verify", "-in", path]
    if ca_file:
        command += ["-CAfile", ca_file]
    result = subprocess.run(command, capture_output=True, text=True, timeout=VERIFY_TIMEOUT_S,
                            stdin=subprocess.DEVNULL)
    if result.returncode != 0:
        said = (result.stdout + result.stderr).strip().splitlines()[-12:]
        raise SignError("the signature does not verify (%s):\n%s"
                        % (path, "\n".join("    " + line for line in said)))
    with open(path, "rb") as f:
        pkcs7 = read_pkcs7(f.read())
    if pkcs7 is None:
        raise SignError("%s carries no signature" % path)
    names = signer_common_names(pkcs7)
    if len(names) != 1:
        raise SignError("the signer certificate has %d CNs (%r); it needs exactly one"
                        % (len(names), names))
    if names[0] != publisher:
        raise SignError("the signer is %r, but the programs accept only %r "
                        "(QUARLIX_UPDATE_PUBLISHER); they would refuse this update"
                        % (names[0], publisher))
    return names[0]
