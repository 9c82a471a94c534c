"""The SDK's dataset service: loading, the dataset and the collator.

The host SDK ships its own module under this name; here it is trainfeed's
service, so that the self-checks of feedprobe run against a real one.
"""

from orvane_sdk.fast.train.trainfeed import OrvaneDataCollator, OrvaneDataset, load_dataset

__all__ = ["OrvaneDataCollator", "OrvaneDataset", "load_dataset"]
