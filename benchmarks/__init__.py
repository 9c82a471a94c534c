"""Benchmarks of the training-data modules, run from the repository root as
modules: ``python -m benchmarks.run`` (``make bench``).

The shared module comes first: it sets the offline environment before any
benchmark loads a library.
"""

from benchmarks import common  # noqa: F401
