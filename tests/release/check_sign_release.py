#!/usr/bin/env python3
"""tools/sign-release with throwaway certificates (the openssl recipe of the
platform notes): the maker's name is signed and checked; other names, a
broken chain, a wrong passphrase and an already signed exe are refused with
nothing written; the passphrase is on no command line and in no output.

  tests/release/check_sign_release.py [--keep]
"""

import argparse
import hashlib
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
SIGN_RELEASE = os.path.join(REPO, "tools", "sign-release")
COMPILER = "x86_64-w64-mingw32-gcc-posix"
PASSPHRASE = 'correct horse "battery" $staple'
PUBLISHER = "Tolvenar"
TIMEOUT_S = 120


def openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, capture_output=True, timeout=TIMEOUT_S)


def make_certificate(folder, name, subject, passphrase=PASSPHRASE):
    """Self-signed code-signing certificate; the key is encrypted when a
    passphrase is given."""
    key, cert = os.path.join(folder, name + ".key"), os.path.join(folder, name + ".pem")
    secrecy = ["-passout", "pass:" + passphrase] if passphrase else ["-nodes"]
    openssl("req", "-x509", "-newkey", "rsa:2048", "-days", "2", "-utf8", "-subj", subject,
            "-addext", "extendedKeyUsage=codeSigning", "-keyout", key, "-out", cert, *secrecy)
    return cert, key


def make_exe(folder):
    source = os.path.join(folder, "tiny.c")
    with open(source, "w") as f:
        f.write("int main(void) { return 0; }\n")
    exe = os.path.join(folder, "quarlix.exe")
    subprocess.run([COMPILER, "-O2", "-s", "-Wl,--no-insert-timestamp", source, "-o", exe],
                   check=True, capture_output=True, timeout=TIMEOUT_S)
    return exe


def logging_shim(folder, log, environment_log):
    """An osslsigncode first on PATH that writes down its arguments and its
    environment, then runs the real one."""
    real = shutil.which("osslsigncode")
    shim_dir = os.path.join(folder, "shim")
    os.makedirs(shim_dir)
    shim = os.path.join(shim_dir, "osslsigncode")
    with open(shim, "w") as f:
        f.write('#!/bin/sh\nprintf "%%s\\n" "$@" >> "%s"\nenv >> "%s"\nexec "%s" "$@"\n'
                % (log, environment_log, real))
    os.chmod(shim, stat.S_IRWXU)
    return shim_dir


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--keep", action="store_true", help="keep the temp folder")
    args = parser.parse_args()
    temp = tempfile.mkdtemp(prefix="quarlix-sign-check-")
    failures = []
    try:
        failures = run_cases(temp)
    except (OSError, subprocess.SubprocessError) as e:
        failures = ["cannot set up: %s" % e]
    finally:
        if args.keep or failures:
            print("temp folder kept: %s" % temp)
        else:
            shutil.rmtree(temp, ignore_errors=True)
    if failures:
        print("FAIL sign-release")
        for failure in failures:
            print("    " + failure)
        return 1
    print("ok   sign-release")
    return 0


def run_cases(temp):
    failures = []
    exe = make_exe(temp)
    exe_digest = digest(exe)
    log = os.path.join(temp, "osslsigncode-arguments.log")
    environment_log = os.path.join(temp, "osslsigncode-environment.log")
    env = dict(os.environ, PATH=logging_shim(temp, log, environment_log) + os.pathsep
               + os.environ["PATH"])
    env.pop("QUARLIX_SIGN_PASSPHRASE", None)

    maker = make_certificate(temp, "maker", "/CN=Tolvenar")
    pass_file = os.path.join(temp, "passphrase.txt")
    with open(pass_file, "w") as f:
        f.write(PASSPHRASE + "\n")  # as an editor saves it
    pkcs12 = os.path.join(temp, "maker.pfx")
    openssl("pkcs12", "-export", "-in", maker[0], "-inkey", maker[1], "-passin",
            "pass:" + PASSPHRASE, "-passout", "pass:" + PASSPHRASE, "-out", pkcs12)
    chinese = make_certificate(temp, "chinese", "/CN=托尔维纳科技")
    near_misses = {
        "Tolvenar2": make_certificate(temp, "tolvenar2", "/CN=Tolvenar2"),
        "lower case": make_certificate(temp, "lower", "/CN=tolvenar"),
        "organisation only": make_certificate(temp, "org", "/O=Tolvenar"),
        "CN of another": make_certificate(temp, "orgcn", "/O=Tolvenar/CN=Quarlix Builds"),
        "two CNs": make_certificate(temp, "twocn", "/CN=Tolvenar/CN=Tolvenar"),
    }
    stranger = make_certificate(temp, "stranger", "/CN=Tolvenar")
    signed_before = os.path.join(temp, "signed-before.exe")
    subprocess.run(["osslsigncode", "sign", "-certs", near_misses["Tolvenar2"][0], "-key",
                    near_misses["Tolvenar2"][1], "-pass", PASSPHRASE, "-in", exe, "-out",
                    signed_before], check=True, capture_output=True, timeout=TIMEOUT_S)

    def pem(pair):
        return ["--cert", pair[0], "--key", pair[1], "--ca-file", pair[0]]

    by_env = {"QUARLIX_SIGN_PASSPHRASE": PASSPHRASE}
    # name, arguments, extra environment, publisher, signer name or refusal pattern
    cases = [
        ("maker's certificate, passphrase from the environment", pem(maker), by_env, PUBLISHER,
         "Tolvenar"),
        ("maker's certificate, passphrase file", pem(maker) + ["--pass-file", pass_file], {},
         PUBLISHER, "Tolvenar"),
        ("PKCS#12 bundle", ["--pkcs12", pkcs12, "--ca-file", maker[0]], by_env, PUBLISHER,
         "Tolvenar"),
        ("Chinese signer name", pem(chinese), by_env, "托尔维纳科技", "托尔维纳科技"),
    ]
    refusals = [
        ("Tolvenar2", r"the signer is 'Tolvenar2', but the programs accept only 'Tolvenar'"),
        ("lower case", r"the signer is 'tolvenar', but the programs accept only 'Tolvenar'"),
        ("organisation only", r"the signer certificate has 0 CNs"),
        ("CN of another", r"the signer is 'Quarlix Builds'"),
        ("two CNs", r"the signer certificate has 2 CNs"),
    ]
    for name, pattern in refusals:
        cases.append(("refused: " + name, pem(near_misses[name]), by_env, PUBLISHER,
                      re.compile(pattern)))
    cases += [
        ("refused: chain not trusted",
         ["--cert", maker[0], "--key", maker[1], "--ca-file", stranger[0]], by_env, PUBLISHER,
         re.compile(r"the signature does not verify")),
        ("refused: key of another certificate",
         ["--cert", maker[0], "--key", stranger[1], "--ca-file", maker[0]], by_env, PUBLISHER,
         re.compile(r"could not sign|does not verify")),
        ("refused: wrong passphrase", pem(maker), {"QUARLIX_SIGN_PASSPHRASE": "not it"},
         PUBLISHER, re.compile(r"could not sign")),
        ("refused: no passphrase for an encrypted key", pem(maker), {}, PUBLISHER,
         re.compile(r"could not sign")),
        ("refused: publisher that is not the signer", pem(maker), by_env, "Tolvenar Ltd",
         re.compile(r"the signer is 'Tolvenar', but the programs accept only 'Tolvenar Ltd'")),
    ]

    for number, (name, arguments, extra_env, publisher, want) in enumerate(cases):
        out = os.path.join(temp, "out-%d.exe" % number)
        result = subprocess.run([SIGN_RELEASE, "--publisher", publisher] + arguments + [exe, out],
                                env=dict(env, **extra_env), capture_output=True, text=True,
                                timeout=TIMEOUT_S, stdin=subprocess.DEVNULL)
        said = result.stdout + result.stderr
        if PASSPHRASE in said:
            failures.append("%s: the passphrase appears in the output" % name)
        if isinstance(want, str):
            if result.returncode != 0 or not result.stdout.endswith("done\n"):
                failures.append("%s: status %d, output:\n%s" % (name, result.returncode, said))
                continue
            if ("as %r" % want) not in result.stdout:
                failures.append("%s: does not name the signer %r: %s" % (name, want, said))
            check = subprocess.run(["osslsigncode", "verify", "-in", out, "-CAfile",
                                    arguments[arguments.index("--ca-file") + 1]],
                                   capture_output=True, text=True, timeout=TIMEOUT_S)
            if check.returncode != 0:
                failures.append("%s: the output does not verify on its own" % name)
            # Anyone can check a signed release against a rebuild this way.
            bare = os.path.join(temp, "bare-%d.exe" % number)
            subprocess.run(["osslsigncode", "remove-signature", "-in", out, "-out", bare],
                           capture_output=True, timeout=TIMEOUT_S)
            if not os.path.isfile(bare) or digest(bare) != exe_digest:
                failures.append("%s: without its signature the output is not the input" % name)
        else:
            if result.returncode == 0 or "done" in result.stdout:
                failures.append("%s: not refused:\n%s" % (name, said))
            if not want.search(result.stderr):
                failures.append("%s: no %r in:\n%s" % (name, want.pattern, result.stderr))
            left = [p for p in os.listdir(temp) if p.startswith("out-%d." % number)]
            if left:
                failures.append("%s: left %s behind" % (name, ", ".join(left)))

    out = os.path.join(temp, "out-again.exe")
    result = subprocess.run([SIGN_RELEASE, "--publisher", "Tolvenar2"] + pem(
        near_misses["Tolvenar2"]) + [signed_before, out], env=dict(env, **by_env),
        capture_output=True, text=True, timeout=TIMEOUT_S)
    if result.returncode == 0 or "already signed" not in result.stderr or os.path.exists(out):
        failures.append("an already signed exe is signed again: %s" % result.stderr)

    # OUT.exe through a link to IN.exe's folder is IN.exe itself, which must
    # stay unsigned for comparing with a rebuild.
    through_link = os.path.join(temp, "link-to-here")
    os.symlink(temp, through_link)
    for name, out in [("through a folder link", os.path.join(through_link, "quarlix.exe")),
                      ("a hard link", os.path.join(temp, "hard-link.exe"))]:
        if name == "a hard link":
            os.link(exe, out)
        result = subprocess.run([SIGN_RELEASE, "--publisher", PUBLISHER] + pem(maker)
                                + [exe, out], env=dict(env, **by_env), capture_output=True,
                                text=True, timeout=TIMEOUT_S)
        if result.returncode == 0 or "OUT.exe must be another file than IN.exe" \
                not in result.stderr:
            failures.append("OUT.exe as IN.exe %s is not refused: status %d\n%s"
                            % (name, result.returncode, result.stdout + result.stderr))

    if digest(exe) != exe_digest:
        failures.append("the input exe was changed")
    with open(log, encoding="utf-8") as f:
        arguments = f.read()
    if PASSPHRASE in arguments or "not it" in arguments:
        failures.append("a passphrase was on osslsigncode's command line")
    if arguments.count("-readpass") < 4:
        failures.append("the passphrase did not go through -readpass")
    # The pipe is the only way the passphrase travels: a child's environment
    # is readable by the user's other programs (/proc) and inherited further.
    with open(environment_log, encoding="utf-8", errors="replace") as f:
        environments = f.read()
    if environments.count("PATH=") < 8:
        failures.append("the stand-in recorded too few environments: the check is void")
    if PASSPHRASE in environments or "QUARLIX_SIGN_PASSPHRASE" in environments:
        failures.append("the passphrase was in osslsigncode's environment")
    return failures


if __name__ == "__main__":
    sys.exit(main())
