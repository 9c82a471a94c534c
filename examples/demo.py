"""Imports module A and encodes a batch with a locally built tokenizer."""

from tokenizers import Tokenizer, models, pre_tokenizers, trainers
from transformers import PreTrainedTokenizerFast

from orvane_sdk.fast.train import trainfeed


def build_tokenizer() -> PreTrainedTokenizerFast:
    corpus = ["Hello there, how are you?", "I'm doing well, thanks!", "Describe the picture."]
    tokenizer = Tokenizer(models.BPE(unk_token="<unk>"))
    tokenizer.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
    tokenizer.train_from_iterator(corpus, trainers.BpeTrainer(special_tokens=["<unk>", "<pad>"], vocab_size=300))
    return PreTrainedTokenizerFast(tokenizer_object=tokenizer, pad_token="<pad>", model_max_length=64)


def main() -> None:
    tokenizer = build_tokenizer()
    encoder = trainfeed.get_encoder(None, tokenizer)
    batch = encoder(tokenizer, None, {"prompt": ["Hello there", "I'm doing well, thanks!"]})
    print(f"{encoder.__name__} -> input_ids {tuple(batch['input_ids'].shape)}")
    print(batch["input_ids"])


if __name__ == "__main__":
    main()
