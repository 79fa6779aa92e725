"""python -m velmora_engine: the command-line tool."""

import sys

from .cli import main

sys.exit(main())
