"""Checks the repaired wheel in DIR: a manylinux tag, no library needed from outside the wheel but
the system's base ones, and an install into a fresh virtual environment that detects on a picture
with the wheel's own copies of the libraries. Run by `make test-wheel`."""

import subprocess
import sys
import tempfile
import textwrap
import zipfile
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from support import images, models  # noqa: E402
from support.fixtures import ModelDir  # noqa: E402
from support.manifests import DETECTOR  # noqa: E402

# glibc, the C++ runtime, and zlib, which every manylinux policy counts as part of the system.
SYSTEM = {
    "libc.so.6",
    "libm.so.6",
    "libdl.so.2",
    "libpthread.so.0",
    "librt.so.1",
    "ld-linux-x86-64.so.2",
    "libstdc++.so.6",
    "libgcc_s.so.1",
    "libz.so.1",
}


def needed(library):
    out = subprocess.run(["readelf", "-d", str(library)], capture_output=True, text=True, check=True).stdout
    return [line.split("[", 1)[1].rstrip("]") for line in out.splitlines() if "(NEEDED)" in line]


def main(folder):
    wheels = sorted(Path(folder).glob("velmora_engine-*-manylinux_*.whl"), key=lambda p: p.stat().st_mtime)
    assert wheels, f"no repaired wheel in {folder}"
    wheel = wheels[-1]
    show = subprocess.run(
        [sys.executable, "-m", "auditwheel", "show", str(wheel)], capture_output=True, text=True, check=True
    ).stdout
    assert 'platform tag: "manylinux_' in " ".join(show.split()), show
    with tempfile.TemporaryDirectory() as work:
        work = Path(work)
        with zipfile.ZipFile(wheel) as archive:
            archive.extractall(work / "unpacked")
        bundled = {p.name for p in (work / "unpacked" / "velmora_engine.libs").glob("*.so*")}
        libraries = list((work / "unpacked").rglob("*.so*"))
        outside = {
            (lib.name, name) for lib in libraries for name in needed(lib) if name not in SYSTEM and name not in bundled
        }
        assert not outside, f"libraries needed from outside the wheel: {sorted(outside)}"

        model_dir = ModelDir(work / "models")
        rows = np.array([[[64, 200, 320, 440, 0.9, 0]]], np.float32)
        model_dir.add("det", DETECTOR, models.constant_outputs([rows], (640, 640)), labels=["animal"])
        picture = images.write(work / "p.jpg", images.photo_like(320, 240, 1), quality=90)
        subprocess.run([sys.executable, "-m", "venv", str(work / "venv")], check=True)
        python = work / "venv" / "bin" / "python"
        subprocess.run([str(python), "-m", "pip", "install", "-q", str(wheel)], check=True)
        probe = textwrap.dedent(f"""
            import velmora_engine
            engine = velmora_engine.PyEngine("cpu", {str(model_dir.root)!r})
            result = engine.detect([{str(picture)!r}], "det")[0]
            assert [d.label for d in result.detections] == ["animal"], result
            maps = open("/proc/self/maps").read()
            for name in ("libjpeg", "libspng", "libfreetype", "libcrypto", "libkissfft"):
                paths = {{line.split()[-1] for line in maps.splitlines() if name in line}}
                assert paths and all("velmora_engine.libs" in p for p in paths), (name, paths)
            print("detected with the wheel's own libraries")
        """)
        run = subprocess.run(
            [str(python), "-c", probe],
            capture_output=True,
            text=True,
            cwd=work,
            env={"PATH": "/usr/bin:/bin", "LD_LIBRARY_PATH": ""},
        )
        assert run.returncode == 0, run.stdout + run.stderr
        print(f"{wheel.name}: {wheel.stat().st_size / 1e6:.1f} MB, self-contained; {run.stdout.strip()}")


if __name__ == "__main__":
    main(sys.argv[1])
