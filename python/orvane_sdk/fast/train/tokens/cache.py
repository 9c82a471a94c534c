"""The token cache's file and the class that reads and writes it (the contract: token_cache.py).

The file: a header (magic, committed end), then entries, each a tag, its token count, flags, a checksum
of key and payload, the key, and the payload (uint32 ids, then uint32 type ids when flagged) padded to
8 bytes. Written by appending under a file lock and committing the end; read with ``pread``.
"""

from __future__ import annotations

import contextlib
import errno
import fcntl
import hashlib
import os
import secrets
import shutil
import stat
import struct
import tempfile
import threading
import warnings
import weakref
import zlib
from collections.abc import Iterator
from typing import Any

import numpy as np
from transformers import BatchEncoding

from orvane_sdk.fast.train.tokens.fast_path import uncached
from orvane_sdk.fast.train.tokens.padded import assemble, encode_rows
from orvane_sdk.fast.train.tokens.road import prepare

DEFAULT_MAX_BYTES = 1 << 30
# The file: magic, committed end (offset of the first byte no entry holds), then entries from HEADER_BYTES.
MAGIC = b"ORVTOKC1"
HEADER = struct.Struct("<8sQ")
HEADER_BYTES = 64
# An entry: tag, token count, flags, checksum of key and payload, key; then the payload (uint32 ids, then
# uint32 type ids when flagged), padded to 8 bytes.
TAG = b"ROW1"
ENTRY = struct.Struct("<4sIII16s")
HAS_TYPE_IDS = 1
# How many of the fingerprint's first entries are the call's settings (the backend's state holds the rest).
SETTINGS = 5
# The key of a tokenizer whose state cannot be read: its batches are the ones the collator makes without a cache.
UNKEYED = b""
# How much of the file one read of the index's scan takes.
SCAN_BLOCK = 8 << 20
# The backend model's settings that change its ids, by the names the models' classes give them.
MODEL_SETTINGS = (
    "unk_token",
    "continuing_subword_prefix",
    "end_of_word_suffix",
    "fuse_unk",
    "byte_fallback",
    "ignore_merges",
    "max_input_chars_per_word",
)


class TokenCache:
    """Token ids by rendered prompt, in a file every process reads (see token_cache's documentation)."""

    def __init__(self, path: str | os.PathLike[str] | None = None, max_bytes: int = DEFAULT_MAX_BYTES) -> None:
        if type(max_bytes) is not int or max_bytes < HEADER_BYTES + ENTRY.size:
            raise ValueError(f"max_bytes must be an int of at least {HEADER_BYTES + ENTRY.size}, not {max_bytes!r}")
        if path is None:
            directory = tempfile.mkdtemp(prefix="orvane-tokens-", dir=os.path.realpath(tempfile.gettempdir()))
            path = os.path.join(directory, "tokens")
            weakref.finalize(self, remove_directory, directory, os.getpid())
        self.path = os.fspath(path)
        self.max_bytes = max_bytes
        self._open()

    def __getstate__(self) -> dict[str, Any]:
        return {"path": self.path, "max_bytes": self.max_bytes}

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.path, self.max_bytes = state["path"], state["max_bytes"]
        self._open()

    def __repr__(self) -> str:
        return f"TokenCache({self.path!r}, max_bytes={self.max_bytes})"

    def _open(self) -> None:
        fd = open_private(self.path)
        weakref.finalize(self, os.close, fd)
        self._fd = fd
        info = os.fstat(fd)
        self._identity = (info.st_dev, info.st_ino)
        self._index: dict[bytes, tuple[int, int, int]] = {}
        self._scanned = HEADER_BYTES
        self._keys: weakref.WeakKeyDictionary[Any, tuple[Any, tuple[Any, ...], bytes]] = weakref.WeakKeyDictionary()
        self._pid = -1
        self._reading = self._storing = True
        self._unkeyed_warned = False

    def batch(
        self, tokenizer: Any, prompts: list[str], pad_id: int | None = None, max_length: Any = None
    ) -> BatchEncoding:
        """The tokenizer call's tensors for ``prompts`` with ``max_length`` (``tokenizer.model_max_length``
        when None), from the cache where it has them; with ``pad_id``, the rows of a tokenizer without a pad
        token, padded with that id (tokens/padded.py)."""
        backend = prepare(tokenizer, padding=pad_id is None, max_length=max_length)
        with_types = "token_type_ids" in tokenizer.model_input_names
        prefix = self._prefix(tokenizer, backend) if self._reading and self._in_place() else None
        if prefix is None:
            return assemble(tokenizer, encode_rows(backend, prompts, with_types), pad_id)
        if prefix == UNKEYED:
            return uncached(tokenizer, prompts, pad_id, max_length)
        keys = [
            hashlib.blake2b(p.encode("utf-8", "surrogatepass"), digest_size=16, key=prefix).digest() for p in prompts
        ]
        rows: list[Any] = [self._find(key) for key in keys]
        if None in rows:
            self._scan()
            rows = [self._find(key) if row is None else row for key, row in zip(keys, rows, strict=True)]
        missing = [i for i, row in enumerate(rows) if row is None]
        if missing:
            encoded = encode_rows(backend, [prompts[i] for i in missing], with_types)
            for i, row in zip(missing, encoded, strict=True):
                rows[i] = row
            if self._storing:
                self._store([(keys[i], row) for i, row in zip(missing, encoded, strict=True)])
        return assemble(tokenizer, rows, pad_id)

    def _prefix(self, tokenizer: Any, backend: Any) -> bytes | None:
        """The key of the tokenizer's whole state, read again whenever its fingerprint changes; None when its
        ids cannot be cached (a model with dropout encodes at random); UNKEYED when its state cannot be read
        (a part written in Python), with one warning."""
        model = backend.model
        if getattr(model, "dropout", None):
            return None
        try:
            look = fingerprint(tokenizer, backend, model)
            known = self._keys.get(tokenizer)
            if known is not None and known[0] is backend and known[1] == look:
                return known[2]
            # The backend's whole state, its truncation and padding as the call has just set them.
            serialized = backend.to_str()
        except Exception as error:  # a part of Python code ("Custom Normalizer cannot be serialized")
            if not self._unkeyed_warned:
                self._unkeyed_warned = True
                warnings.warn(
                    f"token cache {self.path!r}: the tokenizer's state cannot be read to key its batches ({error}); "
                    "they are encoded without the cache",
                    RuntimeWarning,
                    stacklevel=3,
                )
            return UNKEYED
        state = hashlib.blake2b(serialized.encode("utf-8", "surrogatepass"), digest_size=32)
        state.update(repr(look[:SETTINGS]).encode("utf-8", "surrogatepass"))
        prefix = state.digest()
        self._keys[tokenizer] = (backend, look, prefix)
        return prefix

    def _in_place(self) -> bool:
        """Whether the path still names the file this cache reads; if not, the cache is left for good."""
        try:
            info = os.stat(self.path)
            replaced = (info.st_dev, info.st_ino) != self._identity
        except OSError:
            replaced = True
        if replaced:
            self._reading = self._storing = False
            warnings.warn(
                f"token cache {self.path!r}: the file was removed or replaced; batches are encoded without it",
                RuntimeWarning,
                stacklevel=2,
            )
        return not replaced

    def _find(self, key: bytes) -> Any:
        """The ids (and type ids) of an indexed entry, read and checked again; None when not indexed, or when
        the file no longer holds the entry (then the index is dropped, to be rebuilt by the next scan)."""
        found = self._index.get(key)
        if found is None:
            return None
        position, count, flags = found
        payload = 4 * count * (2 if flags else 1)
        data = os.pread(self._fd, ENTRY.size + payload, position)
        if len(data) != ENTRY.size + payload or entry_key(data, 0, payload) != key:
            self._index.clear()
            self._scanned = HEADER_BYTES
            return None
        ids = np.frombuffer(data, dtype="<u4", count=count, offset=ENTRY.size)
        types = np.frombuffer(data, dtype="<u4", count=count, offset=ENTRY.size + 4 * count) if flags else None
        return ids, types

    def _scan(self) -> None:
        """Indexes the entries committed since the last scan; stops at the first that does not check out.
        A committed end below the scanned one is a file written anew: the index starts over."""
        header = os.pread(self._fd, HEADER.size, 0)
        magic, end = HEADER.unpack(header) if len(header) == HEADER.size else (b"", 0)
        if magic != MAGIC or end < HEADER_BYTES:
            return
        end = min(end, self.max_bytes)
        if end < self._scanned:
            self._index.clear()
            self._scanned = HEADER_BYTES
        position = self._scanned
        block, start = b"", position
        while position + ENTRY.size <= end:
            if position + ENTRY.size > start + len(block):
                block, start = os.pread(self._fd, min(SCAN_BLOCK, end - position), position), position
                if len(block) < ENTRY.size:
                    break
            _, count, flags, _, key = ENTRY.unpack_from(block, position - start)
            payload = 4 * count * (2 if flags & HAS_TYPE_IDS else 1)
            if position + ENTRY.size + payload > end:
                break
            if position + ENTRY.size + payload > start + len(block):
                size = max(ENTRY.size + payload, min(SCAN_BLOCK, end - position))
                block, start = os.pread(self._fd, size, position), position
            if entry_key(block, position - start, payload) != key:
                break
            self._index[key] = (position, count, flags & HAS_TYPE_IDS)
            position += ENTRY.size + padded(payload)
        self._scanned = position

    def _store(self, rows: list[tuple[bytes, tuple[Any, Any]]]) -> None:
        """Appends the rows that fit, then commits them with one write of the end; at a write that fails,
        stops storing for good (the entries past the committed end are simply written over later)."""
        if self._pid != os.getpid():
            self._lock, self._pid = threading.Lock(), os.getpid()
        chunks = []
        for key, (ids, types) in rows:
            payload = ids.astype("<u4").tobytes() + (b"" if types is None else types.astype("<u4").tobytes())
            checksum = zlib.crc32(payload, zlib.crc32(key))
            entry = ENTRY.pack(TAG, len(ids), 0 if types is None else HAS_TYPE_IDS, checksum, key)
            chunks.append(entry + payload + bytes(padded(len(payload)) - len(payload)))
        try:
            with self._lock, locked(self._fd):
                header = os.pread(self._fd, HEADER.size, 0)
                magic, end = HEADER.unpack(header) if len(header) == HEADER.size else (b"", 0)
                if magic != MAGIC or not HEADER_BYTES <= end <= self.max_bytes:
                    raise OSError(errno.EIO, "the file's header no longer holds a committed end", self.path)
                written = end
                for chunk in chunks:
                    if written + len(chunk) > self.max_bytes:
                        break
                    write_all(self._fd, chunk, written, self.path)
                    written += len(chunk)
                if written != end:
                    write_all(self._fd, struct.pack("<Q", written), len(MAGIC), self.path)
        except OSError as error:
            self._storing = False
            warnings.warn(
                f"token cache {self.path!r}: storing stopped ({error}); new prompts are encoded and not stored",
                RuntimeWarning,
                stacklevel=3,
            )


def entry_key(data: bytes, offset: int, payload: int) -> bytes | None:
    """The key of the entry at ``offset`` of ``data`` when its tag, size and checksum hold, else None."""
    if len(data) < offset + ENTRY.size + payload:
        return None
    tag, _, _, checksum, key = ENTRY.unpack_from(data, offset)
    start = offset + ENTRY.size
    if tag != TAG or zlib.crc32(memoryview(data)[start : start + payload], zlib.crc32(key)) != checksum:
        return None
    return bytes(key)


def write_all(fd: int, data: bytes, offset: int, path: str) -> None:
    """One pwrite of all of ``data``; a short one is an error (the disk was full)."""
    written = os.pwrite(fd, data, offset)
    if written != len(data):
        raise OSError(errno.ENOSPC, f"short write: {written} of {len(data)} bytes", path)


def fingerprint(tokenizer: Any, backend: Any, model: Any) -> tuple[Any, ...]:
    """What the ids depend on that can change without a new backend, cheap to read on every batch: the
    settings the call reads first, then the backend's parts other than its model's vocabulary. (Not
    ``len(tokenizer)``: with tokenizers 0.22 it builds the whole vocabulary, 40 ms for 151k entries; the
    model's size and the added tokens say the same.)"""
    added = backend.get_added_tokens_decoder()
    return (
        tokenizer.model_max_length,
        tokenizer.truncation_side,
        tokenizer.split_special_tokens,
        "token_type_ids" in tokenizer.model_input_names,
        backend.encode_special_tokens,
        backend.truncation,
        backend.padding,
        *(None if part is None else part.__getstate__() for part in parts(backend)),
        type(model),
        tuple(getattr(model, name, None) for name in MODEL_SETTINGS),
        backend.get_vocab_size(with_added_tokens=False),
        tuple((i, t.content, t.special, t.normalized, t.lstrip, t.rstrip, t.single_word) for i, t in added.items()),
    )


def parts(backend: Any) -> tuple[Any, ...]:
    return backend.normalizer, backend.pre_tokenizer, backend.post_processor


def open_private(path: str) -> int:
    """The cache file at ``path``, opened read-write without following a symbolic link anywhere on the path,
    created whole when absent; an existing file must be a private regular file of this user holding a cache."""
    absolute = os.path.abspath(path)
    parent, name = os.path.split(absolute)
    if not name:
        raise ValueError(f"{path!r} names a directory, not a token cache file (give a file's path in it)")
    directory = open_directory(parent)
    try:
        try:
            fd = os.open(name, os.O_RDWR | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=directory)
        except FileNotFoundError:
            fd = create(directory, name)
        except OSError as error:
            if error.errno == errno.ELOOP:
                error.add_note(
                    f"a token cache may not be a symbolic link: give its real path ({os.path.realpath(path)!r})"
                )
            elif error.errno == errno.EISDIR:
                error.add_note(f"{path!r} is a directory: give a file's path in it, or give another path")
            raise
    finally:
        os.close(directory)
    try:
        check_private(fd, path)
    except BaseException:
        os.close(fd)
        raise
    return fd


def open_directory(path: str) -> int:
    """The directory at the absolute ``path``, opened one component at a time, none a symbolic link."""
    fd = os.open("/", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    for part in path.split(os.sep):
        if not part:
            continue
        try:
            inner = os.open(part, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=fd)
        except OSError as error:
            with contextlib.suppress(OSError):
                if stat.S_ISLNK(os.lstat(part, dir_fd=fd).st_mode):
                    error.add_note(
                        f"a token cache's path may not pass through a symbolic link: give its real path "
                        f"({os.path.realpath(path)!r})"
                    )
            os.close(fd)
            raise
        os.close(fd)
        fd = inner
    return fd


def create(directory: int, name: str) -> int:
    """A new cache file ``name`` in ``directory``: written whole under a temporary name, then linked in place,
    so that no process ever opens it empty; the file already there when another process was first."""
    temporary = f".{name}.{os.getpid()}.{secrets.token_hex(8)}"
    fd = os.open(temporary, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600, dir_fd=directory)
    try:
        os.fchmod(fd, 0o600)
        write_all(fd, HEADER.pack(MAGIC, HEADER_BYTES).ljust(HEADER_BYTES, b"\0"), 0, name)
        try:
            os.link(temporary, name, src_dir_fd=directory, dst_dir_fd=directory, follow_symlinks=False)
            return fd
        except FileExistsError:
            pass
    except BaseException:
        os.close(fd)
        raise
    finally:
        os.unlink(temporary, dir_fd=directory)
    os.close(fd)
    return os.open(name, os.O_RDWR | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=directory)


def check_private(fd: int, path: str) -> None:
    info = os.fstat(fd)
    if not stat.S_ISREG(info.st_mode) or info.st_uid != os.getuid():
        raise ValueError(f"{path!r} is not a regular file of this user (give another path)")
    if info.st_mode & 0o077:
        raise ValueError(
            f"{path!r} has mode {stat.S_IMODE(info.st_mode):04o}: a token cache must be its user's alone "
            "(chmod 600 it, or give another path)"
        )
    if info.st_size == 0:
        raise ValueError(
            f"{path!r} is an empty file, not a token cache (remove it to have one made there, or give another path)"
        )
    header = os.pread(fd, HEADER.size, 0)
    magic, end = HEADER.unpack(header) if len(header) == HEADER.size else (b"", 0)
    if magic != MAGIC:
        raise ValueError(f"{path!r} is not a token cache (give another path)")
    if end < HEADER_BYTES:
        raise ValueError(
            f"{path!r} is a damaged token cache: its committed end {end} lies inside its header "
            "(remove it to have one made there, or give another path)"
        )


@contextlib.contextmanager
def locked(fd: int) -> Iterator[None]:
    """Holds the file's write lock (a record lock: per process, released if the process dies)."""
    fcntl.lockf(fd, fcntl.LOCK_EX)
    try:
        yield
    finally:
        fcntl.lockf(fd, fcntl.LOCK_UN)


def padded(size: int) -> int:
    return (size + 7) & ~7


def remove_directory(directory: str, creator: int) -> None:
    if os.getpid() == creator:
        shutil.rmtree(directory, ignore_errors=True)
