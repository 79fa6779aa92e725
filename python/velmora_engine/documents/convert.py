"""A finished document of this tool rewritten in another format, without any model."""

from pathlib import Path

from .reading import read_document
from .registry import FORMATS, FormatError, Labels, write_document


def convert(source: Path, format_name: str, output: Path) -> int:
    """Rewrites a finished document of this tool (a batch JSON or a sound JSON) in another format,
    without any model, with the source's completion time; a record that this tool does not write
    stops it with a `FormatError` naming the record. Returns the number of records."""
    settings, records = read_document(source)
    target = FORMATS[format_name]
    if settings["task"] not in target.carries:
        raise FormatError(
            f"--format {format_name} cannot hold the results of {settings['task']}; it holds "
            f"those of {', '.join(sorted(target.carries))}"
        )
    settings["format"] = format_name
    labels: Labels = {}
    count = 0

    def encoded():
        nonlocal count
        for file, failure, result, deployment, event in records:
            count += 1
            if failure is not None:
                yield file, failure, None, deployment, event
                continue
            if format_name.startswith("coco") and result.get("image_size") is None:
                raise FormatError(
                    f"{source} holds no picture sizes, which COCO needs; run the tool with --format coco instead"
                )
            text, met = target.encode(result, settings)
            for kind, key, name in met:
                labels.setdefault(kind, {}).setdefault(key, name)
            yield file, None, text, deployment, event

    write_document(output, encoded, settings, labels)
    return count
