"""Attention that computes each packed sequence alone, registered with Transformers by name.

A batch without padding is one row of N real tokens holding several sequences, their bounds in
``cu_seq_lens_q``/``cu_seq_lens_k``. Stock eager, sdpa and flex attention compute over the whole row
under a block-diagonal mask (N x N scores); this function runs causal sdpa on each sequence alone,
as a varlen kernel does on a GPU, so attention costs about the real tokens only and the result is
each sequence's own. Sequences of about the same length go into one sdpa call, each padded at its
end (a causal query never sees the keys after it), so that a row of many short sequences is a few
calls, not one per sequence. The name is registered in Transformers' attention interface and in
its mask interface with a mask function that builds nothing for a batch without an attention mask
(the bounds come from ``cu_seq_lens``); a padded batch (evaluation, generation) gets sdpa's mask and
sdpa's computation.
"""

from __future__ import annotations

from itertools import pairwise
from typing import Any

import torch
from torch.nn import functional
from transformers import AttentionInterface
from transformers.integrations.sdpa_attention import repeat_kv, sdpa_attention_forward
from transformers.masking_utils import AttentionMaskInterface, sdpa_mask

NAME = "orvane_varlen"


def register() -> None:
    """Make ``attn_implementation="orvane_varlen"`` known to Transformers (idempotent)."""
    AttentionInterface.register(NAME, varlen_attention_forward)
    AttentionMaskInterface.register(NAME, _mask)


def whole_row_attention(model: Any) -> str | None:
    """The name of ``model``'s attention implementation when it computes over a whole packed row
    (eager, sdpa, flex_attention, ...), None when it attends per sequence (this module's, or a
    flash-attention varlen kernel, Transformers' own or from the kernels hub)."""
    name = getattr(model.config, "_attn_implementation", None) or "eager"
    return None if name == NAME or "flash" in name else str(name)


def _mask(*args: Any, **kwargs: Any) -> Any:
    # No attention mask and keys that are the queries themselves: the batch is packed or unpadded, and the
    # attention function finds the sequences itself. Otherwise (a mask to apply, or a cache whose keys hold
    # earlier positions or unwritten slots) sdpa's mask; its arguments differ between Transformers lines.
    if kwargs.get("attention_mask") is None and _keys_are_queries(kwargs):
        return None
    return sdpa_mask(*args, **kwargs)


def _keys_are_queries(kwargs: dict[str, Any]) -> bool:
    """Whether a mask function's keys are exactly its queries: no cache offset, no further key slots."""
    q_length, q_offset = kwargs.get("q_length"), kwargs.get("q_offset", 0)
    if q_length is None:  # Transformers 4 gives the queries' cache positions
        positions = kwargs["cache_position"]
        q_length = int(positions.shape[0])
        q_offset = int(positions[0]) if q_length else 0
    return bool(kwargs["kv_length"] == q_length and q_offset == 0 and kwargs.get("kv_offset", 0) == 0)


def varlen_attention_forward(
    module: torch.nn.Module,
    query: torch.Tensor,
    key: torch.Tensor,
    value: torch.Tensor,
    attention_mask: torch.Tensor | None,
    dropout: float = 0.0,
    scaling: float | None = None,
    sliding_window: int | None = None,
    softcap: float | None = None,
    cu_seq_lens_q: torch.Tensor | None = None,
    cu_seq_lens_k: torch.Tensor | None = None,
    position_ids: torch.Tensor | None = None,
    **kwargs: Any,
) -> tuple[torch.Tensor, None]:
    """Causal attention of ``query`` [B, H, Lq, D] over ``key``/``value`` [B, Hkv, Lk, D], per
    sequence; returns [B, Lq, H, D] and no weights, as Transformers' attention functions do.

    The sequences are those of ``cu_seq_lens_q``/``cu_seq_lens_k`` (one row), else those where
    ``position_ids`` restart (one row), else each row. ``sliding_window`` keeps the keys less than
    that many positions back; ``softcap`` caps the scores by tanh before the softmax.
    """
    causal = kwargs.get("is_causal", getattr(module, "is_causal", True))
    if (attention_mask is not None and softcap is None) or not causal:
        return sdpa_attention_forward(
            module, query, key, value, attention_mask, dropout=dropout, scaling=scaling, **kwargs
        )
    groups = getattr(module, "num_key_value_groups", 1)
    bounds_q, bounds_k = _bounds(query, key, cu_seq_lens_q, cu_seq_lens_k, position_ids)
    if attention_mask is None and cu_seq_lens_q is None and bounds_q != bounds_k and softcap is None:
        # Rows over a cache without a mask (the mask function found nothing to hide): what sdpa computes.
        return sdpa_attention_forward(module, query, key, value, None, dropout=dropout, scaling=scaling, **kwargs)
    sliding_window = _reached(sliding_window, bounds_k)
    plain = attention_mask is None and sliding_window is None and softcap is None
    if plain and query.shape[0] == 1 and bounds_q == bounds_k:
        return _causal_in_groups(query, key, value, bounds_q[0], dropout, scaling, groups > 1), None
    outputs = []
    for row in range(query.shape[0]):
        for (q0, q1), (k0, k1) in zip(bounds_q[row], bounds_k[row], strict=True):
            q, k, v = query[row : row + 1, :, q0:q1], key[row : row + 1, :, k0:k1], value[row : row + 1, :, k0:k1]
            mask = None
            if attention_mask is not None:  # broadcast over the batch when it has one row
                mask = attention_mask[min(row, attention_mask.shape[0] - 1), None, :, q0:q1, k0:k1]
            if mask is None and sliding_window is None and softcap is None and q1 - q0 == k1 - k0:
                outputs.append(
                    functional.scaled_dot_product_attention(
                        q, k, v, dropout_p=dropout, scale=scaling, is_causal=True, enable_gqa=groups > 1
                    )
                )
            else:
                k, v = repeat_kv(k, groups), repeat_kv(v, groups)
                outputs.append(_explicit(q, k, v, mask, dropout, scaling, sliding_window, softcap))
    per_row = len(bounds_q[0])
    rows = [torch.cat(outputs[r * per_row : (r + 1) * per_row], dim=2) for r in range(query.shape[0])]
    return torch.cat(rows, dim=0).transpose(1, 2).contiguous(), None


Bounds = list[list[tuple[int, int]]]


def _reached(sliding_window: int | None, bounds_k: Bounds) -> int | None:
    """The window, or None when no sequence is longer than it: a key is out of the window when it is
    ``sliding_window`` or more positions back, and in a sequence of that many keys none is."""
    if sliding_window is None or all(end - start <= sliding_window for row in bounds_k for start, end in row):
        return None
    return sliding_window


# A group's sequences are at least this share of its longest one, so that its padding at most
# doubles the attention work of its real queries.
GROUP_SHARE = 0.7


def _causal_in_groups(
    query: torch.Tensor,
    key: torch.Tensor,
    value: torch.Tensor,
    bounds: list[tuple[int, int]],
    dropout: float,
    scaling: float | None,
    gqa: bool,
) -> torch.Tensor:
    """Causal attention of one packed row's sequences, [1, H, N, D] in, [1, N, H, D] out.

    Sequences of about the same length run as one batch, each padded at its end to the group's
    longest: under the causal mask a real query sees only keys before it, all of them its own
    sequence's, so the padding changes the work and nothing else; the padded queries' outputs are
    dropped, and with them any gradient through the padded keys and values.
    """
    n, device = query.shape[2], query.device
    lengths = [end - start for start, end in bounds]
    order = sorted(range(len(bounds)), key=lambda i: -lengths[i])
    rows = [t[0].transpose(0, 1) for t in (query, key, value)]  # [N, H, D], the projections' own layout
    rows = [torch.cat([t, t.new_zeros(1, *t.shape[1:])]) for t in rows]  # position N: the padding
    outputs, where = [], torch.empty(n, dtype=torch.long, device=device)
    offset = 0
    while order:
        width = lengths[order[0]]
        if width == 0:  # empty sequences have no outputs
            break
        size = next((k for k, i in enumerate(order) if k and lengths[i] < GROUP_SHARE * width), len(order))
        members, order = order[:size], order[size:]
        starts = torch.tensor([bounds[i][0] for i in members], device=device)[:, None]
        spans = torch.tensor([lengths[i] for i in members], device=device)[:, None]
        steps = torch.arange(width, device=device)[None, :]
        picks = torch.where(steps < spans, starts + steps, n).flatten()
        q, k, v = (t.index_select(0, picks).view(size, width, *t.shape[1:]).transpose(1, 2) for t in rows)
        attended = functional.scaled_dot_product_attention(
            q, k, v, dropout_p=dropout, scale=scaling, is_causal=True, enable_gqa=gqa
        )
        outputs.append(attended.transpose(1, 2).reshape(size * width, attended.shape[1], attended.shape[3]))
        for slot, i in enumerate(members):
            start, end = bounds[i]
            where[start:end] = torch.arange(offset + slot * width, offset + slot * width + end - start)
        offset += size * width
    if not outputs:
        return query.new_zeros(1, n, query.shape[1], query.shape[3])
    return torch.cat(outputs).index_select(0, where).unsqueeze(0)


def _bounds(
    query: torch.Tensor,
    key: torch.Tensor,
    cu_seq_lens_q: torch.Tensor | None,
    cu_seq_lens_k: torch.Tensor | None,
    position_ids: torch.Tensor | None,
) -> tuple[Bounds, Bounds]:
    """Per row, the (start, end) of each sequence in the queries and in the keys."""
    batch, q_length, k_length = query.shape[0], query.shape[2], key.shape[2]
    if cu_seq_lens_q is not None:
        if batch != 1:
            raise ValueError(f"cu_seq_lens describe one packed row, but the batch has {batch} rows")
        q_cuts = cu_seq_lens_q.tolist()
        k_cuts = cu_seq_lens_k.tolist() if cu_seq_lens_k is not None else q_cuts
        return [list(pairwise(q_cuts))], [list(pairwise(k_cuts))]
    if position_ids is not None and batch == 1 and q_length == k_length and q_length > 1:
        starts = (position_ids[0, 1:] <= position_ids[0, :-1]).nonzero().flatten().add(1).tolist()
        cuts = [0, *starts, q_length]
        return [list(pairwise(cuts))], [list(pairwise(cuts))]
    return [[(0, q_length)]] * batch, [[(0, k_length)]] * batch


def _explicit(
    query: torch.Tensor,
    key: torch.Tensor,
    value: torch.Tensor,
    mask: torch.Tensor | None,
    dropout: float,
    scaling: float | None,
    sliding_window: int | None,
    softcap: float | None,
) -> torch.Tensor:
    """One sequence's attention with its scores written out: queries aligned with the last keys
    (a cache holds earlier ones), a sliding window, softcapping, or a given mask."""
    q_length, k_length = query.shape[2], key.shape[2]
    scale = query.shape[-1] ** -0.5 if scaling is None else scaling
    scores = torch.matmul(query, key.transpose(2, 3)) * scale
    if softcap is not None:
        scores = torch.tanh(scores / softcap) * softcap
    if mask is None:
        q_pos = torch.arange(k_length - q_length, k_length, device=query.device)[:, None]
        k_pos = torch.arange(k_length, device=query.device)[None, :]
        allowed = k_pos <= q_pos
        if sliding_window is not None:
            allowed &= k_pos > q_pos - sliding_window
        scores = scores.masked_fill(~allowed, torch.finfo(scores.dtype).min)
    elif mask.dtype == torch.bool:
        scores = scores.masked_fill(~mask, torch.finfo(scores.dtype).min)
    else:
        scores = scores + mask
    weights = functional.softmax(scores, dim=-1, dtype=torch.float32).to(query.dtype)
    weights = functional.dropout(weights, p=dropout, training=dropout > 0)
    return torch.matmul(weights, value)
