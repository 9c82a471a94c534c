"""A token cache the DataLoader workers share: from the second epoch on, batches skip the encoding.

    from orvane_sdk.fast.train.token_cache import share_tokens

    train, test, collator = trainfeed.load_dataset(...)
    share_tokens(collator)        # or share_tokens(collator, path="/data/run-7/tokens", max_bytes=4 << 30)

``collator`` may also be a wrapper (``assistant_only``, ``padding_free``), before or after wrapping.
The collator's text encoder then looks every rendered prompt up by its exact text and the tokenizer's
state: its backend's whole serialized state (vocabulary, model, added tokens, normalizer, pre-tokenizer,
post-processor, truncation and padding) and the settings the call reads (``model_max_length``, truncation
side, special-token splitting, output names). A cheap fingerprint of all that is taken on every batch;
when it changes, the whole state is read again and keys the batch. (Not seen by the fingerprint: a backend
model replaced in place by one of the same kind, size and settings; a model with dropout is never cached,
its ids are random.) A hit costs a read and a checksum; a miss is encoded (without offsets) and stored
for the next epoch. A preprocessor that augments renders new text, which simply misses. Its batches
equal the tokenizer call's bit for bit (keys, dtypes, shapes, strides, values), without the call's per-row
encodings (``batch.encodings`` is None, as a hit has none to give); for a tokenizer without a pad token
they are the collate step's, padded with the eos id (tokens/padded.py). Processors and tokenizers off the fast
path (tokens/fast_path.py) keep the call. A tokenizer whose state cannot be read (a part written in Python:
"Custom Normalizer cannot be serialized") is not cached, with one warning: its batches are those of the
collator without a cache.

The cache is one file, read by every process that uses it, forked or spawned (the cache pickles as its
path), and written by appending under a file lock: entries first, each with a checksum, then the committed
end in the file's header. Readers read with ``pread``, never a mapping, so a file truncated under them
cannot fault; every read checks its entry's key and checksum again, and an entry that no longer holds
(the file truncated or written anew) drops the index, which is rebuilt from the file. A file removed or
replaced at its path is no longer used. Storing stops, with one warning, at the first write that fails
(a full disk, a quota, a short write) and the batches go on being encoded. The file never grows past
``max_bytes`` (1 GiB by default): once full, new prompts are encoded and not stored.

The file is its user's alone. Without a path it lives in a new private directory (mode 0700, removed
when the creating process exits). A given path may not pass through a symbolic link; a new file is
created whole (mode 0600, header written) before it appears there; an existing one must be a regular
file of this user, of mode 0600 or stricter, holding a cache of ours: anything else is refused with
ValueError, an empty file included.
"""

from __future__ import annotations

import os
from typing import Any

from orvane_sdk.fast.train.collate.wrapper import set_options
from orvane_sdk.fast.train.tokens.cache import DEFAULT_MAX_BYTES, TokenCache

__all__ = ["DEFAULT_MAX_BYTES", "TokenCache", "share_tokens"]


def share_tokens(
    collator: Any, path: str | os.PathLike[str] | None = None, max_bytes: int = DEFAULT_MAX_BYTES
) -> TokenCache:
    """Gives ``collator`` a token cache shared by its DataLoader workers (the token source of its
    ``collate_options``); returns it."""
    cache = TokenCache(path, max_bytes)
    set_options(collator, tokens="cache", token_cache=cache)
    return cache
