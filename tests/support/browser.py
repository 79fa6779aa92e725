"""Pages the tool writes, opened from disk in headless Chromium (Debian's, driven by Playwright):
what a reader's browser would do with them, with every console error, script error and request
kept, so that a test can require none failed and none left the disk."""

import contextlib
import os
import shutil
from dataclasses import dataclass, field
from pathlib import Path
from typing import Iterator, Optional

CHROMIUM = os.environ.get("VELMORA_CHROMIUM", "/usr/bin/chromium")


@dataclass
class Visit:
    page: object  # playwright.sync_api.Page
    console_errors: list[str] = field(default_factory=list)
    script_errors: list[str] = field(default_factory=list)
    failed_requests: list[str] = field(default_factory=list)
    outside_requests: list[str] = field(default_factory=list)
    downloads: list[Path] = field(default_factory=list)

    def problems(self) -> list[str]:
        return (
            [f"console error: {t}" for t in self.console_errors]
            + [f"script error: {t}" for t in self.script_errors]
            + [f"failed request: {t}" for t in self.failed_requests]
            + [f"request off the disk: {t}" for t in self.outside_requests]
        )

    def assert_clean(self) -> None:
        assert self.problems() == [], "\n".join(self.problems())


@contextlib.contextmanager
def opened(page_file: Path, screenshot: Optional[Path] = None, downloads: Optional[Path] = None) -> Iterator[Visit]:
    """Opens `page_file` in headless Chromium. Every request that is not for a file: URL is refused
    (and recorded); a screenshot of the whole page is written to `screenshot` when the test is done
    with it. Downloads the page starts are saved into `downloads`."""
    from playwright.sync_api import sync_playwright

    if shutil.which(CHROMIUM) is None and not Path(CHROMIUM).exists():
        raise RuntimeError(f"no Chromium at {CHROMIUM}: scripts/setup.sh installs Debian's chromium")
    # The browser and Playwright's driver are not ours: under the sanitized suite they must not
    # inherit its preloaded runtime.
    preload = os.environ.pop("LD_PRELOAD", None)
    try:
        playwright = sync_playwright().start()  # its driver starts now, and starts the browser later
    finally:
        if preload is not None:
            os.environ["LD_PRELOAD"] = preload
    try:
        # --no-sandbox: the test machines run as root, where Chromium's sandbox refuses to start.
        browser = playwright.chromium.launch(executable_path=CHROMIUM, args=["--no-sandbox"])
        try:
            context = browser.new_context(accept_downloads=True)
            page = context.new_page()
            visit = Visit(page)
            page.on("console", lambda m: visit.console_errors.append(m.text) if m.type == "error" else None)
            page.on("pageerror", lambda e: visit.script_errors.append(str(e)))
            page.on("requestfailed", lambda r: visit.failed_requests.append(f"{r.url} ({r.failure})"))

            def only_files(route):
                if route.request.url.startswith("file:"):
                    route.continue_()
                else:
                    visit.outside_requests.append(route.request.url)
                    route.abort()

            page.route("**/*", only_files)
            page.goto(Path(page_file).resolve().as_uri())
            page.wait_for_load_state("load")
            yield visit
            if screenshot is not None:
                page.screenshot(path=str(screenshot), full_page=True)
        finally:
            browser.close()
    finally:
        playwright.stop()


def download(visit: Visit, click_selector: str, folder: Path) -> Path:
    """Clicks `click_selector` on the page and returns the file the page offered for download,
    saved into `folder`."""
    with visit.page.expect_download() as started:
        visit.page.click(click_selector)
    got = started.value
    target = Path(folder) / got.suggested_filename
    got.save_as(str(target))
    visit.downloads.append(target)
    return target
