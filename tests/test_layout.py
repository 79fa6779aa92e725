"""The architecture's boundaries, checked rather than hoped for."""
import re
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
THIRD_PARTY = re.compile(
    r'#\s*include\s*[<"](onnxruntime|toml\+\+|jpeglib|turbojpeg|png\.h|spng|openssl/|sndfile|kiss_fft|ft2build|'
    r'freetype)')


def sources(folder):
    return [p for p in (ROOT / folder).rglob("*") if p.suffix in {".cpp", ".hpp", ".h", ".cc"}]


def test_python_header_only_in_the_binding():
    offenders = [str(p.relative_to(ROOT)) for p in sources("core") if "Python.h" in p.read_text()]
    assert offenders == []


def test_third_party_headers_only_in_platform_and_ort():
    allowed = (ROOT / "core/src/platform", ROOT / "core/src/ort")
    offenders = []
    for folder in ("core/src", "core/include", "binding"):
        for path in sources(folder):
            if any(a in path.parents for a in allowed):
                continue
            if THIRD_PARTY.search(path.read_text()):
                offenders.append(str(path.relative_to(ROOT)))
    assert offenders == []
