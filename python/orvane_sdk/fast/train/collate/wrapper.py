"""The base of the opt-in wrappers of the collate step, and how options are set on a chain of them.

A wrapper holds its own options over the collator it wraps; its batches are built by the wrapped
module's collate step with the chain's options, read at each batch (collate/options.py).
"""

from __future__ import annotations

import dataclasses
from typing import Any

from orvane_sdk.fast.train.collate.modules import rules_of_collator
from orvane_sdk.fast.train.collate.options import CollateOptions, options_of


def set_options(collator: Any, **changes: Any) -> None:
    """Changes the options of `collator`: a wrapper's own, or the collator's (TypeError for an object
    no collate step builds batches for)."""
    if isinstance(collator, CollatorWrapper):
        collator.own_options = {**collator.own_options, **changes}
        options_of(collator)
    else:
        rules_of_collator(collator)
        collator.collate_options = dataclasses.replace(options_of(collator), **changes)


def root_of(collator: Any) -> Any:
    """The collator at the bottom of a chain of wrappers."""
    while isinstance(collator, CollatorWrapper):
        collator = collator.collator
    return collator


class CollatorWrapper:
    """A collator whose batches the wrapped module's collate step builds with options of its own."""

    def __init__(self, collator: Any, **own_options: Any) -> None:
        # The module's own torch_call, checked here so that a collator it cannot serve fails at once.
        self.torch_call_of_module = rules_of_collator(root_of(collator)).torch_call
        self.collator = collator
        self.own_options: dict[str, Any] = own_options
        options_of(self)  # the combination is checked now, not at the first batch

    @property
    def collate_options(self) -> CollateOptions:
        """The wrapped collator's options with this wrapper's own over them."""
        return dataclasses.replace(options_of(self.collator), **self.own_options)

    def __getattr__(self, name: str) -> Any:
        """The wrapped collator's attributes (tokenizer, processor, response_template, ignore_index, ...)."""
        if name in ("collator", "own_options", "torch_call_of_module"):  # not set yet: being unpickled
            raise AttributeError(name)
        return getattr(self.collator, name)

    def __call__(self, examples: list[Any]) -> Any:
        """The batch of `examples`, as `torch_call` makes it."""
        return self.torch_call(examples)

    def torch_call(self, examples: list[Any]) -> Any:
        """The batch of `examples`, built by the wrapped module's collate step with this chain's options."""
        return self.torch_call_of_module(self, examples)
