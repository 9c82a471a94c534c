"""Phi-3.5-vision: loragraft, its LoRA-capable class registered with vLLM."""
