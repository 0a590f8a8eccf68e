"""A test module that ends the interpreter with 77 as it is imported: no skip."""

import sys

sys.exit(77)
