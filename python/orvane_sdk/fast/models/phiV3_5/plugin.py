"""The package's vLLM general plugin: loragraft's registration in every process
vLLM starts, without vLLM's notice that it replaces the engine's own
Phi-3-vision class (a warning in vLLM 0.11, a debug line from 0.32 on).

vLLM loads general plugins before it reads the model's configuration and hands
them nothing, so the plugin cannot tell which model is served: the registration
itself, and its line "registering loragraft", happen whatever the model.
"""

from __future__ import annotations

import logging

REGISTRY_LOGGER = "vllm.model_executor.models.registry"
ARCHITECTURE = "Phi3VForCausalLM"


class _ReplacementNotice(logging.Filter):
    """Drops the registry's record that ARCHITECTURE is registered again."""

    def filter(self, record: logging.LogRecord) -> bool:
        message = record.msg if isinstance(record.msg, str) else ""
        replaced = record.args[0] if isinstance(record.args, tuple) and record.args else None
        return not (message.startswith("Model architecture %s is already registered") and replaced == ARCHITECTURE)


def register() -> None:
    """`register_loragraft()` with the registry's replacement notice left out."""
    from orvane_sdk.fast.models.phiV3_5.loragraft import register_loragraft

    logger = logging.getLogger(REGISTRY_LOGGER)
    notice = _ReplacementNotice()
    logger.addFilter(notice)
    try:
        register_loragraft()
    finally:
        logger.removeFilter(notice)
