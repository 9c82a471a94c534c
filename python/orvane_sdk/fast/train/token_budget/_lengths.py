"""The rows' lengths a token budget is counted in: the estimate, brought to what the collator makes.

The length estimate counts the tokens of a row's strings; the collator tokenizes the rendered chat,
whose template adds tokens of its own (turn markers, a default system prompt). For a budget that
difference matters, so where the dataset renders its items (an OrvaneDataset of a text model), the
estimate is mapped onto the true lengths of a few sampled items by a least-squares line: 64 items
are rendered and tokenized, the rest of the set is not.
"""

from __future__ import annotations

from typing import Any

import numpy as np

from orvane_sdk.fast.train.grouping._row_lengths import estimated_lengths
from orvane_sdk.fast.train.token_budget._steps import Lengths

CALIBRATION_ROWS = 64


def budget_lengths(dataset: Any, tokenizer: Any, seed: int) -> Lengths:
    """Per row of ``dataset``, its estimated length in the collator's tokens."""
    estimate = estimated_lengths(dataset, tokenizer, seed)
    true = _rendered_lengths(dataset, tokenizer, seed)
    if true is None:
        return estimate
    sample, counts = true
    design = np.stack([estimate[sample].astype(np.float64), np.ones(len(sample))], axis=1)
    (slope, intercept), *_ = np.linalg.lstsq(design, counts.astype(np.float64), rcond=None)
    scaled: Lengths = np.maximum(np.rint(float(slope) * estimate + float(intercept)), 1).astype(np.int64)
    return scaled


def _rendered_lengths(dataset: Any, tokenizer: Any, seed: int) -> tuple[Lengths, Lengths] | None:
    """A sample of rows and the token counts of their rendered prompts; None where the dataset
    renders no text prompts of its own (a plain split), or renders them for a processor (images)."""
    if getattr(dataset, "processor", None) is not None or not hasattr(dataset, "preprocessor") or len(dataset) < 2:
        return None
    rng = np.random.default_rng([seed, 1])
    sample = np.sort(rng.choice(len(dataset), min(len(dataset), CALIBRATION_ROWS), replace=False))
    prompts = [dataset[int(i)]["prompt"] for i in sample]
    if not all(isinstance(p, str) for p in prompts):
        return None
    counts = [len(ids) for ids in tokenizer(prompts, verbose=False)["input_ids"]]
    return sample.astype(np.int64), np.asarray(counts, np.int64)
