"""Progress of a run on stderr: a bar on a terminal, a line every `every` files otherwise."""

import sys
import time


class Progress:
    def __init__(self, total: int, done: int, failed: int, quiet: bool, every: int = 100):
        self.total, self.quiet, self.every = total, quiet, every
        self.done, self.failed = done, failed
        self.start = time.monotonic()
        self.started_at = done
        self.bar = None
        if not quiet and sys.stderr.isatty():
            try:
                from tqdm import tqdm

                self.bar = tqdm(total=total, initial=done, unit="file", file=sys.stderr)
            except ImportError:
                pass

    def step(self, failed: bool) -> None:
        self.done += 1
        self.failed += failed
        if self.bar is not None:
            self.bar.update(1)
            if failed:
                self.bar.set_postfix(failed=self.failed, refresh=False)
        elif not self.quiet and (self.done % self.every == 0 or self.done == self.total):
            rate = (self.done - self.started_at) / max(time.monotonic() - self.start, 1e-9)
            print(f"{self.done}/{self.total} files, {self.failed} failed, {rate:.1f} files/s", file=sys.stderr)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()
