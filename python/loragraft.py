"""`loragraft` by its short name: the same module object as the extension in the package.

Functions and classes of the module report `__module__` "loragraft", so pickle and
the engine find them through this name as well.
"""

import importlib
import sys

sys.modules[__name__] = importlib.import_module("orvane_sdk.fast.models.phiV3_5.loragraft")
