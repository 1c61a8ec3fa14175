"""What the benchmarks that run the shipped binary share: finding it in a build directory,
and the libfaketime that puts a run at a simulated moment."""

import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"


def add_build_dir(ap):
    ap.add_argument("build_dir", nargs="?", default=os.path.join(ROOT, "build", "release"))


def binary(build_dir, faketime=False):
    """The build's traffic-guard, and libfaketime where the benchmark needs it; exits with
    what is missing."""
    path = os.path.join(build_dir, "traffic-guard")
    if not os.access(path, os.X_OK):
        sys.exit(f"no shipped binary at {path}")
    if faketime and not os.path.exists(FAKETIME_LIB):
        sys.exit(f"no {FAKETIME_LIB}: install Debian's libfaketime (scripts/setup.sh does)")
    return path
