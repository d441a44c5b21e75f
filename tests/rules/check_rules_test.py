#!/usr/bin/env python3
"""Runs scripts/check-rules over the planted breaches of breaches/ and compares what it reports
with expected.txt beside them: every breach named by its file and line, nothing else reported,
and the run failing. The allowed breaches given here show both sides of the allow-list: one that
is allowed and not reported, and one whose breach is gone and is reported as stale."""
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
SCRIPT = HERE.parent.parent / 'scripts' / 'check-rules'
ALLOW = ['core/allowed_wait.cpp:timed-wait', 'core/breach_gone.cpp:reach-in']
# The script's two lists of names, for the planted headers: each with a name that a header
# declares and one that none does any more, which is reported.
NOT_ERROR_CODES = ['GetCount', 'GetWidth', 'Vanished']
ERROR_CODE_RETURNS = ['BeginWrites', 'Gone']


def main():
    command = [sys.executable, str(SCRIPT), '--root', str(HERE / 'breaches')]
    for entry in ALLOW:
        command += ['--allow', entry]
    for name in NOT_ERROR_CODES:
        command += ['--not-error-code', name]
    for name in ERROR_CODE_RETURNS:
        command += ['--error-code-return', name]
    run = subprocess.run(command, capture_output=True, text=True)
    reported = run.stderr.splitlines()
    expected = (HERE / 'expected.txt').read_text(encoding='utf-8').splitlines()
    failed = False
    for line in expected:
        if line not in reported:
            print('not reported: ' + line)
            failed = True
    for line in reported:
        if line not in expected:
            print('reported, not expected: ' + line)
            failed = True
    if run.returncode != 1:
        print('check-rules ended %d over the breaches, not 1' % run.returncode)
        failed = True
    if failed:
        return 1
    print('check-rules: all %d planted breaches reported' % (len(expected) - 1))
    return 0


if __name__ == '__main__':
    sys.exit(main())
