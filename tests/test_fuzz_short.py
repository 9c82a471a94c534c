"""A short fuzz run in the normal suite: a few thousand hostile calls of every
discovered callable, in watched subprocesses (`make fuzz` runs 100,000).
The seed is fixed so that a failure here repeats; ORVANE_FUZZ_SEED changes it."""

from __future__ import annotations

import os

from tests.support.fuzz import run


def test_a_few_thousand_hostile_calls_end_in_python_exceptions_or_results(capsys) -> None:
    seed = os.environ.get("ORVANE_FUZZ_SEED", "20261222")
    jobs = str(max(1, min(4, len(os.sched_getaffinity(0)) - 1)))  # the CPUs this process may use
    # A hang is a batch without progress; its workers' start (imports, the world's tokenizers and
    # processors) takes minutes on a machine loaded by the rest of the suite.
    code = run.main(["--calls", "4000", "--seed", seed, "--jobs", jobs, "--stall", "600"])
    shown = capsys.readouterr().out
    assert code == 0, shown
    assert "4000 calls completed" in shown, shown
