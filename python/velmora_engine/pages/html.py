"""What every page shares: escaping, the page shell with its inline style, data handed to the
page's script, and small inline SVG charts readable without scripts."""

import html
import json
import os
import urllib.parse
from typing import Iterable, Optional, Sequence

# The page may load only what lies beside it (thumbnails, pictures on disk) and its own inline
# style and script: a browser refuses anything else, so a page never reaches the internet.
_POLICY = (
    "default-src 'none'; img-src file: data: 'self'; style-src 'unsafe-inline'; "
    "script-src 'unsafe-inline'; base-uri 'none'; form-action 'none'"
)

_STYLE = """
body { font: 14px/1.4 system-ui, sans-serif; margin: 1.5em; color: #222; background: #fff; }
h1 { font-size: 1.5em; margin: 0 0 .3em; } h2 { font-size: 1.2em; margin: 1.4em 0 .4em; }
table { border-collapse: collapse; margin: .4em 0; } th, td { border: 1px solid #ccc; padding: .2em .5em; }
th { background: #f3f3f3; text-align: left; } td.n { text-align: right; font-variant-numeric: tabular-nums; }
.muted { color: #666; } .cards { display: flex; flex-wrap: wrap; gap: .8em; }
.card { border: 1px solid #ccc; border-radius: 4px; padding: .5em; max-width: 420px; }
.thumbs { display: flex; flex-wrap: wrap; gap: .4em; } .thumbs img { max-height: 160px; border: 1px solid #ddd; }
svg text { font: 11px system-ui, sans-serif; fill: #333; }
"""


def esc(text: object) -> str:
    """`text` as HTML text or attribute value."""
    return html.escape(str(text), quote=True)


def script_data(value: object) -> str:
    """`value` as JSON that can stand inside a <script> element: no "</script>", no "<!--", and no
    line separators that would end a JavaScript string."""
    text = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    return (
        text.replace("<", "\\u003c")
        .replace(">", "\\u003e")
        .replace("&", "\\u0026")
        .replace("\u2028", "\\u2028")
        .replace("\u2029", "\\u2029")
    )


def file_link(target, page_folder) -> str:
    """A relative URL from a page in `page_folder` to the file `target`, each byte of its path
    percent-encoded as needed (a name that is not valid UTF-8 included)."""
    relative = os.path.relpath(os.fsencode(os.path.abspath(target)), os.fsencode(os.path.abspath(page_folder)))
    return urllib.parse.quote(relative, safe="/")


def page(title: str, body: str, script: Optional[str] = None, style: str = "") -> str:
    """A whole page: `body` is HTML already escaped where needed; `script`, inline JavaScript."""
    parts = [
        "<!DOCTYPE html>",
        '<html lang="en"><head><meta charset="utf-8">',
        f'<meta http-equiv="Content-Security-Policy" content="{_POLICY}">',
        '<meta name="viewport" content="width=device-width, initial-scale=1">',
        f"<title>{esc(title)}</title>",
        f"<style>{_STYLE}{style}</style>",
        "</head><body>",
        body,
    ]
    if script:
        parts.append(f"<script>{script}</script>")
    parts.append("</body></html>")
    return "\n".join(parts) + "\n"


def table(header: Sequence[str], rows: Iterable[Sequence[object]], numeric_from: int = 1) -> str:
    """An HTML table; cells from column `numeric_from` on are right-aligned numbers."""
    out = ["<table><thead><tr>", *(f"<th>{esc(h)}</th>" for h in header), "</tr></thead><tbody>"]
    for row in rows:
        out.append("<tr>")
        for i, cell in enumerate(row):
            out.append(f'<td class="n">{esc(cell)}</td>' if i >= numeric_from else f"<td>{esc(cell)}</td>")
        out.append("</tr>")
    out.append("</tbody></table>")
    return "".join(out)


def bars(values: Sequence[tuple[str, float]], width: int = 360, height: int = 120, title: str = "") -> str:
    """A bar chart of (label, value) as inline SVG, labels under the bars."""
    top = max((v for _, v in values), default=0) or 1
    n = max(len(values), 1)
    step = width / n
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height + 30}" role="img">']
    if title:
        out.append(f"<title>{esc(title)}</title>")
    for i, (label, value) in enumerate(values):
        h = (value / top) * height
        x = i * step
        out.append(
            f'<rect x="{x + 1:.1f}" y="{height - h:.1f}" width="{max(step - 2, 1):.1f}" height="{h:.1f}" '
            f'fill="#4a7bb7"><title>{esc(label)}: {esc(value)}</title></rect>'
        )
        if n <= 24:
            out.append(f'<text x="{x + step / 2:.1f}" y="{height + 14}" text-anchor="middle">{esc(label)}</text>')
    out.append("</svg>")
    return "".join(out)


def lines(
    series: Sequence[tuple[str, Sequence[tuple[float, float]]]],
    width: int = 360,
    height: int = 200,
    x_label: str = "",
    y_label: str = "",
) -> str:
    """Curves of (x, y) points with x and y in [0, 1] as inline SVG, one colour per series, with a
    legend."""
    colours = ["#4a7bb7", "#d9822b", "#3a9e5c", "#b23b3b", "#7a5cad", "#8c6d31"]
    pad = 30
    w, h = width - pad, height - pad
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height + 16 * len(series)}" role="img">']
    out.append(f'<rect x="{pad}" y="0" width="{w}" height="{h}" fill="none" stroke="#999"/>')
    out.append(f'<text x="{pad + w / 2}" y="{h + 22}" text-anchor="middle">{esc(x_label)}</text>')
    out.append(
        f'<text x="10" y="{h / 2}" transform="rotate(-90 10 {h / 2})" text-anchor="middle">{esc(y_label)}</text>'
    )
    # Both axes run from 0 to 1: their ends and middles, under the frame and inside its left edge.
    for tick, anchor, dy in ((0.0, "start", -3), (0.5, "middle", 4), (1.0, "end", 11)):
        out.append(f'<text x="{pad + tick * w:.1f}" y="{h + 11}" text-anchor="{anchor}">{tick:g}</text>')
        out.append(f'<text x="{pad + 3}" y="{h - tick * h + dy:.1f}">{tick:g}</text>')
    for i, (name, points) in enumerate(series):
        colour = colours[i % len(colours)]
        path = " ".join(f"{pad + x * w:.1f},{h - y * h:.1f}" for x, y in points)
        out.append(f'<polyline points="{path}" fill="none" stroke="{colour}" stroke-width="1.5"/>')
        if len(points) == 1:  # a polyline of one point draws nothing
            x, y = points[0]
            out.append(f'<circle cx="{pad + x * w:.1f}" cy="{h - y * h:.1f}" r="2.5" fill="{colour}"/>')
        out.append(f'<text x="{pad}" y="{height + 12 + 16 * i}" fill="{colour}">{esc(name)}</text>')
    out.append("</svg>")
    return "".join(out)
