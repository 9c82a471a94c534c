"""A serving script's use of loragraft, under both of its names, checked by
`make typecheck` (mypy --strict against the package's stubs)."""

from __future__ import annotations

import loragraft
from orvane_sdk.fast.models.phiV3_5.loragraft import Phi3VForCausalLMLora, register_loragraft


def register() -> None:
    loragraft.register_loragraft()
    register_loragraft()
    padding: list[str] = Phi3VForCausalLMLora.embedding_padding_modules
    modules: dict[str, str] = Phi3VForCausalLMLora.embedding_modules
    del padding, modules
