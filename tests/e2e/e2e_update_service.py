"""The update service the program asks for a newer version: TLS material for
127.0.0.1, throwaway code-signing certificates, the small programs it may hand
out as the new version, and a release published with the maker's tool."""

import os
import shutil
import subprocess
import sys

from e2e_base import COMPILER, COMPILE_FLAGS, HERE, REPO, RESOURCE_COMPILER, Failure
from e2e_program import EDITION, NEWER_VERSION, PUBLISHER, VERSION_NOW

MAKE_UPDATE_SERVICE = os.path.join(REPO, "tools", "make-update-service")
NEW_VERSION_SOURCE = os.path.join(HERE, "new_version.c")
NEW_VERSION_RESOURCES = os.path.join(HERE, "new_version.rc")
# The publisher, and near misses that a loose comparison would let through.
UPDATE_SIGNERS = (PUBLISHER, "Tolvenar2", "tolvenar")
# The file the new version writes in its working directory when it runs.
NEW_VERSION_MARKER = "quarlix_new_version_ran.txt"


def make_tls(directory):
    """A CA for this run only, and a certificate for 127.0.0.1 signed by it.
    Only the bridge's HTTP client is told to trust the CA."""
    def openssl(*args):
        subprocess.run(["openssl"] + list(args), check=True, capture_output=True, timeout=60)

    ca_key, ca_pem = os.path.join(directory, "ca.key"), os.path.join(directory, "ca.pem")
    key, csr, pem = (os.path.join(directory, n) for n in ("host.key", "host.csr", "host.pem"))
    ext = os.path.join(directory, "host.ext")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
            "-subj", "/CN=Quarlix e2e throwaway CA", "-keyout", ca_key, "-out", ca_pem)
    openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
            "-keyout", key, "-out", csr)
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                # Wine's crypt32 matches a host only against DNS names, so
                # the address is named both ways.
                "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:127.0.0.1\n")
    openssl("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
            "-days", "2", "-extfile", ext, "-out", pem)
    return ca_pem, (pem, key)


SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
# Set in the environment of a run that has a mount namespace of its own
# (run_e2e.py starts itself again in one), where the system's certificate
# bundle may be replaced for this run alone.
OWN_MOUNTS = "QUARLIX_E2E_OWN_MOUNTS"
# What trust_for_wine() has mounted in this process.
MOUNTED = []


def trust_for_wine(directory, ca_pem):
    """Puts the run's CA into the certificate bundle that Wine's crypt32
    reads, for this run's processes only: a copy of the system bundle with
    the CA added is mounted over it inside the run's own mount namespace.
    Returns the copy's path (set_wine_trust() rewrites it in place), or None
    where the run has no namespace of its own (not root): there Wine's
    WinINet refuses the update service's certificate, as for a CA nobody
    trusts."""
    if not os.environ.get(OWN_MOUNTS):
        return None
    # A process that prepares a second run (the benchmark does) takes the
    # first run's bundle away first: the system's own lies beneath it.
    while MOUNTED:
        subprocess.run(["umount", MOUNTED.pop()], check=True, capture_output=True, timeout=60)
    bundle = os.path.join(directory, "wine-ca-bundle.crt")
    with open(SYSTEM_BUNDLE, "rb") as f:
        system = f.read()
    with open(bundle + ".system", "wb") as f:
        f.write(system)
    with open(bundle, "wb") as f:
        f.write(system)
    set_wine_trust(bundle, ca_pem, True)
    subprocess.run(["mount", "--bind", bundle, SYSTEM_BUNDLE], check=True, capture_output=True,
                   timeout=60)
    MOUNTED.append(SYSTEM_BUNDLE)
    return bundle


def set_wine_trust(bundle, ca_pem, trusted):
    """Whether Wine trusts the run's CA from now on: the mounted bundle is
    rewritten in place (the same file, so the mount still shows it)."""
    if bundle is None:
        return
    with open(bundle + ".system", "rb") as f:
        content = f.read()
    if trusted:
        with open(ca_pem, "rb") as f:
            content += b"\n" + f.read()
    with open(bundle, "r+b") as f:
        f.write(content)
        f.truncate()


def make_signers(directory):
    """Throwaway self-signed code-signing certificates, one per name of
    UPDATE_SIGNERS: name -> (certificate, key)."""
    os.makedirs(directory, exist_ok=True)
    signers = {}
    for number, name in enumerate(UPDATE_SIGNERS):
        key, cert = (os.path.join(directory, "signer%d.%s" % (number, n)) for n in ("key", "pem"))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=" + name, "-addext", "extendedKeyUsage=codeSigning",
                        "-keyout", key, "-out", cert],
                       check=True, capture_output=True, timeout=60)
        signers[name] = (cert, key)
    return signers


def sign(exe, signer, signed):
    subprocess.run(["osslsigncode", "sign", "-certs", signer[0], "-key", signer[1], "-in", exe,
                    "-out", signed], check=True, capture_output=True, timeout=60)
    with open(exe, "rb") as f, open(signed, "rb") as g:
        if f.read() == g.read():
            raise Failure("osslsigncode left %s unchanged" % exe)


def build_program_of_version(version, build_dir):
    """new_version.c with a version resource that says `version`: the update
    service's publishing tool reads it, as it reads quarlix.exe's."""
    os.makedirs(build_dir, exist_ok=True)
    resources = os.path.join(build_dir, "new_version-%s.res" % version)
    numbers = ",".join(str(int(part)) for part in version.split(".")) + ",0"
    subprocess.run([RESOURCE_COMPILER, "-DVERSION_TEXT=" + version, "-DVERSION_NUMBERS=" + numbers,
                    NEW_VERSION_RESOURCES, "-O", "coff", "-o", resources], check=True, timeout=300)
    exe = os.path.join(build_dir, "new_version-%s.exe" % version)
    subprocess.run([COMPILER] + COMPILE_FLAGS + [NEW_VERSION_SOURCE, resources, "-o", exe],
                   check=True, timeout=300)
    return exe


def make_update_programs(directory, build_dir, signers):
    """What the update service may hand out as the new program: one small PE
    (new_version.c) of NEWER_VERSION, unsigned and signed by each of
    `signers`; and one of VERSION_NOW signed by the publisher, for the
    service that has nothing newer. Returns "unsigned", the signer name or
    "current" -> the file's bytes."""
    exe = build_program_of_version(NEWER_VERSION, build_dir)
    os.makedirs(directory, exist_ok=True)
    with open(exe, "rb") as f:
        programs = {"unsigned": f.read()}
    for number, (name, signer) in enumerate(signers.items()):
        signed = os.path.join(directory, "new_version_signer%d.exe" % number)
        sign(exe, signer, signed)
        with open(signed, "rb") as f:
            programs[name] = f.read()
    current = os.path.join(directory, "current_version.exe")
    sign(build_program_of_version(VERSION_NOW, build_dir), signers[PUBLISHER], current)
    with open(current, "rb") as f:
        programs["current"] = f.read()
    return programs


def publish_update_service(directory, program, version, signer_name, signer):
    """Lays out one release and has the maker's tool write the update
    service's nginx snippet for it; returns the snippet's path."""
    release = os.path.join(directory, "releases", EDITION, version)
    os.makedirs(release)
    shutil.copyfile(program, os.path.join(release, "quarlix.exe"))
    snippet = os.path.join(directory, "update-service.conf")
    done = subprocess.run([sys.executable, MAKE_UPDATE_SERVICE,
                           "--releases", os.path.join(directory, "releases"),
                           "--publisher", signer_name, "--ca", signer[0], "--out", snippet],
                          capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        raise Failure("make-update-service failed:\n" + done.stdout + done.stderr)
    return snippet
