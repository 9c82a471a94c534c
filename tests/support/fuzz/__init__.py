"""Fuzzing the compiled modules with hostile arguments, in watched subprocesses.

- ``discover``: the extension modules of the package and their public callables.
- ``hostile``: the values the calls are made with, and safe descriptions of them.
- ``worker``: one batch of seeded calls in one process (``python -m tests.support.fuzz.worker``).
- ``run``: the driver that starts batches in subprocesses and reports a crash
  with its seed, call index and a replay of the input (``python -m tests.support.fuzz.run``).
"""
