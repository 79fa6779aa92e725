"""The formats, a module each: every module of this folder registers its row of the table of formats
(`registry.register`) when it is imported, and each is imported here.

A new format is a module here (its writer, its merge if shards of it can be joined, and its row)
plus its tests. The formats below are listed by --help in this order; any other module of this
folder is listed after them, by name.
"""

import importlib
import pkgutil

LISTED = ("megadet", "coco", "coco_results", "csv_table", "sound_json", "raven", "audacity", "camtrap_dp")


def _load() -> None:
    found = [m.name for m in pkgutil.iter_modules(__path__) if not m.name.startswith("_")]
    for name in sorted(found, key=lambda n: (LISTED.index(n) if n in LISTED else len(LISTED), n)):
        importlib.import_module(f"{__name__}.{name}")


_load()
