import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "e2e"))
import call_scenarios  # noqa: E402
from veqlab import call_lab  # noqa: E402
