"""The collate step's Python side, below everything else in the package: the options a batch is built
with (options.py), the table of what sets trainfeed and trainfeed2 apart (modules.py), the collators'
base where TRL has none (completion.py) and the base of the opt-in wrappers (wrapper.py). Internal:
nothing here imports the rest of the package."""
