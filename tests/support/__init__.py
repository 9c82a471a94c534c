"""What the tests share and the benchmarks reuse: offline tokenizers, processors
and datasets (``offline``), subprocess and refcount helpers (``helpers``),
children stopped on lack of progress (``progress``), memory claimed before an
engine or a training run starts (``memory``), the fuzzer (``fuzz``), the tiny
Phi-3-vision checkpoint (``phi3v``) and vLLM's CPU runtime (``vllm_cpu``).
Import from the repository root: ``from tests.support import offline``.
"""
