"""The package under a real systemd: run on its own (scripts/test), after scripts/package, not
once per build variant as the suites in tests/system are."""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))  # for the fixtures package
