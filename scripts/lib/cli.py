# SPDX-License-Identifier: MIT
"""How the project's Python scripts answer on their command line, as
scripts/lib/cli.sh has the shell scripts do (its head holds the options'
one vocabulary and the exit statuses).

A script's module docstring is its header: its usage lines ("Usage: PATH
..."), a blank line, then what it does. parser(__doc__) is an
argparse.ArgumentParser whose -h and --help print that docstring on
standard output and exit 0, and whose errors (an unknown option, a missing
argument) print "PROG: MESSAGE" and the usage lines on standard error and
exit 2. Its subparsers answer the same way.
"""

import argparse
import os
import sys


class Parser(argparse.ArgumentParser):
    def __init__(self, *args, doc="", **kwargs):
        kwargs.setdefault("prog", os.path.basename(sys.argv[0]))
        super().__init__(*args, **kwargs)
        self.doc = doc.strip("\n")

    def format_usage(self):
        return self.doc.split("\n\n", 1)[0] + "\n"

    def format_help(self):
        return self.doc + "\n"

    def error(self, message):
        sys.stderr.write(f"{self.prog}: {message}\n{self.format_usage()}")
        sys.exit(2)

    def add_subparsers(self, **kwargs):
        action = super().add_subparsers(**kwargs)
        add_parser = action.add_parser
        # A subcommand's parser answers with the script's whole header, under
        # the script's name.
        action.add_parser = lambda name, **kw: add_parser(name, doc=self.doc, prog=self.prog, **kw)
        return action


def parser(doc):
    return Parser(doc=doc)
