"""The architecture's boundaries, checked rather than hoped for."""

import re
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
THIRD_PARTY = re.compile(
    r'#\s*include\s*[<"](onnxruntime|toml\+\+|jpeglib|turbojpeg|png\.h|spng|openssl/|sndfile|kiss_fft|ft2build|'
    r"freetype)"
)


def sources(folder):
    return [p for p in (ROOT / folder).rglob("*") if p.suffix in {".cpp", ".hpp", ".h", ".cc", ".def"}]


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
            if (
                target not in LAYERS
                or LAYERS[target] > LAYERS[layer]
                or (LAYERS[target] == LAYERS[layer] and target != layer and layer != "engine")
            ):
                offenders.append(f"{path.relative_to(ROOT)} includes {target}/")
    assert offenders == []


# The layer that implements each public header. A source may include a public header of its own
# layer or a lower one: a header is an interface into its layer, not a way around the layering.
PUBLIC_HEADERS = {
    "error.hpp": "base",
    "log.hpp": "base",
    "number_text.hpp": "base",
    "records.hpp": "base",
    "file_io.hpp": "base",
    "manifest.hpp": "models",
    "manifest_methods.def": "models",
    "catalog.hpp": "models",
    "integrity.hpp": "models",
    "capture.hpp": "vision",
    "day_night.hpp": "results",
    "summary.hpp": "results",
    "export.hpp": "results",
    "render.hpp": "results",
    "engine.hpp": "engine",
    "model_handle.hpp": "engine",
    "detect.hpp": "engine",
    "classify.hpp": "engine",
    "detect_audio.hpp": "engine",
    "audio_layers.hpp": "engine",
    "batch_run.hpp": "engine",
}
PUBLIC_INCLUDE = re.compile(r'#\s*include\s*"velmora/([a-z_]+\.(?:hpp|def))"')


def test_every_public_header_has_a_layer():
    present = {p.name for p in (ROOT / "core/include/velmora").iterdir()}
    assert present == set(PUBLIC_HEADERS)


def test_public_headers_are_included_from_their_layer_or_above():
    offenders = []
    for path in sources("core/src") + sources("core/include"):
        if (ROOT / "core/src") in path.parents:
            level = LAYERS[path.relative_to(ROOT / "core/src").parts[0]]
        else:
            level = LAYERS[PUBLIC_HEADERS[path.name]]
        for header in PUBLIC_INCLUDE.findall(path.read_text()):
            if LAYERS[PUBLIC_HEADERS[header]] > level:
                offenders.append(f"{path.relative_to(ROOT)} includes velmora/{header}")
    assert offenders == []


def test_public_headers_include_only_public_headers():
    offenders = [
        str(p.relative_to(ROOT))
        for p in sources("core/include")
        if any(t != "velmora" for t in LOCAL_INCLUDE.findall(p.read_text()))
    ]
    assert offenders == []


def test_every_core_source_is_listed_in_the_build():
    cmake = (ROOT / "CMakeLists.txt").read_text()
    missing = [
        str(p.relative_to(ROOT))
        for folder in ("core/src", "binding", "core/tests")
        for p in (ROOT / folder).rglob("*.cpp")
        if str(p.relative_to(ROOT)) not in cmake
    ]
    assert missing == []
