"""Multimodal input helpers."""
