"""The run store: one SQLite database beside the output that holds a run's settings, its fixed list
of files and every finished file's record.

SQLite in WAL mode, because a commit there is atomic and durable at once: a kill, an interrupt or a
power cut at any instant leaves the database as of its last commit, and opening it again (a
resume) only reads, never rewrites what is there. Records are committed in groups, at most
`COMMIT_SECONDS` apart, with a full sync, so a stop loses at most the files of the last fraction of
a second, never an earlier one. The files are written once, in the run's order, when the run starts;
from then on the run is that list, so a resume neither walks the folders again nor picks up files
added since.
"""
import json
import os
import sqlite3
import time
from typing import Iterable, Iterator, Optional

from .runs import Item

SCHEMA = 1
COMMIT_SECONDS = 0.5
COMMIT_RECORDS = 4096
PAGE = 1024


class State:
    TODO = 0
    DONE = 1
    PENDING = 2  # the run failed this file, not the file itself: tried again first on resume


class StoreError(Exception):
    """A store that cannot be used, with a message naming the file and what to do."""


class SettingsChanged(StoreError):
    pass


def _encode(path: str) -> bytes:
    return os.fsencode(path)


def _decode(raw: bytes) -> str:
    return os.fsdecode(raw)


class RunStore:
    """One run's store. `open_existing` resumes; `create` starts afresh."""

    def __init__(self, path: str, connection: sqlite3.Connection):
        self.path = path
        self._db = connection
        self._buffer: list[tuple] = []
        self._last_commit = time.monotonic()

    # ---- opening -------------------------------------------------------------------------------

    @staticmethod
    def _connect(path: str) -> sqlite3.Connection:
        db = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
        db.execute("PRAGMA journal_mode=WAL")
        db.execute("PRAGMA synchronous=FULL")
        return db

    @classmethod
    def open_existing(cls, path: str, settings: dict) -> Optional["RunStore"]:
        """The store of an earlier run with the same settings, or None when there is none or its
        list of files was never completed (no file can have been finished then)."""
        if not os.path.exists(path):
            return None
        try:
            db = cls._connect(path)
            tables = {row[0] for row in db.execute("SELECT name FROM sqlite_master WHERE type='table'")}
            if not {"meta", "files"} <= tables:
                db.close()
                if not tables or tables == {"meta"} or "discovered" in tables:
                    return None  # stopped while its file list was being written
                raise StoreError(f"{path} is not a run store of this tool; remove it or pass --restart")
            meta = dict(db.execute("SELECT key, value FROM meta"))
            if meta.get("schema") != str(SCHEMA):
                db.close()
                raise StoreError(f"{path} was written by another version of this tool; pass --restart to "
                                 "start over")
            if meta.get("ready") != "1":
                db.close()
                return None
            stored = json.loads(meta["settings"])
        except sqlite3.DatabaseError as error:
            raise StoreError(f"{path} is damaged ({error}); pass --restart to start over") from None
        except (KeyError, ValueError):
            raise StoreError(f"{path} is damaged (its settings cannot be read); pass --restart to start "
                             "over") from None
        if stored != settings:
            db.close()
            raise SettingsChanged(f"{path} belongs to a run with other settings ({_differences(stored, settings)}); "
                                  "run the same command as before to resume it, or pass --restart to start over")
        return cls(path, db)

    @classmethod
    def create(cls, path: str, settings: dict, files: Iterable[tuple[str, str]],
               shard: Optional[tuple[int, int]] = None) -> "RunStore":
        """A new store at `path` (any earlier one is removed) holding `files` ((absolute path,
        relative path) pairs, streamed) in the run's order: by relative path, then by absolute path;
        with `shard` (K, N) only every N-th of them from the K-th on."""
        remove(path)
        try:
            db = cls._connect(path)
            db.executescript("""
                CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
                CREATE TABLE discovered (path BLOB PRIMARY KEY, rel BLOB NOT NULL) WITHOUT ROWID;
            """)
            db.execute("BEGIN")
            db.executemany("INSERT INTO meta VALUES (?, ?)",
                           [("schema", str(SCHEMA)), ("settings", json.dumps(settings, sort_keys=True))])
            batch: list[tuple[bytes, bytes]] = []
            for file_path, rel in files:
                batch.append((_encode(file_path), _encode(rel)))
                if len(batch) >= PAGE:
                    db.executemany("INSERT OR REPLACE INTO discovered VALUES (?, ?)", batch)
                    batch.clear()
            db.executemany("INSERT OR REPLACE INTO discovered VALUES (?, ?)", batch)
            k, n = shard or (1, 1)
            db.execute("""
                CREATE TABLE files (id INTEGER PRIMARY KEY, path BLOB NOT NULL, rel BLOB NOT NULL,
                                    state INTEGER NOT NULL DEFAULT 0, record TEXT)""")
            db.execute("""
                INSERT INTO files (id, path, rel)
                SELECT (position - ?) / ?, path, rel FROM
                    (SELECT ROW_NUMBER() OVER (ORDER BY rel, path) - 1 AS position, path, rel FROM discovered)
                WHERE position % ? = ?""", (k - 1, n, n, k - 1))
            db.execute("CREATE INDEX files_by_state ON files (state, id)")
            db.execute("DROP TABLE discovered")
            db.execute("INSERT INTO meta VALUES ('ready', '1')")
            db.execute("COMMIT")
        except sqlite3.DatabaseError as error:
            raise StoreError(f"cannot write the run store {path}: {error}") from None
        return cls(path, db)

    # ---- reading -------------------------------------------------------------------------------

    def counts(self) -> dict[int, int]:
        return dict(self._query("SELECT state, COUNT(*) FROM files GROUP BY state"))

    def failed_count(self) -> int:
        return self._query("SELECT COUNT(*) FROM files WHERE state = ? AND record LIKE '{\"failure\"%'",
                           (State.DONE,))[0][0]

    def unfinished(self) -> Iterator[Item]:
        """The files still to do: those left pending by an earlier attempt first, then the rest, each
        group in the run's order. Read a page at a time, so that the list is never held whole; a file
        that turns pending while this runs is not met again."""
        for state in (State.PENDING, State.TODO):
            after = -1
            while True:
                page = self._query("SELECT id, path, rel FROM files WHERE state = ? AND id > ? ORDER BY id LIMIT ?",
                                   (state, after, PAGE))
                if not page:
                    break
                for item_id, raw_path, raw_rel in page:
                    yield item_id, _decode(raw_path), _decode(raw_rel)
                after = page[-1][0]

    def records(self) -> Iterator[tuple[str, str, dict]]:
        """(absolute path, relative path, record) of every finished file, in the run's order."""
        cursor = self._db.execute("SELECT path, rel, record FROM files WHERE state = ? ORDER BY id", (State.DONE,))
        try:
            for raw_path, raw_rel, record in cursor:
                yield _decode(raw_path), _decode(raw_rel), json.loads(record)
        except sqlite3.DatabaseError as error:
            raise StoreError(f"{self.path} is damaged ({error}); pass --restart to start over") from None
        finally:
            cursor.close()

    # ---- writing -------------------------------------------------------------------------------

    def finish(self, item_id: int, record: dict) -> None:
        """Records a file's result or its own failure; committed with the next group."""
        self._buffer.append((State.DONE, json.dumps(record, sort_keys=True), item_id))
        self._maybe_commit()

    def leave_pending(self, item_id: int) -> None:
        self._buffer.append((State.PENDING, None, item_id))
        self._maybe_commit()

    def _maybe_commit(self) -> None:
        if len(self._buffer) >= COMMIT_RECORDS or time.monotonic() - self._last_commit >= COMMIT_SECONDS:
            self.commit()

    def commit(self) -> None:
        """Writes the buffered records in one transaction. Safe to call again after an interrupt
        anywhere inside it: the updates are idempotent and the buffer is cleared only once
        committed."""
        if self._buffer:
            try:
                if not self._db.in_transaction:
                    self._db.execute("BEGIN")
                self._db.executemany("UPDATE files SET state = ?, record = ? WHERE id = ?", self._buffer)
                self._db.execute("COMMIT")
            except sqlite3.DatabaseError as error:
                raise StoreError(f"cannot write the run store {self.path}: {error}") from None
            self._buffer.clear()
        self._last_commit = time.monotonic()

    def close(self) -> None:
        self.commit()
        self._db.close()

    def _query(self, sql: str, parameters: tuple = ()) -> list:
        try:
            return self._db.execute(sql, parameters).fetchall()
        except sqlite3.DatabaseError as error:
            raise StoreError(f"{self.path} is damaged ({error}); pass --restart to start over") from None


def remove(path: str) -> None:
    """Removes a store with its write-ahead log and shared-memory index."""
    for name in (path, path + "-wal", path + "-shm", path + "-journal"):
        try:
            os.unlink(name)
        except FileNotFoundError:
            pass


def _differences(stored: dict, wanted: dict) -> str:
    keys = sorted(set(stored) | set(wanted))
    changed = [f"{k}: {json.dumps(stored.get(k))} -> {json.dumps(wanted.get(k))}" for k in keys
               if stored.get(k) != wanted.get(k)]
    return "; ".join(changed) if changed else "unreadable settings"
