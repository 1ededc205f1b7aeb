"""Reading the Authenticode signature of a PE file, as the program's
self-update judges it: one PKCS#7 signature, one signer, and that signer's
certificate names one CN. pefile finds the signature in the exe, asn1crypto
reads it, osslsigncode verifies it. Shared by the tools that sign a release
and that publish one.
"""

import subprocess

import distribution_packages  # noqa: F401  (before the libraries: finds them for any python3)
import pefile
from asn1crypto import cms, core

import pe_resources

SECURITY_DIRECTORY = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]
WIN_CERTIFICATE_FORMAT = ("WIN_CERTIFICATE", ("I,dwLength", "H,wRevision", "H,wCertificateType"))
WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002
COMMON_NAME = "2.5.4.3"
# The string types compared as the text asn1crypto reads from them are
# X.509's DirectoryString and IA5String. These hold ASCII only: PrintableString
# and IA5String by their definition, and TeletexString here because beyond
# ASCII its bytes are read as different texts (Windows tries UTF-8, then
# Latin-1; asn1crypto reads Windows-1252).
ASCII_ONLY = {"printable_string", "ia5_string", "teletex_string"}
VERIFY_TIMEOUT_S = 300


class SignError(Exception):
    pass


def common_name_text(attribute):
    """The text of one CN attribute of an X.509 Name."""
    try:
        value = attribute["value"]
    except ValueError:
        # Not one of the types above: say which, read as a plain sequence,
        # since asn1crypto has no type for it.
        tag = core.Sequence.load(attribute.dump())[1].tag
        raise SignError("signer name stored as DER string type 0x%02x, which this tool does not "
                        "compare; use a certificate with a UTF8String or PrintableString CN" % tag)
    try:
        name = value.native
    except UnicodeDecodeError:
        raise SignError("signer CN is not valid text")
    if value.name in ASCII_ONLY and not name.isascii():
        if value.name == "teletex_string":
            raise SignError("signer CN is a TeletexString beyond ASCII, which Windows and this "
                            "tool may read as different texts; use a certificate with a "
                            "UTF8String or PrintableString CN")
        raise SignError("signer CN is not valid text")
    return name


def common_names(name):
    """Every CN of an X.509 Name, in order."""
    return [common_name_text(attribute) for rdn in name.chosen for attribute in rdn
            if attribute["type"].dotted == COMMON_NAME]


def read_signer_common_names(content_info):
    if content_info["content_type"].native != "signed_data" or \
            not isinstance(content_info["content"], cms.SignedData):
        raise SignError("signature is not PKCS#7 signed data")
    signed_data = content_info["content"]
    signer_infos = signed_data["signer_infos"]
    if len(signer_infos) != 1:
        raise SignError("signature has %d signers, want 1" % len(signer_infos))
    signer = signer_infos[0]["sid"]
    if signer.name != "issuer_and_serial_number":
        raise SignError("signature names its signer by %s, not by issuer and serial number"
                        % signer.name.replace("_", " "))
    issuer = signer.chosen["issuer"].dump()
    serial = signer.chosen["serial_number"].native
    if isinstance(signed_data["certificates"], core.Void):
        raise SignError("signature carries no certificate set")
    for choice in signed_data["certificates"]:
        certificate = choice.chosen
        if choice.name == "certificate" and certificate.serial_number == serial and \
                certificate.issuer.dump() == issuer:
            return common_names(certificate.subject)
    raise SignError("signature does not carry its signer's certificate")


def signer_common_names(pkcs7):
    """The CNs of the certificate that made the (one) signature: the one whose
    issuer and serial number the signer info names."""
    try:
        return read_signer_common_names(cms.ContentInfo.load(pkcs7))
    except ValueError as e:
        # asn1crypto reads lazily: whatever part is cut short or malformed
        # raises when it is reached.
        raise SignError("signature: the PKCS#7 data is cut short or malformed (%s)"
                        % str(e).splitlines()[0])


def read_pkcs7(exe_data):
    """The signature as Windows finds it: the PE security directory's one
    WIN_CERTIFICATE of type PKCS signed data."""
    directories = pe_resources.read_pe(exe_data, resources=False).OPTIONAL_HEADER.DATA_DIRECTORY
    if len(directories) <= SECURITY_DIRECTORY:
        return None
    # The security directory's address is a file offset, not an RVA.
    offset, size = directories[SECURITY_DIRECTORY].VirtualAddress, \
        directories[SECURITY_DIRECTORY].Size
    if offset == 0 and size == 0:
        return None
    if offset + size > len(exe_data) or size < 8:
        raise SignError("security directory lies outside the file")
    header = pefile.Structure(WIN_CERTIFICATE_FORMAT, file_offset=offset)
    header.__unpack__(exe_data[offset:offset + header.sizeof()])
    length = header.dwLength
    if header.wCertificateType != WIN_CERT_TYPE_PKCS_SIGNED_DATA or length < 8 or length > size:
        raise SignError("security directory holds no single PKCS#7 signature")
    rest = exe_data[offset + ((length + 7) & ~7):offset + size]
    if rest.strip(b"\0"):
        raise SignError("security directory holds more than one certificate entry")
    return exe_data[offset + header.sizeof():offset + length]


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
