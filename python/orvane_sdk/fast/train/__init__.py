"""Training data: the compiled modules trainfeed and trainfeed2 (and feedprobe), with their stubs here,
and the Python around their one collate step, one folder per concern.

Public: ``turns`` (assistant_only), ``packing`` (padding_free), ``grouping`` (length grouping),
``token_budget`` (steps up to a token budget), ``token_cache`` (share_tokens), ``workers``
(WorkerCollator), ``preflight`` (the pre-flight check); a public package's own parts are _-prefixed.
Internal: ``collate`` (the step's options, the modules' table, the collators' and the wrappers'
bases) and ``tokens`` (the fast path, its road, padded batches, the token cache's file). Imports go
one way: ``collate`` imports nothing of the package, ``tokens`` nothing but itself, the wrappers and
``preflight`` what is below them; ``_compiled_calls`` (every Python function the compiled modules
call) sits above them all and nothing imports it."""
