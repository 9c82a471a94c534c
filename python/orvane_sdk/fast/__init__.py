"""Fast paths: recipe loading, training data, multimodal helpers."""
