"""Model and tokenizer helpers."""
