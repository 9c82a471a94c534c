"""Sharing a check between the processes of a torchrun launch: each rank
checks whole batches of its own, and every rank ends with the tally of all."""

from __future__ import annotations

import os
from collections.abc import Iterator
from contextlib import contextmanager

from ._tally import SplitTally


@contextmanager
def ranks() -> Iterator[tuple[int, int]]:
    """(rank, world size) under torchrun, joining the process group on the CPU
    (gloo) for the check and leaving it after, unless the caller had joined it;
    (0, 1) in a single process."""
    if int(os.environ.get("WORLD_SIZE", "1")) <= 1:
        yield 0, 1
        return
    import torch.distributed as dist

    joined = not dist.is_initialized()
    if joined:
        dist.init_process_group("gloo")
    try:
        yield dist.get_rank(), dist.get_world_size()
    finally:
        if joined:
            dist.destroy_process_group()


def share(rows: int, batch_size: int, rank: int, size: int) -> range:
    """The rank's rows: a run of whole batches, so that the batches are those of a single process."""
    batches = -(-rows // batch_size)
    first, last = batches * rank // size, batches * (rank + 1) // size
    return range(min(rows, first * batch_size), min(rows, last * batch_size))


def gathered(tally: SplitTally, size: int) -> SplitTally:
    """The tallies of all ranks merged in rank order, which is row order; on every rank."""
    if size == 1:
        return tally
    import torch.distributed as dist

    tallies: list[SplitTally | None] = [None] * size
    dist.all_gather_object(tallies, tally)
    total = SplitTally()
    for each in tallies:
        assert each is not None
        total.merge(each)
    return total
