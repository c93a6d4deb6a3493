"""Every system test starts the program through fixtures/robot.py."""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))  # for the fixtures package

from fixtures.robot import binary, run, standin_binary  # noqa: E402,F401  (fixtures)
