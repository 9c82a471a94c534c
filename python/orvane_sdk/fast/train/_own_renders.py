"""The chat renders of the datasets and the turn masking, without Transformers 5's line per render.

A processor's `apply_chat_template` of Transformers 5 takes the keywords its template does not read
for the processor's own call, and logs "Kwargs passed to `processor.__call__` have to be in
`processor_kwargs` dict, not in `**kwargs`" each time: for every item rendered with
`enable_thinking=False` by a processor whose template has no thinking switch (most vision models').
The keyword is part of the call as it is made; with `tokenize=False` the processor is not called,
so the line says nothing. A filter on the logger of `transformers.processing_utils` leaves out that
line alone, and only while `RENDERING` is set: during the renders of ours (the datasets' items, set
from the compiled modules, and the probes of the turn masking), on this thread or task only. The
caller's own renders log it as before.
"""

from __future__ import annotations

import logging
from collections.abc import Iterator
from contextlib import contextmanager
from contextvars import ContextVar

RENDERING: ContextVar[bool] = ContextVar("orvane_rendering", default=False)
NOTICE = "Kwargs passed to `processor.__call__` have to be in `processor_kwargs` dict"
LOGGER = "transformers.processing_utils"


class _OwnRenderNotice(logging.Filter):
    """Drops the keyword notice of a render of ours."""

    def filter(self, record: logging.LogRecord) -> bool:
        return not (RENDERING.get() and isinstance(record.msg, str) and record.msg.startswith(NOTICE))


_FILTER = _OwnRenderNotice()


def rendering_flag() -> ContextVar[bool]:
    """The flag a render of ours sets, with the filter in place on the logger (once per process)."""
    logger = logging.getLogger(LOGGER)
    if _FILTER not in logger.filters:
        logger.addFilter(_FILTER)
    return RENDERING


@contextmanager
def own_render() -> Iterator[None]:
    """Within it, this thread's renders are ours: the keyword notice is left out."""
    token = rendering_flag().set(True)
    try:
        yield
    finally:
        RENDERING.reset(token)
