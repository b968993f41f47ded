"""python -m korvane_detect corpus ...: see korvane_detect._cli."""

import sys

from ._cli import main

sys.exit(main())
