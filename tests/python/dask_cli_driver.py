"""Runs the Dask command line in a process of its own with one of its steps slowed down or
interrupted, for the tests of signals and lost workers:

    /usr/bin/python3 tests/python/dask_cli_driver.py HOOK [SIGNAL] -- ARGUMENTS...

HOOK is
  slow      every task sleeps SLOW_TASK_SECONDS (0.3) before its work, so that the run lasts
            long enough to be signalled or to lose its workers (the tasks run in worker
            processes import this module to find the slowed function);
  computed  the process sends itself SIGNAL when the last task is done, before the output is
            checked and put in place;
  commit    the process sends itself SIGNAL just before the output is put in place (where the
            command line holds the ending signals back);
  swap      the process sends itself SIGNAL inside the call that puts the output in place,
            just before the rename itself;
  after     the process sends itself SIGNAL inside that call, just after the rename.

The signals are real (os.kill of this process), so they reach the command line's own
handlers at exactly those moments.
"""

import faulthandler
import os
import signal
import sys
import time

SLOW_TASK_SECONDS = 0.3


def slow_run_task(job, region, expected):
    time.sleep(SLOW_TASK_SECONDS)
    return _run_task(job, region, expected)


from velboxfilter.dask._cli_tasks import run_task as _run_task  # noqa: E402  (the real one)


def main():
    # SIGUSR1 prints every thread's stack on standard error: what a run that does not finish
    # in time is waiting for.
    faulthandler.register(signal.SIGUSR1, all_threads=True)
    hook = sys.argv[1]
    rest = sys.argv[2:]
    separator = rest.index("--")
    options, arguments = rest[:separator], rest[separator + 1:]
    from velboxfilter.dask import __main__ as cli
    from velboxfilter.dask import _cli_output, _cli_tasks

    if hook == "slow":
        _cli_tasks.run_task = slow_run_task
    else:
        signum = getattr(signal, options[0])
        if hook == "computed":
            from velboxfilter.dask import _cli_compute
            update = _cli_compute.Progress.update

            def signalled_update(self, done, final=False):
                update(self, done, final)
                if final:
                    os.kill(os.getpid(), signum)
            _cli_compute.Progress.update = signalled_update
        elif hook == "commit":
            put = _cli_output.Partial.put_in_place

            def signalled_put(self, replace):
                os.kill(os.getpid(), signum)
                return put(self, replace)
            _cli_output.Partial.put_in_place = signalled_put
        else:
            rename = _cli_output.renameat2

            def signalled_rename(source, target, flags):
                if hook == "swap":
                    os.kill(os.getpid(), signum)
                rename(source, target, flags)
                if hook == "after":
                    os.kill(os.getpid(), signum)
            _cli_output.renameat2 = signalled_rename
    print("driver ready", flush=True)
    sys.exit(cli.main(arguments))


if __name__ == "__main__":
    main()
