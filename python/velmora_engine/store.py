"""The run store: one SQLite database beside the output that holds a run's settings, its fixed list
of files and every finished file's record.

SQLite in WAL mode, because a commit there is atomic and durable at once: a kill, an interrupt or a
power cut at any instant leaves the database as of its last commit, and opening it again (a
resume) only reads, never rewrites what is there. Records are committed in groups, at most
`COMMIT_SECONDS` apart, with a full sync, so a stop loses at most the files of the last fraction of
a second, never an earlier one. The files are written once, in the run's order, when the run starts;
from then on the run is that list, so a resume neither walks the folders again nor picks up files
added since.

SQLite opens the store, its log and its index following symbolic links: before it opens them, a
link or anything else but a regular file at one of their paths is refused, and a new store is
created by this module as a new file (O_EXCL, O_NOFOLLOW) before SQLite opens it.

Each finished file's record keeps the size and modification time the file had just before the engine
read it, so that a resume can tell the files that changed since from those its results are of. A
failure of the run (out of memory) leaves a file pending with its cause; a file that fails so, the
same way, in `RETRY_RUNS` runs in a row is recorded as failed, so that a run resubmitted until it
succeeds ends.
"""

import json
import os
import sqlite3
import time
from typing import Callable, Iterable, Iterator, NamedTuple, Optional

from .events import Events
from .inputs import deployment_of, distinct_drawing_name, drawing_name
from .lock import odd_file
from .runs import Item, LookAhead, Stamp, stamp
from .tasks import DEFAULT_VIDEO_SETTINGS, PICTURES, task_of

SCHEMA = 5
# Brought up to SCHEMA when opened (see `_migrate`); but a CSV of pictures of one of them, whose
# records lack the columns that the CSV ends with since SCHEMA 5, is refused.
EARLIER_SCHEMAS = {"3", "4"}
COMMIT_SECONDS = 0.5
# Settings that stores written before them lack, with the value those runs had: such a store
# resumes under that value and is refused under another, as any changed setting is.
SETTINGS_BEFORE = {"exif_orientation": "ignore", "video": DEFAULT_VIDEO_SETTINGS, "sound_events": None}
COMMIT_RECORDS = 4096
PAGE = 1024
RETRY_RUNS = 3  # runs in a row that a file may fail the same way by a failure of the run


class State:
    """What the progress and the end of a run count: files finished (with a result or their own
    failure), left pending by a failure of the run, or still to do."""

    DONE = "done"
    PENDING = "pending"
    TODO = "todo"


class StoreError(Exception):
    """A store that cannot be used, with a message naming the file and what to do."""


class SettingsChanged(StoreError):
    pass


class Retried(NamedTuple):
    """A failure of the run that the store counts against a file (see `RunStore.leave_pending`)."""

    rel: str  # the file's name in the documents
    runs: int  # the runs in a row, this one included, in which the file failed this way
    first: bool  # the first time this run meets that failure of the file
    final: bool  # the file is recorded as failed: it failed so in RETRY_RUNS runs


# Paths are kept as the bytes the file system gave, so that names that are not valid UTF-8 survive.
# Bound as a bytearray: sqlite3 binds one as a blob at once, where it first looks for an adapter for
# bytes (a million files' four names took 2 s more).
def _encode(path: str) -> bytearray:
    return bytearray(path, "utf-8", "surrogateescape")


def _decode(raw: bytes) -> str:
    return raw.decode("utf-8", "surrogateescape")


class RunStore:
    """One run's store. `open_existing` resumes; `create` starts afresh."""

    def __init__(self, path: str, connection: sqlite3.Connection):
        self.path = path
        self._db = connection
        self._finished: list[tuple] = []
        self._pending: list[tuple] = []
        self._retries: list[tuple] = []
        self._new_labels: list[tuple[str, str, str]] = []
        self._labels_seen = {(kind, key) for kind, key in connection.execute("SELECT kind, key FROM labels")}
        self._last_commit = time.monotonic()
        # The number of this run among those of the store, written with its first counted failure.
        runs = connection.execute("SELECT value FROM meta WHERE key = 'runs'").fetchone()
        self.run = int(runs[0]) + 1 if runs else 1
        self._run_written = False
        # The stamps of the files handed to the engine and not yet recorded, taken as they were
        # handed out (`unfinished`, or the look-ahead's), each kept with its file's record.
        self.stamps: dict[int, Stamp] = {}

    # ---- opening -------------------------------------------------------------------------------

    @staticmethod
    def _connect(path: str) -> sqlite3.Connection:
        db = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
        db.execute("PRAGMA journal_mode=WAL")
        db.execute("PRAGMA synchronous=FULL")
        return db

    @classmethod
    def open_existing(
        cls, path: str, settings: dict, drawings: bool = False, warn=lambda message: None
    ) -> Optional["RunStore"]:
        """The store of an earlier run with the same settings, or None when there is none or its
        list of files was never completed (no file can have been finished then). With `drawings`,
        its files get the names of their drawings if the run that made it drew nothing (see
        `create`)."""
        _refuse_odd_files(path)
        if not os.path.lexists(path):
            return None
        try:
            db = cls._connect(path)
            tables = {row[0] for row in db.execute("SELECT name FROM sqlite_master WHERE type='table'")}
            if not {"meta", "files", "results", "pending", "labels"} <= tables:
                db.close()
                if not tables:
                    return None  # stopped while its file list was being written (one transaction)
                raise StoreError(f"{path} is not a run store of this tool; remove it or pass --restart")
            meta = dict(db.execute("SELECT key, value FROM meta"))
            if meta.get("schema") != str(SCHEMA) and meta.get("schema") not in EARLIER_SCHEMAS:
                db.close()
                raise StoreError(f"{path} was written by another version of this tool; pass --restart to start over")
            if meta.get("ready") != "1":
                db.close()
                return None
            stored = json.loads(meta["settings"])
            if meta.get("schema") != str(SCHEMA) and _csv_of_pictures(stored):
                db.close()
                raise StoreError(
                    f"{path} holds the CSV rows of an earlier version of this tool, without the columns the "
                    "CSV ends with now; pass --restart to start over"
                )
            for key, value in SETTINGS_BEFORE.items():
                if key in settings and isinstance(stored, dict):
                    stored.setdefault(key, value)
        except sqlite3.DatabaseError as error:
            raise StoreError(f"{path} is damaged ({error}); pass --restart to start over") from None
        except (KeyError, ValueError):
            raise StoreError(f"{path} is damaged (its settings cannot be read); pass --restart to start over") from None
        if stored != settings:
            db.close()
            raise SettingsChanged(
                f"{path} belongs to a run with other settings ({_differences(stored, settings)}); "
                "run the same command as before to resume it, or pass --restart to start over"
            )
        if meta.get("schema") != str(SCHEMA):
            try:
                _migrate(db, meta["schema"])
            except sqlite3.DatabaseError as error:
                raise StoreError(f"cannot write the run store {path}: {error}") from None
        if drawings and meta.get("drawings") != "1":
            try:
                db.execute("BEGIN")
                _name_drawings(db, settings["task"])
                _distinct_drawings(db, settings["task"], warn)
                db.execute("INSERT OR REPLACE INTO meta VALUES ('drawings', '1')")
                db.execute("COMMIT")
            except sqlite3.DatabaseError as error:
                raise StoreError(f"cannot write the run store {path}: {error}") from None
        return cls(path, db)

    @classmethod
    def create(
        cls,
        path: str,
        settings: dict,
        files: Iterable[tuple[str, str]],
        shard: Optional[tuple[int, int]] = None,
        warn=lambda message: None,
        look_ahead: Optional[LookAhead] = None,
        drawings: bool = True,
        run_info: Optional[Callable[[], dict]] = None,
        inputs_digest: Optional[Callable[[], str]] = None,
    ) -> "RunStore":
        """A new store at `path` (any earlier one is removed) holding `files` ((absolute path,
        relative path) pairs, streamed) in the run's order: by relative path, then by absolute path;
        with `shard` (K, N) only every N-th of them from the K-th on. With `drawings`, each file
        gets the name of its drawing, distinct from every other file's; without, the names are
        left empty until a run that draws opens the store (`open_existing`), which spares a run
        that draws nothing the work of naming every file and finding the names that collide.

        `look_ahead` does files of the walk while it goes on (`files` passes through its `feed`):
        `look_ahead.records(before)` gives those before the walk's position `before` that are done
        by now; each is kept when the store gives that file that position as its id, with the file
        list in the store's first transaction. The files still in the engine when the walk ends
        are the caller's to record (`look_ahead.remaining`). A walk that turns out not to be in the
        run's order drops them all (`look_ahead.close()`).

        `run_info()`, asked once the files are written, is what the walk found out about the run
        (the files it took and those it left out, see `inputs.Tally`): kept with the file list,
        given back by `run_info` on every resume, and not part of the settings that a resume must
        match. `inputs_digest()`, likewise, is the digest of the walked files that the store keeps
        (see `inputs`)."""
        _refuse_odd_files(path)
        remove(path)
        try:
            os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644))
        except OSError as error:
            raise StoreError(f"cannot create the run store {path}: {error.strerror}") from None
        try:
            db = cls._connect(path)
            db.execute("BEGIN")
            db.execute("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)")
            db.executemany(
                "INSERT INTO meta VALUES (?, ?)",
                [("schema", str(SCHEMA)), ("settings", json.dumps(settings, sort_keys=True))],
            )
            # The file list is written once and never changed; results and pending marks go into
            # tables of their own, so that recording a file appends a row instead of rewriting one.
            db.execute(
                "CREATE TABLE files (id INTEGER PRIMARY KEY, path BLOB NOT NULL, rel BLOB NOT NULL, "
                "drawing BLOB NOT NULL, deployment BLOB NOT NULL)"
            )
            db.execute(
                "CREATE TABLE results (id INTEGER PRIMARY KEY, failure TEXT, result TEXT, datetime TEXT, "
                "size_bytes INTEGER, mtime_ns INTEGER)"
            )
            db.execute("CREATE TABLE pending (id INTEGER PRIMARY KEY)")
            db.execute(RETRIES_TABLE)
            db.execute("CREATE TABLE labels (kind TEXT, key TEXT, label TEXT, PRIMARY KEY (kind, key))")
            task = settings["task"]
            _write_files(
                db, files, task if drawings else None, settings.get("deployment_depth"), shard or (1, 1), look_ahead
            )
            if drawings:
                _distinct_drawings(db, task, warn)
                db.execute("INSERT INTO meta VALUES ('drawings', '1')")
            if run_info is not None:
                db.execute("INSERT INTO meta VALUES ('run', ?)", (json.dumps(run_info()),))
            if inputs_digest is not None:
                db.execute("INSERT INTO meta VALUES ('inputs', ?)", (inputs_digest(),))
            db.execute("INSERT INTO meta VALUES ('ready', '1')")
            db.execute("COMMIT")
        except sqlite3.DatabaseError as error:
            raise StoreError(f"cannot write the run store {path}: {error}") from None
        return cls(path, db)

    # ---- reading -------------------------------------------------------------------------------

    def counts(self) -> dict[str, int]:
        """Files done, pending and still to do, with the failed among the done."""
        total, done, failed, pending = self._query("""
            SELECT (SELECT COUNT(*) FROM files), (SELECT COUNT(*) FROM results),
                   (SELECT COUNT(*) FROM results WHERE failure IS NOT NULL),
                   (SELECT COUNT(*) FROM pending WHERE id NOT IN (SELECT id FROM results))""")[0]
        return {
            State.DONE: done,
            State.PENDING: pending,
            State.TODO: total - done - pending,
            "failed": failed,
            "total": total,
        }

    def pending(self) -> int:
        """Files left pending by a failure of the run and not finished since (cheaper than `counts`,
        which reads every result)."""
        return self._query("SELECT COUNT(*) FROM pending WHERE id NOT IN (SELECT id FROM results)")[0][0]

    def unfinished(self) -> Iterator[Item]:
        """The files still to do: those left pending by an earlier attempt first, then the rest, each
        group in the run's order. Read a page at a time, so that the list is never held whole; a file
        that turns pending while this runs is not met again. Each file's stamp is taken as it is
        given out, before the engine can read it, and kept with its record."""
        queries = (
            """SELECT id, path, rel, drawing FROM pending JOIN files USING (id)
                      WHERE id > ? AND id NOT IN (SELECT id FROM results) ORDER BY id LIMIT ?""",
            """SELECT id, path, rel, drawing FROM files
                      WHERE id > ? AND id NOT IN (SELECT id FROM results) AND id NOT IN (SELECT id FROM pending)
                      ORDER BY id LIMIT ?""",
        )
        for query in queries:
            after = -1
            while True:
                page = self._query(query, (after, PAGE))
                if not page:
                    break
                for item_id, raw_path, raw_rel, raw_drawing in page:
                    self.stamps[item_id] = stamp(raw_path)  # before the engine reads it
                    yield item_id, _decode(raw_path), _decode(raw_rel), _decode(raw_drawing)
                after = page[-1][0]

    def records(self, event_gap_s: Optional[float] = None, absolute_paths: bool = False) -> Iterator[tuple]:
        """(path, failure, result text, deployment, event) of every finished file, in the run's
        order, the path relative or absolute; a file has either its own failure or its result.
        Events are formed first when `event_gap_s` is given (see `_form_events`), else they are None."""
        path = "path" if absolute_paths else "rel"
        untimed: dict[bytes, int] = {}  # deployment -> the number of its last event so far
        if event_gap_s is not None:
            untimed = self._form_events(event_gap_s)
            query = f"""SELECT {path}, failure, result, deployment, datetime, number FROM results JOIN files USING (id)
                        LEFT JOIN temp.events USING (id) ORDER BY id"""
        else:
            query = f"""SELECT {path}, failure, result, deployment, NULL, NULL FROM results JOIN files USING (id)
                        ORDER BY id"""
        cursor = self._db.execute(query)
        deployments: dict[bytes, str] = {}
        try:
            for raw_path, failure, result, raw_deployment, captured, number in cursor:
                deployment = deployments.get(raw_deployment)
                if deployment is None:
                    deployment = deployments[raw_deployment] = _decode(raw_deployment)
                event = None
                if number is not None:
                    event = f"{deployment}#{number}"
                elif event_gap_s is not None and failure is None and captured is None:
                    # A picture without a capture time is an event of its own, after its deployment's
                    # timed events, in the run's order.
                    number = untimed[raw_deployment] = untimed.get(raw_deployment, 0) + 1
                    event = f"{deployment}#{number}"
                yield _decode(raw_path), failure, result, deployment, event
        except sqlite3.DatabaseError as error:
            raise StoreError(f"{self.path} is damaged ({error}); pass --restart to start over") from None
        finally:
            cursor.close()

    def _form_events(self, gap_s: float) -> dict[bytes, int]:
        """The event number of every picture with a result and a capture time (see `events`), into a
        temporary table, with the number of the last event of each deployment that has any.
        The pictures are fed to `Events` in their deployment's order by time, read and written a
        page at a time; the store keeps capture times as written, so its order by time is the
        text's, and `Events` compares the parsed times. The pictures without one are numbered after
        those by `records`, as they are read."""
        db = self._db
        db.execute("DROP TABLE IF EXISTS temp.events")
        db.execute("CREATE TEMP TABLE events (id INTEGER PRIMARY KEY, number INTEGER NOT NULL)")
        cursor = db.execute("""SELECT id, deployment, datetime FROM results JOIN files USING (id)
                               WHERE failure IS NULL AND datetime IS NOT NULL ORDER BY deployment, datetime, id""")
        events = Events(gap_s)
        last: dict[bytes, int] = {}
        batch: list[tuple[int, int]] = []
        for item_id, raw_deployment, captured in cursor:
            number = last[raw_deployment] = events.number_of(raw_deployment, captured)
            batch.append((item_id, number))
            if len(batch) >= PAGE:
                db.executemany("INSERT INTO temp.events VALUES (?, ?)", batch)
                batch.clear()
        db.executemany("INSERT INTO temp.events VALUES (?, ?)", batch)
        return last

    def changed(self) -> tuple[int, Optional[str]]:
        """The finished files whose size or modification time is not what it was when the engine
        read them (or that are gone, or there now though they were not), with the path of the first;
        their ids go into a temporary table for `redo_changed`. One stat a file, the records streamed
        (records of stores made before stamps were kept are not checked)."""
        db = self._db
        db.execute("DROP TABLE IF EXISTS temp.changed")
        db.execute("CREATE TEMP TABLE changed (id INTEGER PRIMARY KEY)")
        cursor = db.execute(
            "SELECT id, path, size_bytes, mtime_ns FROM results JOIN files USING (id) "
            "WHERE size_bytes IS NOT NULL ORDER BY id"
        )
        count, example, batch = 0, None, []
        try:
            for item_id, raw_path, size, mtime_ns in cursor:
                if stamp(raw_path) != (size, mtime_ns):
                    count += 1
                    if example is None:
                        example = _decode(raw_path)
                    batch.append((item_id,))
                    if len(batch) >= PAGE:
                        db.executemany("INSERT INTO temp.changed VALUES (?)", batch)
                        batch.clear()
            db.executemany("INSERT INTO temp.changed VALUES (?)", batch)
        except sqlite3.DatabaseError as error:
            raise StoreError(f"{self.path} is damaged ({error}); pass --restart to start over") from None
        finally:
            cursor.close()
        return count, example

    def redo_changed(self) -> None:
        """Forgets the records of the files `changed` found, in one transaction: they are to do again."""
        try:
            self._db.execute("BEGIN")
            for table in ("results", "pending", "retries"):
                self._db.execute(f"DELETE FROM {table} WHERE id IN (SELECT id FROM temp.changed)")
            self._db.execute("COMMIT")
        except sqlite3.DatabaseError as error:
            raise StoreError(f"cannot write the run store {self.path}: {error}") from None

    def retried_causes(self) -> list[tuple[str, int]]:
        """The causes of the failures of the run that this run counted against files still pending,
        each with its number of files, most files first."""
        return self._query(
            """SELECT failure, COUNT(*) FROM retries WHERE run = ? AND id NOT IN (SELECT id FROM results)
               GROUP BY failure ORDER BY COUNT(*) DESC, failure""",
            (self.run,),
        )

    def holding(self, files: list[tuple[int, str]]) -> set[int]:
        """The ids among `files` ((id, absolute path), by id) under which the store holds that path."""
        try:
            return _holding(self._db, files)
        except sqlite3.DatabaseError as error:
            raise StoreError(f"{self.path} is damaged ({error}); pass --restart to start over") from None

    def inputs(self) -> Optional[str]:
        """The digest of the files that the run's walk found (see `finished.InputsDigest`)."""
        found = self._query("SELECT value FROM meta WHERE key = 'inputs'")
        return found[0][0] if found else None

    def run_info(self) -> dict:
        """What the walk found out about the run (see `create`); empty for a store made without."""
        rows = self._query("SELECT value FROM meta WHERE key = 'run'")
        try:
            info = json.loads(rows[0][0]) if rows else {}
        except ValueError:
            raise StoreError(
                f"{self.path} is damaged (its run information cannot be read); pass --restart to start over"
            ) from None
        return info if isinstance(info, dict) else {}

    def deployments(self) -> list[str]:
        return [_decode(raw) for (raw,) in self._query("SELECT DISTINCT deployment FROM files ORDER BY deployment")]

    def labels(self) -> dict[str, dict[str, str]]:
        """The categories that the finished results use: kind -> {id: label}, first seen kept."""
        found: dict[str, dict[str, str]] = {}
        for kind, key, label in self._query("SELECT kind, key, label FROM labels"):
            found.setdefault(kind, {})[key] = label
        return found

    # ---- writing -------------------------------------------------------------------------------

    def finish(
        self,
        item_id: int,
        result: Optional[str],
        failure: Optional[str],
        labels: Iterable[tuple[str, str, str]] = (),
        captured: Optional[str] = None,
    ) -> None:
        """Records a file's result (as its format's text, with the categories it uses and its
        capture time) or its own failure, with the stamp it had when given out; committed with the
        next group."""
        size, mtime_ns = self.stamps.pop(item_id, (None, None))
        self._finished.append((item_id, failure, result, captured, size, mtime_ns))
        for label in labels:
            if label[:2] not in self._labels_seen:
                self._labels_seen.add(label[:2])
                self._new_labels.append(label)
        if len(self._finished) >= COMMIT_RECORDS or time.monotonic() - self._last_commit >= COMMIT_SECONDS:
            self.commit()

    def leave_pending(self, item_id: int, failure: Optional[str] = None, counted: bool = False) -> Optional[Retried]:
        """Leaves a file failed by the run to be tried again. With `counted` (the engine tried the
        file and failed it by a failure of the run), the failure is counted against the file: once
        it has failed the same way in RETRY_RUNS runs in a row it is recorded as failed instead.
        Returns what was counted, or None. Counts come from what is committed: a file met again in
        the same run (a second pass) is counted once for that run."""
        if not counted or failure is None:
            self.stamps.pop(item_id, None)
            self._pending.append((item_id,))
            return None
        rel, before, runs, run = self._query(
            "SELECT rel, failure, runs, run FROM files LEFT JOIN retries USING (id) WHERE id = ?", (item_id,)
        )[0]
        first = run != self.run
        runs = runs + first if before == failure else 1
        if runs >= RETRY_RUNS:
            self.finish(item_id, None, f"{failure} (in {runs} runs in a row; not tried again)")
            return Retried(_decode(rel), runs, first, True)
        self.stamps.pop(item_id, None)
        self._pending.append((item_id,))
        self._retries.append((item_id, failure, runs, self.run))
        return Retried(_decode(rel), runs, first, False)

    def commit(self) -> None:
        """Writes the buffered records in one transaction. Safe to call again after an interrupt
        anywhere inside it: the writes are idempotent and the buffers are cleared only once
        committed."""
        if self._finished or self._pending:
            try:
                if not self._db.in_transaction:
                    self._db.execute("BEGIN")
                self._db.executemany(f"INSERT OR REPLACE INTO results VALUES ({RESULT_VALUES})", self._finished)
                self._db.executemany("INSERT OR IGNORE INTO pending VALUES (?)", self._pending)
                self._db.executemany("INSERT OR REPLACE INTO retries VALUES (?, ?, ?, ?)", self._retries)
                if self._retries and not self._run_written:
                    self._db.execute("INSERT OR REPLACE INTO meta VALUES ('runs', ?)", (str(self.run),))
                self._db.executemany("INSERT OR IGNORE INTO labels VALUES (?, ?, ?)", self._new_labels)
                self._db.execute("COMMIT")
            except sqlite3.DatabaseError as error:
                raise StoreError(f"cannot write the run store {self.path}: {error}") from None
            self._run_written = self._run_written or bool(self._retries)
            self._finished.clear()
            self._pending.clear()
            self._retries.clear()
            self._new_labels.clear()
        self._last_commit = time.monotonic()

    def close(self) -> None:
        self.commit()
        self._db.close()

    def _query(self, sql: str, parameters: tuple = ()) -> list:
        try:
            return self._db.execute(sql, parameters).fetchall()
        except sqlite3.DatabaseError as error:
            raise StoreError(f"{self.path} is damaged ({error}); pass --restart to start over") from None


RESULT_VALUES = "?, ?, ?, ?, ?, ?"  # id, failure, result, datetime, size_bytes, mtime_ns

# The failures of the run counted against each pending file: the last one's text, the runs in a row
# that failed the file so, and the number of the last of them (meta "runs" holds the latest number).
RETRIES_TABLE = (
    "CREATE TABLE retries (id INTEGER PRIMARY KEY, failure TEXT NOT NULL, runs INTEGER NOT NULL, run INTEGER NOT NULL)"
)


def _csv_of_pictures(settings) -> bool:
    return (
        isinstance(settings, dict)
        and settings.get("format") == "csv"
        and task_of(settings.get("task")).medium is PICTURES
    )


def _migrate(db: sqlite3.Connection, schema: str) -> None:
    """Brings a store of an earlier schema up to SCHEMA in one transaction: the records of one of
    schema 3 gain empty stamps (they are not checked for changes), and a table of counted retries
    is added; one of schema 4 differs only in the CSV of pictures, which is refused before."""
    db.execute("BEGIN")
    if schema == "3":
        db.execute("ALTER TABLE results ADD COLUMN size_bytes INTEGER")
        db.execute("ALTER TABLE results ADD COLUMN mtime_ns INTEGER")
        db.execute(RETRIES_TABLE)
    db.execute("UPDATE meta SET value = ? WHERE key = 'schema'", (str(SCHEMA),))
    db.execute("COMMIT")


def _write_files(
    db: sqlite3.Connection,
    files: Iterable[tuple[str, str]],
    drawn_as: Optional[str],
    depth: Optional[int],
    shard: tuple[int, int],
    look_ahead: Optional[LookAhead] = None,
) -> None:
    """Fills the files table in the run's order (by relative path, then by absolute path, each by
    its bytes; a file named twice once) and keeps the K-th of every N. A walk of one folder gives
    its files in that order already: they go straight in as they come, and so do the outcomes of
    `look_ahead` (see `RunStore.create`) as soon as their files are in. Files out of order (inputs
    whose names interleave) send the list through a table sorted by SQLite. The drawings' names
    are those of task `drawn_as`, or left empty with None."""
    ahead = _LookAheadRows(db, look_ahead)
    batch: list[tuple] = []
    in_order, last, position = True, None, 0
    for file_path, rel in files:
        drawing = _UNNAMED if drawn_as is None else _encode(drawing_name(rel, drawn_as))
        row = (_encode(file_path), _encode(rel), drawing, _encode(deployment_of(rel, depth)))
        if in_order:
            key = (row[1], row[0])
            if last is None or key > last:
                last = key
                batch.append((position, *row))
                position += 1
                if len(batch) >= PAGE:
                    db.executemany("INSERT INTO files VALUES (?, ?, ?, ?, ?)", batch)
                    batch.clear()
                    ahead.insert(position)
                continue
            if key == last:
                continue  # the same file through two inputs
            db.executemany("INSERT INTO files VALUES (?, ?, ?, ?, ?)", batch)
            batch.clear()
            ahead.drop()  # the ids change when the list is sorted
            db.execute(
                "CREATE TEMP TABLE discovered (path BLOB PRIMARY KEY, rel BLOB NOT NULL, drawing BLOB NOT NULL, "
                "deployment BLOB NOT NULL) WITHOUT ROWID"
            )
            db.execute("INSERT INTO discovered SELECT path, rel, drawing, deployment FROM files")
            db.execute("DELETE FROM files")
            in_order = False
        batch.append(row)
        if len(batch) >= PAGE:
            db.executemany("INSERT OR REPLACE INTO discovered VALUES (?, ?, ?, ?)", batch)
            batch.clear()
    k, n = shard
    if in_order:
        db.executemany("INSERT INTO files VALUES (?, ?, ?, ?, ?)", batch)
        ahead.insert(position)
        if n == 1:
            return
        ahead.drop()  # ids are positions among the shard's files (no look-ahead runs for a shard)
        db.execute("ALTER TABLE files RENAME TO every_file")
        db.execute(
            "CREATE TABLE files (id INTEGER PRIMARY KEY, path BLOB NOT NULL, rel BLOB NOT NULL, "
            "drawing BLOB NOT NULL, deployment BLOB NOT NULL)"
        )
        db.execute(
            """INSERT INTO files SELECT (id - ?) / ?, path, rel, drawing, deployment FROM every_file
               WHERE id % ? = ? ORDER BY id""",
            (k - 1, n, n, k - 1),
        )
        db.execute("DROP TABLE every_file")
        return
    db.executemany("INSERT OR REPLACE INTO discovered VALUES (?, ?, ?, ?)", batch)
    db.execute(
        """
        INSERT INTO files (id, path, rel, drawing, deployment)
        SELECT (position - ?) / ?, path, rel, drawing, deployment FROM
            (SELECT ROW_NUMBER() OVER (ORDER BY rel, path) - 1 AS position, path, rel, drawing, deployment
             FROM discovered)
        WHERE position % ? = ?""",
        (k - 1, n, n, k - 1),
    )
    db.execute("DROP TABLE discovered")


class _LookAheadRows:
    """Keeps the outcomes of files done by the look-ahead during the walk whose positions are the
    ids the store gives the same files (a file named twice shifts the ids of those after it: they
    are done again)."""

    def __init__(self, db: sqlite3.Connection, look_ahead: Optional[LookAhead]):
        self.db, self.look_ahead = db, look_ahead
        self.labels_seen: set[tuple[str, str]] = set()

    def insert(self, before: Optional[int]) -> None:
        """Inserts those of the files before position `before` that are done by now."""
        if self.look_ahead is None:
            return
        records = list(self.look_ahead.records(before))
        if not records:
            return
        held = _holding(self.db, [(record.position, record.path) for record in records])
        results, pending, labels = [], [], []
        for item_id, _, failure, text, captured, file_labels, retry, file_stamp in records:
            if item_id not in held:
                continue
            if retry:  # counted when the run tries it again
                pending.append((item_id,))
                continue
            results.append((item_id, failure, text, captured, *(file_stamp or (None, None))))
            for label in file_labels:
                if label[:2] not in self.labels_seen:
                    self.labels_seen.add(label[:2])
                    labels.append(label)
        self.db.executemany(f"INSERT INTO results VALUES ({RESULT_VALUES})", results)
        self.db.executemany("INSERT INTO pending VALUES (?)", pending)
        self.db.executemany("INSERT INTO labels VALUES (?, ?, ?)", labels)

    def drop(self) -> None:
        """Deletes what was kept and closes the look-ahead, of which nothing more is kept: the ids
        are not the walk's positions."""
        if self.look_ahead is None:
            return
        self.look_ahead.close()
        self.look_ahead = None
        for table in ("results", "pending", "labels"):
            self.db.execute(f"DELETE FROM {table}")


def _holding(db: sqlite3.Connection, files: list[tuple[int, str]]) -> set[int]:
    """The ids among `files` ((id, absolute path), by id) under which `db` holds that path."""
    if not files:
        return set()
    stored = dict(db.execute("SELECT id, path FROM files WHERE id BETWEEN ? AND ?", (files[0][0], files[-1][0])))
    return {item_id for item_id, path in files if stored.get(item_id) == _encode(path)}


_UNNAMED = bytearray()


def _name_drawings(db: sqlite3.Connection, task: str) -> None:
    """Gives every file of a store made without them the name of its drawing, a page at a time."""
    after = -1
    while True:
        page = db.execute("SELECT id, rel FROM files WHERE id > ? ORDER BY id LIMIT ?", (after, PAGE)).fetchall()
        if not page:
            return
        db.executemany(
            "UPDATE files SET drawing = ? WHERE id = ?",
            [(_encode(drawing_name(_decode(raw_rel), task)), item_id) for item_id, raw_rel in page],
        )
        after = page[-1][0]


def _distinct_drawings(db: sqlite3.Connection, task: str, warn) -> None:
    """Gives every file whose drawing name an earlier file of the run already has (a.jpg and
    a.jpeg) a distinct one, numbered, with a warning. Found in SQL, so that no list of names is held."""
    taken = db.execute("SELECT drawing FROM files GROUP BY drawing HAVING COUNT(*) > 1").fetchall()
    for (name,) in taken:
        later = db.execute(
            "SELECT id, rel FROM files WHERE drawing = ? ORDER BY id LIMIT -1 OFFSET 1", (name,)
        ).fetchall()
        number = 1
        for item_id, raw_rel in later:
            while True:
                number += 1
                candidate = _encode(distinct_drawing_name(_decode(name), number, task))
                if not db.execute("SELECT 1 FROM files WHERE drawing = ?", (candidate,)).fetchone():
                    break
            db.execute("UPDATE files SET drawing = ? WHERE id = ?", (candidate, item_id))
            warn(
                f"warning: the drawing of {_decode(raw_rel)} would overwrite another's; it is drawn as "
                f"{_decode(candidate)}"
            )


def _refuse_odd_files(path: str) -> None:
    for name in (path, path + "-wal", path + "-shm", path + "-journal"):
        kind = odd_file(name)
        if kind is not None:
            raise StoreError(
                f"{name} is {kind}, not a file of a run store of this tool; remove it (it is left as it is) "
                "and run again"
            )


def remove(path: str) -> None:
    """Removes a store with its write-ahead log and shared-memory index."""
    for name in (path, path + "-wal", path + "-shm", path + "-journal"):
        try:
            os.unlink(name)
        except FileNotFoundError:
            pass


def _differences(stored: dict, wanted: dict) -> str:
    keys = sorted(set(stored) | set(wanted))
    changed = [
        f"{k}: {json.dumps(stored.get(k))} -> {json.dumps(wanted.get(k))}"
        for k in keys
        if stored.get(k) != wanted.get(k)
    ]
    return "; ".join(changed) if changed else "unreadable settings"
