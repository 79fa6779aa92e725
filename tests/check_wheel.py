"""Checks the release wheels in DIR (x86_64 and aarch64) as a packager would before uploading:
a manylinux tag of glibc 2.28 or lower that auditwheel agrees with, no shared library bundled or
needed beyond the system's base ones, nothing newer than glibc 2.28 and the PyInit function alone
exported. Run by `make test-wheel`; the installed wheels' behaviour is tested by
scripts/test_release_wheel.sh."""

import re
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

ARCHES = ("x86_64", "aarch64")
# What every manylinux policy lets a wheel take from the system.
SYSTEM = {
    "libc.so.6",
    "libm.so.6",
    "libdl.so.2",
    "libpthread.so.0",
    "librt.so.1",
    "libgcc_s.so.1",
    "ld-linux-x86-64.so.2",
    "ld-linux-aarch64.so.1",
}
GLIBC_FLOOR = (2, 28)


def readelf(*args):
    return subprocess.run(["readelf", "-W", *args], capture_output=True, text=True, check=True).stdout


def check(wheel: Path) -> str:
    show = " ".join(
        subprocess.run(
            [sys.executable, "-m", "auditwheel", "show", str(wheel)], capture_output=True, text=True, check=True
        ).stdout.split()
    )
    tag = re.search(r'platform tag: "manylinux_(\d+)_(\d+)_', show)
    assert tag and (int(tag[1]), int(tag[2])) <= GLIBC_FLOOR, show
    with tempfile.TemporaryDirectory() as work:
        with zipfile.ZipFile(wheel) as archive:
            archive.extractall(work)
        libraries = list(Path(work).rglob("*.so*"))
        assert [p.name for p in libraries] == ["_velmora_engine_core.abi3.so"], libraries
        [module] = libraries
        needed = re.findall(r"\(NEEDED\).*\[(.+)\]", readelf("-d", str(module)))
        assert set(needed) <= SYSTEM, f"needs {sorted(set(needed) - SYSTEM)}"
        versions = {
            tuple(int(x) for x in v.split(".")) for v in re.findall(r"GLIBC_([0-9.]+)", readelf("-V", str(module)))
        }
        assert max(versions) <= GLIBC_FLOOR, f"needs glibc {'.'.join(map(str, max(versions)))}"
        exported = {
            fields[7]
            for fields in (line.split() for line in readelf("--dyn-syms", str(module)).splitlines())
            if len(fields) >= 8 and fields[4] in ("GLOBAL", "WEAK") and fields[6] != "UND"
        }
        assert exported == {"PyInit__velmora_engine_core"}, sorted(exported)
    glibc = ".".join(map(str, max(versions)))
    return f"{wheel.name}: {wheel.stat().st_size / 1e6:.1f} MB, needs {', '.join(needed)} (glibc {glibc} at most)"


def main(folder):
    for arch in ARCHES:
        wheels = sorted(Path(folder).glob(f"velmora_engine-*-manylinux_*_{arch}.whl"), key=lambda p: p.stat().st_mtime)
        assert wheels, f"no {arch} release wheel in {folder}"
        print(check(wheels[-1]))


if __name__ == "__main__":
    main(sys.argv[1])
