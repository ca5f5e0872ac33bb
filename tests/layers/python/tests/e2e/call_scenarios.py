from veqlab.call_lab import place_call  # noqa: F401
