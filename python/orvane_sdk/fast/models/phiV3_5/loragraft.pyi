"""A Phi-3-vision class that takes LoRA adapters, and its registration with vLLM.

Importing registers nothing. `register_loragraft()` (which the package's vLLM
plugin calls in every engine process) prints "registering loragraft" and maps
the architecture "Phi3VForCausalLM" to Phi3VForCausalLMLora, with vLLM's own
Phi-3-vision multimodal processor.
"""

from typing import ClassVar, TypeAlias

from vllm import ModelRegistry as ModelRegistry
from vllm.model_executor.models.interfaces import SupportsLoRA as SupportsLoRA
from vllm.model_executor.models.module_mapping import MultiModelKeys as MultiModelKeys
from vllm.model_executor.models.phi3v import Phi3VDummyInputsBuilder as Phi3VDummyInputsBuilder
from vllm.model_executor.models.phi3v import Phi3VForCausalLM
from vllm.model_executor.models.phi3v import Phi3VMultiModalProcessor as Phi3VMultiModalProcessor
from vllm.model_executor.models.phi3v import Phi3VProcessingInfo as Phi3VProcessingInfo
from vllm.multimodal import MULTIMODAL_REGISTRY as MULTIMODAL_REGISTRY

_BasePhi3V: TypeAlias = Phi3VForCausalLM  # noqa: UP040  a `type` alias cannot be a base class

class Phi3VForCausalLMLora(_BasePhi3V, SupportsLoRA):
    """vLLM's Phi-3-vision model with LoRA support on its language model: adapters
    trained on the Hugging Face checkpoints (fused qkv_proj and gate_up_proj)
    apply; the CLIP tower and its projection stay as they are."""

    embedding_modules: ClassVar[dict[str, str]]
    embedding_padding_modules: ClassVar[list[str]]
    packed_modules_mapping: ClassVar[dict[str, list[str]]]
    def get_mm_mapping(self) -> MultiModelKeys:
        """Which modules are the language model, the connector and the vision tower."""

def register_loragraft() -> None:
    """Prints "registering loragraft", then registers Phi3VForCausalLMLora for the
    architecture "Phi3VForCausalLM" with vLLM's model registry and its multimodal
    processor with the multimodal registry.

    Raises:
        Exception: whatever either registry raises, unchanged, after the print.
    """
