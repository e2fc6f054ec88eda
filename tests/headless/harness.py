"""What every script that drives trelm-headless shares: its command line."""
import argparse
import os
import random
import sys
import unittest


def main(*modules, seed=False):
    """Runs the calling script's tests. `--headless PATH` becomes HEADLESS of the script and of each
    module given (those whose helpers it borrows); with seed, `--seed N` (a fresh one by default,
    printed for a replay) becomes its SEED. Other arguments go to unittest."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--headless", required=True)
    if seed:
        parser.add_argument("--seed", type=int, default=None)
    options, rest = parser.parse_known_args()
    script = sys.modules["__main__"]
    for module in (script, *modules):
        module.HEADLESS = os.path.abspath(options.headless)
    if seed:
        script.SEED = options.seed if options.seed is not None else random.SystemRandom().randrange(1 << 31)
        print(f"seed {script.SEED} (replay with --seed {script.SEED})", file=sys.stderr, flush=True)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
