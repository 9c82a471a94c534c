"""`loragraft` by its short name: the same module as orvane_sdk.fast.models.phiV3_5.loragraft."""

from orvane_sdk.fast.models.phiV3_5.loragraft import MULTIMODAL_REGISTRY as MULTIMODAL_REGISTRY
from orvane_sdk.fast.models.phiV3_5.loragraft import ModelRegistry as ModelRegistry
from orvane_sdk.fast.models.phiV3_5.loragraft import MultiModelKeys as MultiModelKeys
from orvane_sdk.fast.models.phiV3_5.loragraft import Phi3VDummyInputsBuilder as Phi3VDummyInputsBuilder
from orvane_sdk.fast.models.phiV3_5.loragraft import Phi3VForCausalLMLora as Phi3VForCausalLMLora
from orvane_sdk.fast.models.phiV3_5.loragraft import Phi3VMultiModalProcessor as Phi3VMultiModalProcessor
from orvane_sdk.fast.models.phiV3_5.loragraft import Phi3VProcessingInfo as Phi3VProcessingInfo
from orvane_sdk.fast.models.phiV3_5.loragraft import SupportsLoRA as SupportsLoRA
from orvane_sdk.fast.models.phiV3_5.loragraft import _BasePhi3V as _BasePhi3V
from orvane_sdk.fast.models.phiV3_5.loragraft import register_loragraft as register_loragraft
