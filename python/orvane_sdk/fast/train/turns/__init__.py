"""Train every assistant turn of a multi-turn chat, and nothing else.

The collators of trainfeed and trainfeed2 train everything after the first
assistant opening of a row, later user turns included. `assistant_only` wraps
such a collator so that only each assistant turn's content and the token(s)
that end it in the chat template are trained; everything else is masked:
system prompts (a default one the template injects included), user turns,
the assistant openings, image tokens, what the template writes between turns,
and padding.

    from orvane_sdk.fast.train.turns import assistant_only

    train, test, collator = load_dataset("data/", tokenizer, "recipe/")
    trainer = Trainer(..., data_collator=assistant_only(collator))

An assistant turn is where the chat template rendered an assistant message
(orvane_sdk.fast.train.turns._layout): from the messages trainfeed2's items
carry, so a message quoting the template's markers changes nothing; from the
prompt's turn boundaries for trainfeed, whose items carry only the prompt: a
quoted opening or turn end alone changes nothing there, a quoted whole
boundary is taken for one (the pre-flight check reports such rows). An empty
or whitespace answer is masked, the row's other answers train; two answers in
a row train as two. The turns reach the tokens by the encodings' character
offsets, so a fast tokenizer is needed. A row cut by truncation, on either
side, keeps the turns' tokens that survive it; `last_turn_only` trains the
chat's last answer, or nothing when it was cut away. A row with no assistant
turn in its tokens is masked whole, with the collator's warning for a row
without the response template, once. The labels are written in the same call
into the compiled collate step that builds the rest of the batch, over the
batch's memory, or by tensor operations for tensors it cannot read directly;
both give the same labels.
In evaluation mode the wrapped module's own rules stay: trainfeed's sample
indices in label column 0, trainfeed2's rows of 0 with the indices. The mode
composes with `token_cache.share_tokens` and `packing.padding_free`, in any
order.
"""

from __future__ import annotations

from typing import Any

from orvane_sdk.fast.train.collate.wrapper import CollatorWrapper
from orvane_sdk.fast.train.turns._markers import TurnMarkers, find_markers


class AssistantOnlyCollator(CollatorWrapper):
    """A collator whose labels train the assistant turns alone (see the module's text)."""

    def __init__(self, collator: Any, last_turn_only: bool = False) -> None:
        """Wraps `collator`; with `last_turn_only`, only the last assistant turn is trained."""
        markers = find_markers(collator)
        super().__init__(collator, masking="last_turn" if last_turn_only else "turns", markers=markers)

    @property
    def last_turn_only(self) -> bool:
        """Whether only the last assistant turn is trained."""
        return bool(self.own_options["masking"] == "last_turn")

    @property
    def markers(self) -> TurnMarkers:
        """The chat template's turn markers."""
        markers: TurnMarkers = self.own_options["markers"]
        return markers

    def __repr__(self) -> str:
        return f"assistant_only({self.collator!r}, last_turn_only={self.last_turn_only!r})"


def assistant_only(collator: Any, last_turn_only: bool = False) -> AssistantOnlyCollator:
    """A collator that trains every assistant turn of each chat (with `last_turn_only`,
    the last one alone) and masks everything else; `collator` is the one that
    trainfeed's or trainfeed2's load_dataset returned. Raises ValueError when
    the chat template's turn markers cannot be found."""
    return AssistantOnlyCollator(collator, last_turn_only)
