"""What every page the tool writes shares: the shell, escaping and data for scripts, opened in
headless Chromium; and the browser harness itself, which must see what a broken page does."""

import json
import os

import pytest

from support import browser
from velmora_engine.pages import html

# The pages are Python, HTML and Chromium; the engine code they reach (the thumbnails) is checked
# under the sanitizers by test_thumbnails. The plain suite runs them.
pytestmark = pytest.mark.skipif(bool(os.environ.get("VELMORA_SANITIZED")), reason="runs in the plain suite")


def write(tmp_path, body, script=None):
    path = tmp_path / "index.html"
    path.write_text(html.page("A <season>", body, script), encoding="utf-8")
    return path


def test_names_from_files_stay_text_and_data_reaches_the_script(tmp_path):
    hostile = 'cam"1</script><img src=x onerror=alert(1)>\u2028'
    body = f'<h1 id="name">{html.esc(hostile)}</h1><p id="out"></p>'
    script = (
        f"const data = {html.script_data({'name': hostile})}; document.getElementById('out').textContent = data.name;"
    )
    with browser.opened(write(tmp_path, body, script), screenshot=tmp_path / "page.png") as visit:
        assert visit.page.text_content("#name") == hostile
        assert visit.page.text_content("#out") == hostile
        assert visit.page.title() == "A <season>"
        assert visit.page.locator("img").count() == 0
        visit.assert_clean()
    assert (tmp_path / "page.png").stat().st_size > 0


@pytest.mark.parametrize(
    "body, script, problem",
    [
        ('<img src="https://example.org/x.png">', None, "failed request: https://example.org"),  # refused by the policy
        ('<img src="missing.png">', None, "failed request"),
        ("<p>x</p>", "undefined_function();", "script error"),
        ("<p>x</p>", "console.error('broken');", "console error"),
    ],
)
def test_the_harness_sees_what_a_broken_page_does(tmp_path, body, script, problem):
    with browser.opened(write(tmp_path, body, script)) as visit:
        visit.page.wait_for_timeout(100)
        assert any(p.startswith(problem) for p in visit.problems()), visit.problems()


def test_charts_are_svg_with_their_values_as_text(tmp_path):
    body = html.bars([("deer", 3), ("fox", 1)], title="per category") + html.lines(
        [("deer", [(0.0, 1.0), (1.0, 0.5)])], x_label="threshold", y_label="recall"
    )
    with browser.opened(write(tmp_path, body)) as visit:
        titles = visit.page.locator("rect > title").all_text_contents()
        assert titles == ["deer: 3", "fox: 1"]
        assert visit.page.locator("polyline").count() == 1
        visit.assert_clean()


def test_data_for_scripts_round_trips_through_json():
    value = {"a": "</script><!--", "b": [1.5, None, "\u2029&"]}
    assert json.loads(html.script_data(value)) == value
    assert "<" not in html.script_data(value) and ">" not in html.script_data(value)
