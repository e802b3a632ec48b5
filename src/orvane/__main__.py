"""``python -m orvane``: the command line (see :mod:`orvane.cli`)."""

import sys

from orvane.cli import main

sys.exit(main())
