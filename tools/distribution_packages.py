"""Finds the distribution's pefile and asn1crypto for whichever python3 runs
the maker's tools.

tools/install-deps.sh installs them as Debian packages (python3-pefile,
python3-asn1crypto). A python3 that is not Debian's own, such as pyenv's
first on PATH, or the one CMake finds for the release zip, does not look in
Debian's folder. Both libraries are pure Python, so any python3 they
support can load them from there; the folder goes last on the path, so that
the interpreter's own packages still come first.
"""

import importlib.util
import os
import sys

DEBIAN_PACKAGES = "/usr/lib/python3/dist-packages"
LIBRARIES = ("pefile", "asn1crypto")


def missing_libraries():
    return [name for name in LIBRARIES if importlib.util.find_spec(name) is None]


def make_libraries_importable():
    if not missing_libraries():
        return
    if os.path.isdir(DEBIAN_PACKAGES) and DEBIAN_PACKAGES not in sys.path:
        sys.path.append(DEBIAN_PACKAGES)
        importlib.invalidate_caches()
    missing = missing_libraries()
    if missing:
        raise ImportError("%s not found by %s: install python3-pefile and python3-asn1crypto "
                          "(tools/install-deps.sh)" % (" and ".join(missing), sys.executable))


make_libraries_importable()
