"""How a batch's prompts become token ids without the tokenizer call's Python conversion: the call's
road (road.py), the fast path over it (fast_path.py), rows padded into the call's batch (padded.py)
and the token cache's file (cache.py; its public face is token_cache.py). Internal: nothing here
imports another part of the package."""
