"""Names and numbers, one rule for every format.

Numbering: a category's id is its label's index in its model's label list plus one ("1" is the
first label); in a detect-and-classify run, the classifier's categories are numbered the same way
in their own list (`classification_categories`), and in COCO, where both share one list, from 1001
on.

Names: every file name in a document is valid UTF-8. A name that is not valid UTF-8, or that holds
a "%" followed by two hex digits, is written percent-escaped: each byte that is not part of valid
UTF-8 as %XX and each "%" as %25 (`document_name`); percent-decoding every name that holds "%XX"
gives back the bytes of every name (`original_name`).
"""

import re

_PERCENT_HEX = re.compile(r"%[0-9A-Fa-f]{2}")


def document_name(name: str) -> str:
    """The name as a document writes it (see this module's docstring); `name` holds the bytes of a
    name that is not valid UTF-8 as lone surrogates (Python's surrogateescape)."""
    if name.isascii() and "%" not in name:  # most names: nothing to escape
        return name
    try:
        name.encode("utf-8")
        if not _PERCENT_HEX.search(name):
            return name
    except UnicodeEncodeError:
        pass
    raw = name.encode("utf-8", "surrogateescape")
    out = []
    for part in raw.decode("utf-8", "surrogateescape"):
        code = ord(part)
        if 0xDC80 <= code <= 0xDCFF:
            out.append(f"%{code - 0xDC00:02X}")
        elif part == "%":
            out.append("%25")
        else:
            out.append(part)
    return "".join(out)


def original_name(written: str) -> bytes:
    """The bytes of a name as `document_name` wrote it."""
    if not _PERCENT_HEX.search(written):
        return written.encode("utf-8")
    return re.sub(rb"%([0-9A-Fa-f]{2})", lambda m: bytes([int(m.group(1), 16)]), written.encode("utf-8"))


def precision(settings: dict) -> str:
    """Review precision (the default): confidences to 3 decimals and coordinates to 4, as review
    tools read them; full precision keeps every float as the engine gave it."""
    return "full" if settings.get("precision") == "full" else "review"


def rounder(settings: dict, digits: int):
    """The sound documents' rounding, the same as the core's writers apply to the others."""
    if precision(settings) == "full":
        return lambda x: x
    return lambda x: round(x, digits)


def category(index: int) -> str:
    return str(index + 1)


def by_number(categories: dict) -> dict:
    return dict(sorted(categories.items(), key=lambda kv: int(kv[0])))
