"""What the bench scripts share: the processes and helpers of bench/transfer-bench.py, and
PtokaX, the real hub of tests/interop/ptokax.

    import benchlib
    tb = benchlib.transfer_bench()
"""
import importlib.util
import os
import shutil
import subprocess
import sys

NAME = "transfer_bench"
PTOKAX = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests/interop/ptokax/ptokax.sh")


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


class PtokaX:
    """PtokaX on 127.0.0.1 and a free port, run in `folder`, with the extra Settings.pxt lines
    of `settings` ("Key=Value ...") and the Lua scripts at the paths of `scripts` (a hub's
    own rules) beside its command log."""

    def __init__(self, folder, settings="", scripts=()):
        self.folder = folder
        self.port = transfer_bench().free_port()
        self.url = f"dchub://127.0.0.1:{self.port}"
        os.makedirs(os.path.join(folder, "scripts"), exist_ok=True)
        for script in scripts:
            shutil.copy(script, os.path.join(folder, "scripts"))
        subprocess.run(["sh", PTOKAX, "start", folder, str(self.port)], env=dict(os.environ, PTOKAX_SET=settings),
                       check=True, stdout=subprocess.DEVNULL)

    def log(self):
        """(hub time, nick, hook, data) of every command the hub took from a user, and of every
        connect and leave, in order."""
        rows = []
        with open(os.path.join(self.folder, "logs/cmdlog.txt"), errors="replace") as f:
            for line in f:
                parts = line.rstrip("\n").split(" ", 4)
                if len(parts) >= 4:
                    rows.append((int(parts[0]), parts[1], parts[3], parts[4] if len(parts) > 4 else ""))
        return rows

    def stop(self):
        subprocess.run(["sh", PTOKAX, "stop", self.folder], check=False)
