"""Per-row statistics of a collated batch, read from its tensors' memory."""

import torch as torch

def row_stats(
    input_ids: torch.Tensor,
    labels: torch.Tensor,
    response_token_ids: list[int],
    attention_mask: torch.Tensor | None = None,
    user_token_ids: list[int] | None = None,
    ignore_index: int = -100,
    eos_token_id: int | None = None,
    image_token_id: int | None = None,
    turn_end_token_id: int | None = None,
    bos_token_id: int | None = None,
) -> list[tuple[int, int, int, int, int, int, int, int, int, int]]:
    """Per row of a collated batch: (tokens, trained, template_end, eos_masked,
    padding_trained, user_trained, image_tokens, turn_ends, turn_ends_trained,
    doubled_bos); trained excludes padding."""
