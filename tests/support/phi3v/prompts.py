"""The prompts and the image the serving tests send, the same through every entry point."""

from PIL import Image

QUESTION = "describe the image in one word"
# What the tokenizer's chat template makes of a user turn that holds the image and the question.
TEXT_PROMPT = "<|user|> tell me a story about the image <|end|> <|assistant|>"
IMAGE_PROMPT = f"<|user|> <|image_1|>\n{QUESTION} <|end|> <|assistant|>"


def sample_image() -> Image.Image:
    """A blue rectangle on red, small: the processor resizes every image to its one crop."""
    image = Image.new("RGB", (64, 48), (200, 30, 30))
    image.paste((20, 40, 220), (16, 12, 48, 36))
    return image
