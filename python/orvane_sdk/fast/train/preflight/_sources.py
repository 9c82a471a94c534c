"""Where the check reads a tokenizer, processor or model from: a folder saved with save_pretrained,
or a name on the model hub, whose small files (configs, tokenizer and processor files, no weights)
are downloaded on first use into the hub's cache and read from that folder as from any other."""

from __future__ import annotations

import os
import re
from pathlib import Path

from ._loading import UsageError

# What a hub name looks like: "name" or "owner/name", of letters, digits, "-", "_" and ".".
_HUB_NAME = re.compile(r"^(?:[\w.-]+/)?[\w.-]+$")
# The files a tokenizer, a processor and the check's probes read; the weights stay on the hub.
_SMALL_FILES = ["*.json", "*.txt", "*.model", "*.jinja"]


def local_folder(kind: str, source: str | os.PathLike[str]) -> Path:
    """The folder `source` names, relative to the working directory, or the downloaded folder of the
    hub model it names. UsageError when it is a file, or neither a folder nor a hub model."""
    path = Path(source).expanduser()
    if path.is_dir():
        return path
    if path.is_file():
        raise UsageError(f"{kind} {source} is a file, not a folder: give the {kind}'s folder or its hub name")
    name = os.fspath(source)
    if not _HUB_NAME.match(name) or name.startswith("."):
        raise UsageError(f"{kind} folder not found: {source}")
    from huggingface_hub import snapshot_download
    from huggingface_hub.errors import HfHubHTTPError, LocalEntryNotFoundError, RepositoryNotFoundError

    try:
        return Path(snapshot_download(name, allow_patterns=_SMALL_FILES))
    except (RepositoryNotFoundError, LocalEntryNotFoundError, HfHubHTTPError, ValueError) as error:
        raise UsageError(
            f"{kind} folder not found: {source} (relative to {Path.cwd()}), nor a model of that name on the hub: "
            + (str(error).splitlines() or [type(error).__name__])[0]
        ) from error
