"""A picture's tokens by its processor's own count, read before the processor call: the count for
each supported family and the rows truncation would cut into a picture (count.py). Used by the
encoders' truncation check, length grouping, the padding-free layout of batches with pictures and
the pre-flight check. Internal: nothing here imports another part of the package."""
