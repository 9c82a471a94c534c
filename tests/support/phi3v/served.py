"""What the serving tests read from the model an engine serves.

In a module of its own: the engine pickles the function by reference into its
worker processes, which import it by this module's name.
"""

import os


def served_model(model) -> dict:
    """Runs in the engine's process, on the model it serves."""
    from vllm.lora.layers import BaseLayerWithLoRA

    wrapped = [name for name, module in model.named_modules() if isinstance(module, BaseLayerWithLoRA)]
    cls = type(model)
    return {"class": f"{cls.__module__}:{cls.__qualname__}", "pid": os.getpid(), "lora_modules": wrapped}
