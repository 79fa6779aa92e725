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


# Each folder of the core may include its own headers and those of lower layers, never a higher
# one: base is the floor; the library adapters sit on it; models, pictures and sound build on those;
# the result tools on them; the engine on everything.
LAYERS = {"base": 0, "platform": 1, "ort": 1, "models": 2, "vision": 2, "audio": 2, "results": 3, "engine": 4}
LOCAL_INCLUDE = re.compile(r'#\s*include\s*"([a-z_]+)/')


def test_includes_point_down_the_layers():
    offenders = []
    for path in sources("core/src"):
        layer = path.relative_to(ROOT / "core/src").parts[0]
        for target in LOCAL_INCLUDE.findall(path.read_text()):
            if target == "velmora":
                continue
            if target not in LAYERS or LAYERS[target] > LAYERS[layer] or (
                    LAYERS[target] == LAYERS[layer] and target != layer and layer != "engine"):
                offenders.append(f"{path.relative_to(ROOT)} includes {target}/")
    assert offenders == []


def test_public_headers_include_only_public_headers():
    offenders = [str(p.relative_to(ROOT)) for p in sources("core/include")
                 if any(t != "velmora" for t in LOCAL_INCLUDE.findall(p.read_text()))]
    assert offenders == []


def test_every_core_source_is_listed_in_the_build():
    cmake = (ROOT / "CMakeLists.txt").read_text()
    missing = [str(p.relative_to(ROOT)) for folder in ("core/src", "binding", "core/tests")
               for p in (ROOT / folder).rglob("*.cpp") if str(p.relative_to(ROOT)) not in cmake]
    assert missing == []
