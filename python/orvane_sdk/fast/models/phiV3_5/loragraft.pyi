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
    embedding_modules: ClassVar[dict[str, str]]
    embedding_padding_modules: ClassVar[list[str]]
    packed_modules_mapping: ClassVar[dict[str, list[str]]]
    def get_mm_mapping(self) -> MultiModelKeys: ...

def register_loragraft() -> None: ...
