"""A token cache the DataLoader workers share: from the second epoch on, batches skip the encoding.

    from orvane_sdk.fast.train.token_cache import share_tokens

    train, test, collator = trainfeed.load_dataset(...)
    share_tokens(collator)        # or share_tokens(collator, path="/data/run-7/tokens", max_bytes=4 << 30)

``collator`` may also be a wrapper (``assistant_only``, ``padding_free``), before or after wrapping.
The collator's text encoder then looks every rendered prompt up by its exact text and the tokenizer's
identity (its backend's vocabulary, model and special tokens, ``model_max_length``, truncation side,
special-token splitting, output names). A hit costs a copy; a miss is encoded (without offsets) and
stored for the next epoch. A preprocessor that augments renders new text, which simply misses. Its
batches equal the tokenizer call's bit for bit (keys, dtypes, shapes, strides, values), without the
call's per-row encodings (``batch.encodings`` is None, as a hit has none to give). Processors and
tokenizers off the fast path (fast_tokens.py) keep the call.

The cache is one file, mapped read-only by every process that uses it, forked or spawned (the cache
pickles as its path), and written by appending under a file lock: entries first, each with a checksum,
then the committed end in the file's header. A reader reads only below the committed end and indexes
only entries whose checksum holds, so a worker killed while writing leaves nothing the others read.
The file never grows past ``max_bytes`` (1 GiB by default, allocated as entries come): once full, new
prompts are encoded and not stored. Without a path the file lives in a new private directory (mode
0700, removed when the creating process exits); a given path is opened without following a symbolic
link, must be a regular file of this user, and is created with mode 0600.
"""

from __future__ import annotations

import contextlib
import fcntl
import hashlib
import mmap
import os
import shutil
import stat
import struct
import tempfile
import threading
import weakref
import zlib
from collections.abc import Iterator
from typing import Any

import numpy as np
import torch
from transformers import BatchEncoding

from orvane_sdk.fast.train._collate_options import set_options
from orvane_sdk.fast.train._fast_tokens import prepare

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


def share_tokens(
    collator: Any, path: str | os.PathLike[str] | None = None, max_bytes: int = DEFAULT_MAX_BYTES
) -> TokenCache:
    """Gives ``collator`` a token cache shared by its DataLoader workers (the token source of its
    ``collate_options``); returns it."""
    cache = TokenCache(path, max_bytes)
    set_options(collator, tokens="cache", token_cache=cache)
    return cache


class TokenCache:
    """Token ids by rendered prompt, in a file every process maps (see the module's documentation)."""

    def __init__(self, path: str | os.PathLike[str] | None = None, max_bytes: int = DEFAULT_MAX_BYTES) -> None:
        if type(max_bytes) is not int or max_bytes < HEADER_BYTES + ENTRY.size:
            raise ValueError(f"max_bytes must be an int of at least {HEADER_BYTES + ENTRY.size}, not {max_bytes!r}")
        if path is None:
            directory = tempfile.mkdtemp(prefix="orvane-tokens-")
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
        fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        try:
            info = os.fstat(fd)
            if not stat.S_ISREG(info.st_mode) or info.st_uid != os.getuid():
                raise ValueError(f"{self.path!r} is not a regular file of this user")
            with locked(fd):
                size = os.fstat(fd).st_size
                if size == 0:
                    os.pwrite(fd, HEADER.pack(MAGIC, HEADER_BYTES), 0)
                elif os.pread(fd, len(MAGIC), 0) != MAGIC:
                    raise ValueError(f"{self.path!r} is not a token cache")
                # Grown, never shrunk: a mapped page past the end of the file would fault.
                if size < self.max_bytes:
                    os.ftruncate(fd, self.max_bytes)
            self._map = mmap.mmap(fd, self.max_bytes, mmap.MAP_SHARED, mmap.PROT_READ)
        except BaseException:
            os.close(fd)
            raise
        self._fd = fd
        weakref.finalize(self, os.close, fd)
        self._index: dict[bytes, tuple[int, int, int]] = {}
        self._scanned = HEADER_BYTES
        self._keys: weakref.WeakKeyDictionary[Any, tuple[tuple[Any, ...], bytes]] = weakref.WeakKeyDictionary()
        self._pid = -1

    def batch(self, tokenizer: Any, prompts: list[str]) -> BatchEncoding:
        """The tokenizer call's tensors for ``prompts``, from the cache where it has them."""
        backend = prepare(tokenizer)
        prefix = self._prefix(tokenizer, backend)
        keys = [
            hashlib.blake2b(p.encode("utf-8", "surrogatepass"), digest_size=16, key=prefix).digest() for p in prompts
        ]
        rows: list[Any] = [self._find(key) for key in keys]
        missing = [i for i, row in enumerate(rows) if row is None]
        if missing:
            with_types = "token_type_ids" in tokenizer.model_input_names
            encoded = encode_rows(backend, [prompts[i] for i in missing], with_types)
            for i, row in zip(missing, encoded, strict=True):
                rows[i] = row
            self._store([(keys[i], row) for i, row in zip(missing, encoded, strict=True)])
        return assemble(tokenizer, rows)

    def _prefix(self, tokenizer: Any, backend: Any) -> bytes:
        """The key of the tokenizer's identity and the settings its ids depend on, kept per tokenizer."""
        settings = (
            tokenizer.model_max_length,
            tokenizer.truncation_side,
            tokenizer.split_special_tokens,
            len(tokenizer),
            "token_type_ids" in tokenizer.model_input_names,
        )
        known = self._keys.get(tokenizer)
        if known is not None and known[0] == settings:
            return known[1]
        # The backend's whole state, its truncation and padding as the call has just set them.
        state = hashlib.blake2b(backend.to_str().encode("utf-8", "surrogatepass"), digest_size=32)
        state.update(repr(settings).encode("utf-8", "surrogatepass"))
        prefix = state.digest()
        self._keys[tokenizer] = (settings, prefix)
        return prefix

    def _find(self, key: bytes) -> Any:
        found = self._index.get(key)
        if found is None:
            self._scan()
            found = self._index.get(key)
            if found is None:
                return None
        offset, count, flags = found
        ids = np.frombuffer(self._map, dtype="<u4", count=count, offset=offset)
        types = np.frombuffer(self._map, dtype="<u4", count=count, offset=offset + 4 * count) if flags else None
        return ids, types

    def _scan(self) -> None:
        """Indexes the entries committed since the last scan; stops at the first that does not check out."""
        _, end = HEADER.unpack_from(self._map, 0)
        end = min(end, len(self._map))
        position = self._scanned
        while position + ENTRY.size <= end:
            tag, count, flags, checksum, key = ENTRY.unpack_from(self._map, position)
            payload = 4 * count * (2 if flags & HAS_TYPE_IDS else 1)
            start = position + ENTRY.size
            if tag != TAG or start + payload > end:
                break
            if zlib.crc32(self._map[start : start + payload], zlib.crc32(key)) != checksum:
                break
            self._index[key] = (start, count, flags & HAS_TYPE_IDS)
            position = start + padded(payload)
        self._scanned = position

    def _store(self, rows: list[tuple[bytes, tuple[Any, Any]]]) -> None:
        """Appends the rows that fit, then commits them with one write of the end."""
        if self._pid != os.getpid():
            self._lock, self._pid = threading.Lock(), os.getpid()
        chunks = []
        for key, (ids, types) in rows:
            payload = ids.astype("<u4").tobytes() + (b"" if types is None else types.astype("<u4").tobytes())
            checksum = zlib.crc32(payload, zlib.crc32(key))
            entry = ENTRY.pack(TAG, len(ids), 0 if types is None else HAS_TYPE_IDS, checksum, key)
            chunks.append(entry + payload + bytes(padded(len(payload)) - len(payload)))
        with self._lock, locked(self._fd):
            _, end = HEADER.unpack(os.pread(self._fd, HEADER.size, 0))
            written = end
            for chunk in chunks:
                if written + len(chunk) > self.max_bytes:
                    break
                os.pwrite(self._fd, chunk, written)
                written += len(chunk)
            if written != end:
                os.pwrite(self._fd, struct.pack("<Q", written), len(MAGIC))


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


def encode_rows(backend: Any, prompts: list[str], with_types: bool) -> list[tuple[Any, Any]]:
    """Each prompt's ids (and type ids if asked), truncated as the call truncates, without the batch's padding."""
    encode = getattr(backend, "encode_batch_fast", backend.encode_batch)
    encodings = encode(prompts, add_special_tokens=True, is_pretokenized=False)
    left = backend.padding is not None and backend.padding["direction"] == "left"
    rows = []
    for encoding in encodings:
        ids = np.asarray(encoding.ids, dtype=np.int64)
        real = int(np.count_nonzero(np.asarray(encoding.attention_mask)))
        kept = slice(len(ids) - real, None) if left else slice(0, real)
        types = np.asarray(encoding.type_ids, dtype=np.int64)[kept] if with_types else None
        rows.append((ids[kept], types))
    return rows


def assemble(tokenizer: Any, rows: list[tuple[Any, Any]]) -> BatchEncoding:
    """The rows padded as the call pads them: to the longest, on the tokenizer's side, with its pad ids."""
    names = tokenizer.model_input_names
    width = max(len(ids) for ids, _ in rows)
    if width == 0:  # the call's tensors of empty rows (torch.tensor of empty lists)
        empty: list[list[int]] = [[] for _ in rows]
        data: dict[str, Any] = {"input_ids": empty}
        data |= {name: empty for name in ("token_type_ids", "attention_mask") if name in names}
        return BatchEncoding(data, tensor_type="pt")
    # Filled through numpy: torch's own fill starts its thread pool, which costs milliseconds on a busy machine.
    shape = (len(rows), width)
    ids, types, mask = (torch.empty(shape, dtype=torch.int64) for _ in range(3))
    ids_view, types_view, mask_view = ids.numpy(), types.numpy(), mask.numpy()
    ids_view.fill(tokenizer.pad_token_id)
    types_view.fill(tokenizer.pad_token_type_id)
    mask_view.fill(0)
    left = tokenizer.padding_side == "left"
    for i, (row, type_row) in enumerate(rows):
        kept = slice(width - len(row), width) if left else slice(0, len(row))
        ids_view[i, kept] = row
        types_view[i, kept] = 0 if type_row is None else type_row
        mask_view[i, kept] = 1
    data = {"input_ids": ids}
    if "token_type_ids" in names:
        data["token_type_ids"] = types
    if "attention_mask" in names:
        data["attention_mask"] = mask
    return BatchEncoding(data)
