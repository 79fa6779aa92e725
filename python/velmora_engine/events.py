"""Events: the pictures of one deployment, in order of capture time, whose gaps are at most a given
number of seconds form one event (a visit: a burst or a sequence of pictures of it). A picture
without a capture time is an event of its own. Events are numbered per deployment in that order:
"{deployment}#{n}"."""

import datetime
from typing import Optional


def moment(captured: Optional[str]) -> Optional[datetime.datetime]:
    """A capture time as a naive local time: the pictures of one deployment come from one camera."""
    if not captured:
        return None
    try:
        return datetime.datetime.fromisoformat(captured).replace(tzinfo=None)
    except ValueError:
        return None


def sort_key(deployment: str, captured: Optional[str]):
    """The order in which pictures are fed to `Events`: by deployment, then by time, untimed last."""
    when = moment(captured)
    return deployment, when is None, when or datetime.datetime.min


class Events:
    """Feed pictures in `sort_key` order; each gets its event id."""

    def __init__(self, gap_s: float):
        self.gap_s = gap_s
        self.deployment: Optional[str] = None
        self.number = 0
        self.last: Optional[datetime.datetime] = None

    def number_of(self, deployment, captured: Optional[str]) -> int:
        """The number of the picture's event in its deployment (any value that names it)."""
        when = moment(captured)
        if deployment != self.deployment:
            self.deployment, self.number, self.last = deployment, 0, None
        if when is None or self.last is None or (when - self.last).total_seconds() > self.gap_s:
            self.number += 1
        self.last = when
        return self.number

    def event_of(self, deployment: str, captured: Optional[str]) -> str:
        return f"{deployment}#{self.number_of(deployment, captured)}"
