"""The shell and Python blocks of README.md and docs/*.md, run as a reader would run them.

Each page's blocks run in order in a fresh copy of a prepared folder: the model directory the pages
describe (their manifests taken from the pages' own TOML blocks, over small real ONNX models),
pictures with capture times, a recording, and the Camtrap DP metadata file of the publishing page.
Shell blocks run under bash with the tool as `python -m velmora_engine`; a page's Python blocks
share one interpreter, so that a later block uses the engine an earlier one made. A block that
cannot run here says so in an HTML comment just before it (`<!-- not run: why -->`).
"""

import json
import os
import re
import shutil
import subprocess
import sys
import textwrap
import tomllib
import warnings
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

from support import audio, hardware, images, models

ROOT = Path(__file__).resolve().parent.parent
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]

if os.environ.get("VELMORA_SANITIZED"):
    # Pure Python over the command-line tool and the package's calls, run by the plain suite.
    pytest.skip("runs in the plain suite", allow_module_level=True)

RUN = {"sh": "sh", "bash": "sh", "python": "python"}
# Languages that look runnable but that this test does not run: a block in one of them is a fault.
UNSUPPORTED = {"shell", "console", "py", "pycon", "zsh"}
NOT_RUN = re.compile(r"^\s*<!--\s*not run:\s*(.+?)\s*-->\s*$")
# A block that needs what a machine may lack says so (`<!-- needs: openvino-cpu -->`): it runs where
# the thing itself says it is there, and is reported with its answer elsewhere.
NEEDS_COMMENT = re.compile(r"^\s*<!--\s*needs:\s*(\S+)\s*-->\s*$")
NEEDS = {"openvino-cpu": hardware.openvino_cpu_missing}
FENCE = re.compile(r"^( *)```(\S*)\s*$")

# What the pages name and what stands in for it here. {world} is the page's prepared folder,
# {python} this interpreter, {root} the repository.
SUBSTITUTIONS = [
    (re.compile(r"(?<![\w.])/data/"), "{world}/data/"),
    (re.compile(r"\bvelmora-engine-cli\b"), '"{python}" -m velmora_engine'),
    (re.compile(r"^make demo$", re.M), '"{python}" "{root}/scripts/demo.py" "{world}/demo"'),
]


class Block:
    def __init__(self, page, line, language, text, not_run, needs):
        self.page, self.line, self.language, self.text, self.not_run = page, line, language, text, not_run
        self.needs = needs

    @property
    def where(self):
        return f"{self.page.relative_to(ROOT)}:{self.line}"


def blocks(page):
    """The fenced blocks of a page, each with the reason it is not run when a comment gives one."""
    lines = page.read_text().splitlines()
    found, i, reason, needs = [], 0, None, None
    while i < len(lines):
        fence = FENCE.match(lines[i])
        if not fence:
            comment, needed = NOT_RUN.search(lines[i]), NEEDS_COMMENT.search(lines[i])
            if comment:
                reason = comment.group(1)
            elif needed:
                needs = needed.group(1)
            elif lines[i].strip():
                reason = needs = None
            i += 1
            continue
        # A block inside a list item is indented with it.
        indent, start, body = len(fence.group(1)), i + 1, []
        i += 1
        while i < len(lines) and not lines[i].lstrip().startswith("```"):
            body.append(lines[i][indent:] if not lines[i][:indent].strip() else lines[i].lstrip())
            i += 1
        found.append(Block(page, start, fence.group(2).lower(), "\n".join(body) + "\n", reason, needs))
        reason = needs = None
        i += 1
    return found


def all_blocks():
    return [b for page in PAGES for b in blocks(page)]


def substitute(text, world):
    values = {"world": str(world), "python": sys.executable, "root": str(ROOT)}
    for pattern, replacement in SUBSTITUTIONS:
        text = pattern.sub(replacement.format(**values).replace("\\", "\\\\"), text)
    return text


# ---- the prepared folder -------------------------------------------------------------------------


def _wildlife():
    # Two candidates of the YOLOv5 Detect layer's rows: centre, size (input pixels), objectness,
    # the three class scores.
    rows = [[640, 500, 300, 200, 0.9, 0.95, 0.02, 0.01], [300, 300, 100, 80, 0.6, 0.1, 0.8, 0.05]]
    return models.constant_outputs([np.array([rows], np.float32)], input_hw=(1280, 1280))


def _yolov8():
    columns = np.array([[320, 100], [320, 100], [120, 40], [80, 40], [0.9, 0.05], [0.05, 0.7]], np.float32)
    return models.constant_outputs([columns[None]], input_hw=(640, 640), convolution=True)  # quantize has work


def _e2e():
    return models.constant_outputs([np.array([[[100, 120, 300, 360, 0.8, 0]]], np.float32)], input_hw=(640, 640))


def _birds():
    weights = np.random.default_rng(3).normal(0, 4, (3, 6))
    return audio.raw_classifier(160000, weights)


# Model id -> its ONNX graph and the lines of its label file; the manifests come from the pages.
MODELS = {
    "wildlife": (_wildlife, ["animal", "person", "vehicle"]),
    "species": (lambda: models.colour_classifier((224, 224)), ["0,Vulpes vulpes", "1,Lutra lutra", "2,Meles meles"]),
    "e2e-detector": (_e2e, ["animal,0", "person,1"]),
    "yolov8n": (_yolov8, ["animal", "person"]),
    "seal-points": (lambda: models.heatmap_from_input((512, 512)), ["seal"]),
    "frog-detector": (lambda: audio.mel_detector(128, scale=0.1, bias=2.0), ["frog"]),
    "bird-classifier": (
        _birds,
        [
            "Turdus merula",
            "Erithacus rubecula",
            "Parus major",
            "Fringilla coelebs",
            "Sylvia atricapilla",
            "Troglodytes troglodytes",
        ],
    ),
}


def documented_toml():
    """Every TOML block of the pages, parsed, by what it describes."""
    manifests, metadata = {}, None
    for block in all_blocks():
        if block.language != "toml":
            continue
        data = tomllib.loads(block.text)
        if "model" in data:
            manifests.setdefault(data["model"]["id"], block.text)
        elif "project" in data:
            metadata = block.text
    return manifests, metadata


def picture(path, pixels, taken=None):
    path.parent.mkdir(parents=True, exist_ok=True)
    exif = Image.Exif()
    if taken:
        exif.get_ifd(0x8769)[0x9003] = taken  # DateTimeOriginal
    Image.fromarray(pixels).save(path, quality=90, exif=exif)


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    root = tmp_path_factory.mktemp("world")
    manifests, metadata = documented_toml()
    assert metadata, "no Camtrap DP metadata block in the pages"
    (root / "otters.toml").write_text(metadata)
    missing = sorted(set(MODELS) - set(manifests))
    assert not missing, f"models without a manifest in the pages: {missing}"
    for model_id, (graph, labels) in MODELS.items():
        manifest = tomllib.loads(manifests[model_id])
        folder = root / "data" / "models" / model_id
        folder.mkdir(parents=True)
        (folder / "manifest.toml").write_text(manifests[model_id])
        models.save(graph(), folder / manifest["model"]["file"])
        (folder / manifest["labels"]["file"]).write_text("\n".join(labels) + "\n")
    # The file the first detector's page copies into its folder.
    shutil.copy(root / "data/models/wildlife/wildlife_v5.onnx", root / "wildlife_v5.onnx")

    season = root / "data" / "season2026"
    day, night = images.photo_like(320, 240, seed=1), (images.photo_like(320, 240, seed=2) // 8)
    picture(season / "cam01/IMG_0001.JPG", day, "2026:05:03 14:10:05")
    picture(season / "cam01/IMG_0002.JPG", night, "2026:05:03 23:40:12")
    picture(season / "cam02/IMG_0001.JPG", images.photo_like(320, 240, seed=3), "2026:05:04 06:02:44")
    picture(root / "data/crops/crop_0001.jpg", images.photo_like(224, 224, seed=4))

    try:  # the clips of the videos page, where the video extra is installed
        from support import videos

        (root / "data/clips/cam03").mkdir(parents=True)
        videos.write(root / "data/clips/cam03/CLIP_0001.MP4", frames=30, rate=10, width=320, height=240,
                     pixels=lambda n: videos.picture(n, 320, 240), creation_time="2026-05-04T06:03:10Z")  # fmt: skip
    except ImportError:
        pass

    rate = 16000
    tone = audio.tone(8.0, rate, frequency=1200.0, amplitude=0.3, seed=5)
    for name in ("rec01/20240612_2100.wav", "recordings/20240613_0400.wav"):
        (root / "data" / name).parent.mkdir(parents=True, exist_ok=True)
        audio.write_wav(root / "data" / name, audio.to_int16(tone), rate)
    return root


@pytest.fixture
def page_folder(world, tmp_path):
    folder = tmp_path / "page"
    shutil.copytree(world, folder, symlinks=True)
    return folder


# ---- running blocks -----------------------------------------------------------------------------

# A page's Python blocks run in one interpreter, in order: each block arrives as a JSON line on
# stdin, and its outcome goes back on the interpreter's original stdout (the blocks' own output
# goes to stderr, which the test keeps).
WORKER = textwrap.dedent(
    """
    import json, os, sys, traceback
    answers = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    scope = {"__name__": "__main__"}
    for line in sys.stdin:
        block = json.loads(line)
        print(f"--- block at {block['where']}", flush=True)
        try:
            exec(compile(block["code"], block["where"], "exec"), scope)
            answers.write(json.dumps({"ok": True}) + "\\n")
        except BaseException:
            answers.write(json.dumps({"ok": False, "error": traceback.format_exc()}) + "\\n")
        answers.flush()
    """
)


class PythonSession:
    def __init__(self, folder):
        self.log = open(folder / ".python-blocks.log", "w+")
        self.process = subprocess.Popen(
            [sys.executable, "-c", WORKER], cwd=folder, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=self.log, text=True,
        )  # fmt: skip

    def run(self, block, code):
        self.log.seek(0, os.SEEK_END)
        start = self.log.tell()
        self.process.stdin.write(json.dumps({"where": block.where, "code": code}) + "\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline()
        self.log.flush()
        self.log.seek(start)
        output = self.log.read()
        if not answer:
            return False, f"the interpreter ended\n{output}"
        answer = json.loads(answer)
        return answer["ok"], answer.get("error", "") + output

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=60)
        self.log.close()


def run_shell(code, folder):
    done = subprocess.run(
        ["bash", "-e", "-o", "pipefail", "-c", code], cwd=folder, capture_output=True, text=True, timeout=120
    )
    return done.returncode == 0, f"exit status {done.returncode}\n{done.stdout}{done.stderr}"


@pytest.mark.parametrize("page", PAGES, ids=[str(p.relative_to(ROOT)) for p in PAGES])
def test_every_block_of_the_page_runs(page, page_folder):
    python = None
    try:
        for block in blocks(page):
            if block.language in UNSUPPORTED:
                pytest.fail(f"{block.where}: a ```{block.language} block; write ```sh or ```python")
            if block.language not in RUN or block.not_run:
                continue
            if block.needs:
                assert block.needs in NEEDS, f"{block.where}: needs {block.needs}, which this test cannot ask about"
                lacking = NEEDS[block.needs]()
                if lacking:
                    warnings.warn(f"not run here: {block.where}: {lacking}", stacklevel=1)
                    continue
            code = substitute(block.text, page_folder)
            if RUN[block.language] == "sh":
                ok, output = run_shell(code, page_folder)
            else:
                python = python or PythonSession(page_folder)
                ok, output = python.run(block, code)
            assert ok, f"the block at {block.where} failed:\n{block.text}\n{output}"
    finally:
        if python:
            python.close()


def test_blocks_not_run_are_few_and_say_why():
    skipped = [b for b in all_blocks() if b.language in RUN and b.not_run]
    runnable = [b for b in all_blocks() if b.language in RUN]
    for block in skipped:
        warnings.warn(f"not run: {block.where} ({block.language}): {block.not_run}", stacklevel=1)
    assert runnable, "no runnable block found"
    assert len(skipped) * 4 <= len(runnable), [b.where for b in skipped]
    # A comment that stands before no block of its own is a slip of the pen.
    for page in PAGES:
        marked = sum(1 for line in page.read_text().splitlines() if NOT_RUN.match(line))
        assert marked == sum(1 for b in blocks(page) if b.not_run), f"{page.name}: a not-run comment before no block"


def named(option, text):
    return re.search(rf"(?<![\w-]){re.escape(option)}(?![\w-])", text) is not None


def test_the_reference_names_every_command_and_option():
    from velmora_engine import cli

    reference = (ROOT / "docs" / "reference.md").read_text()
    top = cli.parser()
    commands = next(a for a in top._actions if a.dest == "command").choices
    missing = []
    for name, parser in commands.items():
        section = re.search(rf"^### `{re.escape(name)}`\n(.*?)(?=^### |^## |\Z)", reference, re.M | re.S)
        if not section:
            missing.append(name)
            continue
        for action in parser._actions:
            for option in action.option_strings:
                if option.startswith("--") and option != "--help" and not named(option, section.group(1)):
                    missing.append(f"{name} {option}")
    for action in top._actions:
        for option in action.option_strings:
            if option.startswith("--") and option != "--help" and not named(option, reference):
                missing.append(option)
    assert missing == []
