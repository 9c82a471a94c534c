"""The members the classes of trainfeed and trainfeed2 have alike, declared once for both stubs.

A stub alone, as the standard library's `_typeshed` is: no module of this name exists at run time.
Each module's OrvaneDataset and OrvaneDataCollator derive from these classes in its stub; at run
time each module's classes hold the members themselves.
"""

from collections.abc import Callable, Sequence
from typing import Any

from torch.utils.data import Dataset
from transformers import PreTrainedTokenizerBase as Tokenizer
from transformers import ProcessorMixin as Processor
from trl import DataCollatorForCompletionOnlyLM

class FeedCollator(DataCollatorForCompletionOnlyLM):
    """What both modules' collators hold and how they are made and called."""

    tokenizer: Tokenizer
    processor: Processor | None
    response_token_ids: list[int]
    def __init__(self, tokenizer: Tokenizer, response_template: Any, processor: Processor | None = None) -> None:
        """The collator, its response template encoded once.

        Args:
            tokenizer: the model's tokenizer.
            response_template: the text that opens the assistant's turn.
            processor: the multimodal processor, or None.
        """

    def torch_call(self, examples: Sequence[Any]) -> Any:
        """The batch of `examples`, items of the module's OrvaneDataset (each loses its "idx").

        Returns:
            The encoder's BatchEncoding with "labels"; in evaluation mode label
            column 0 holds each sample's index.

        Raises:
            KeyError: an item without "eval_mode" or "idx"; when the Trainer removed
                the items' fields, its note names remove_unused_columns=False.
            ValueError: the tokenizer's, unchanged; a missing pad token carries a
                note with the fix.
        """

class FeedDataset(Dataset[dict[str, Any]]):
    """What both modules' datasets hold and how they are made."""

    data: Any
    num_samples: int
    tokenizer: Tokenizer
    processor: Processor | None
    preprocessor: Callable[[Any], Any]
    eval_mode: Any
    print_eos_warning: bool
    def __init__(
        self,
        data: Any,
        tokenizer: Tokenizer,
        preprocessor: Callable[[Any], Any],
        processor: Processor | None = None,
        is_test: Any = False,
        max_eval_samples: int | None = 1000,
        eval_mode: Any = False,
    ) -> None:
        """A dataset over `data`, nothing read from it but its length.

        Args:
            data: the split, indexed by row.
            tokenizer: the model's tokenizer.
            preprocessor: row -> ModelChatInput.
            processor: the multimodal processor, or None.
            is_test: caps the length at max_eval_samples when true.
            max_eval_samples: the cap of an evaluation split (None: no cap).
            eval_mode: items without the last message (the answer).
        """

    def __len__(self) -> int:
        """The split's length, capped for an evaluation split."""
