"""What the bench scripts share: the processes and helpers of bench/transfer-bench.py.

    import benchlib
    tb = benchlib.transfer_bench()
"""
import importlib.util
import os
import sys

NAME = "transfer_bench"


def transfer_bench():
    """bench/transfer-bench.py as a module, loaded once: a script run from bench/ cannot
    import it by name (the '-'), and a second copy would have classes of its own."""
    module = sys.modules.get(NAME)
    if module is None:
        path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "transfer-bench.py")
        spec = importlib.util.spec_from_file_location(NAME, path)
        module = importlib.util.module_from_spec(spec)
        sys.modules[NAME] = module
        spec.loader.exec_module(module)
    return module
