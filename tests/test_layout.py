"""The architecture's boundaries, checked rather than hoped for."""

import re
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
THIRD_PARTY = re.compile(
    r'#\s*include\s*[<"](onnxruntime|toml\+\+|jpeglib|turbojpeg|png\.h|spng|openssl/|sndfile|kiss_fft|ft2build|'
    r"freetype|openvino/c/)"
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
# one: base is the floor; the library adapters (ONNX Runtime's, OpenVINO's, the platform's) sit
# on it; models, pictures and sound build on those;
# the result tools on them; the engine on everything.
LAYERS = {
    "base": 0,
    "platform": 1,
    "ort": 1,
    "openvino": 1,
    "models": 2,
    "vision": 2,
    "audio": 2,
    "results": 3,
    "engine": 4,
}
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
    "model_input.hpp": "engine",
    "classify.hpp": "engine",
    "detect_audio.hpp": "engine",
    "audio_layers.hpp": "engine",
    "batch_run.hpp": "engine",
    "frames.hpp": "engine",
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


# The Python package in floors: a module imports modules of lower floors only (deferred imports
# inside functions too), and nothing imports in a circle. The ground floor (the table of tasks among
# it) imports nothing of the package; the walk reads the tasks; the documents and the quantizer sit
# on those, the run model and the package builder on them, the store and the cluster runner on the
# run model, the command-line tool on everything.
PACKAGE = ROOT / "python/velmora_engine"
PACKAGE_FLOORS = {
    "_velmora_engine_core": -1,  # the compiled module, under the ground floor
    "categories": 0,
    "evaluation": 0,
    "events": 0,
    "sound_events": 0,
    "finished": 0,
    "lock": 0,
    "pairing": 0,
    "progress": 0,
    "results": 0,
    "tasks": 0,
    "thresholds": 0,
    "__init__": 1,
    "inputs": 1,
    "reviewed": 1,
    "video": 1,
    "documents": 2,
    "quantize": 2,
    "camtrap": 3,
    "pages": 3,
    "runs": 3,
    "distributed": 4,
    "store": 4,
    "cli": 5,
    "__main__": 6,
}
# Inside the documents: what every format shares, the table, the formats (which may build on one
# another), and reading documents back.
DOCUMENTS_FLOORS = {
    "atomic": 0,
    "atomic_folder": 0,
    "json_stream": 0,
    "names": 0,
    "video_records": 0,
    "registry": 1,
    "run_info": 1,
    "checks": 2,
    "shards": 2,
    "sound": 2,
    "reading": 3,
    "convert": 4,
    "repeats": 4,
    "formats": 4,
    "__init__": 5,
}


def package_modules() -> dict[tuple[str, ...], Path]:
    """Every module of the package by its dotted name's parts below the package (a package's own
    module ends with "__init__")."""
    return {p.relative_to(PACKAGE).with_suffix("").parts: p for p in PACKAGE.rglob("*.py")}


def package_imports(name: tuple[str, ...], path: Path, modules) -> set[tuple[str, ...]]:
    """The modules of the package that a module imports, wherever in it the import stands."""
    import ast

    here = name[:-1]  # the package that holds the module
    found = set()

    def resolve(base: tuple[str, ...], member: str = "") -> tuple[str, ...]:
        if (*base, member)[0] == "_velmora_engine_core":
            return ("_velmora_engine_core",)  # the compiled module, below every floor
        if member and (*base, member) in modules or (*base, member, "__init__") in modules:
            base = (*base, member)
        return base if base in modules else (*base, "__init__")

    for node in ast.walk(ast.parse(path.read_text(), str(path))):
        if isinstance(node, ast.ImportFrom):
            if node.level:
                base = here[: len(here) - (node.level - 1)] + tuple(
                    (node.module or "").split(".") if node.module else ()
                )
            elif node.module and node.module.split(".")[0] == "velmora_engine":
                base = tuple(node.module.split(".")[1:])
            else:
                continue
            for alias in node.names:
                found.add(resolve(base, alias.name))
        elif isinstance(node, ast.Import):
            for alias in node.names:
                if alias.name.split(".")[0] == "velmora_engine":
                    found.add(resolve(tuple(alias.name.split(".")[1:])))
    return found


# Inside the pages: what every page shares, then one module per page (which may share with another).
PAGES_FLOORS = {
    "__init__": 0,
    "html": 0,
    "evaluate": 1,
    "report": 1,
    "repeats": 1,
}
SUB_FLOORS = {"documents": DOCUMENTS_FLOORS, "pages": PAGES_FLOORS}


def floor_of(name: tuple[str, ...]) -> tuple[int, ...]:
    top = name[0]
    if top in SUB_FLOORS and len(name) > 1:
        return PACKAGE_FLOORS[top], SUB_FLOORS[top][name[1]]
    return (PACKAGE_FLOORS[top],)


def test_every_package_module_has_a_floor():
    unplaced = []
    for name in package_modules():
        try:
            floor_of(name)
        except KeyError:
            unplaced.append(".".join(name))
    assert unplaced == []


def test_package_imports_point_down_the_floors():
    modules = package_modules()
    offenders = []
    for name, path in modules.items():
        for target in package_imports(name, path, modules):
            if target[:2] == name[:2] and name[0] == "documents" and name[1] == "formats":
                continue  # one format building on another: only a circle is wrong (below)
            mine, theirs = floor_of(name), floor_of(target)
            if theirs[0] == mine[0] and target[0] == name[0] and len(mine) > 1:
                mine, theirs = mine[1:], theirs[1:]  # two modules of one folder: its own floors
            if theirs[0] >= mine[0]:
                offenders.append(f"{'.'.join(name)} imports {'.'.join(target)}")
    assert offenders == []


def test_package_imports_make_no_circle():
    modules = package_modules()
    graph = {name: package_imports(name, path, modules) for name, path in modules.items()}
    circles = []
    state: dict = {}

    def visit(name, trail):
        state[name] = "open"
        for target in sorted(graph.get(name, ())):
            if state.get(target) == "open":
                circles.append(" -> ".join(".".join(m) for m in [*trail[trail.index(target) :], target]))
            elif target not in state:
                visit(target, [*trail, target])
        state[name] = "done"

    for name in sorted(graph):
        if name not in state:
            visit(name, [name])
    assert circles == []
