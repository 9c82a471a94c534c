"""Training data: the compiled modules trainfeed and trainfeed2, the collators' base where TRL
has none, DataLoader worker helpers, token pictures and the pre-flight check."""
