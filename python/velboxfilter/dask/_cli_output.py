"""The command line's output on disk: built in a hidden temporary directory beside its final
place, put in place in one step once it is complete, removed on any failure; and the ending
signals (SIGINT, SIGTERM, SIGHUP), which end a run the same way and are held back while the
output changes place, so that a signal at any moment leaves either the previous output or the
new, complete one, and nothing else.

An existing output (--overwrite) is replaced by swapping the two directories' names in one
call (renameat2 with RENAME_EXCHANGE, Linux 3.15 and later on most local file systems), after
which the previous output, now under the temporary name, is removed. Where the file system
cannot swap, the previous output is renamed aside first and the new one renamed into place,
with the previous one renamed back if that fails. A new output is renamed into place only if
nothing has appeared under its name meanwhile (RENAME_NOREPLACE).
"""

import contextlib
import ctypes
import errno
import json
import os
import shutil
import signal
import tempfile
import uuid

ENDING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

_AT_FDCWD, _RENAME_NOREPLACE, _RENAME_EXCHANGE = -100, 1, 2


class Interrupted(BaseException):
    """An ending signal arrived; `signum` is its number."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum

    @property
    def name(self):
        return signal.Signals(self.signum).name


# Python runs signal handlers in the main thread, whichever thread the signal reached, so the
# ending signals are held back by the handler itself: inside deferred_signals() it only notes
# the signal.
_deferring = 0
_pending = []


def _on_ending_signal(signum, frame):
    if _deferring:
        _pending.append(signum)
        return
    raise Interrupted(signum)


def install_signal_handlers():
    """SIGINT, SIGTERM and SIGHUP raise Interrupted in the main thread."""
    for s in ENDING_SIGNALS:
        signal.signal(s, _on_ending_signal)


@contextlib.contextmanager
def deferred_signals():
    """Holds the ending signals back inside the block (of the main thread); the first that
    arrived meanwhile is raised as Interrupted when the block ends."""
    import threading
    global _deferring
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    _deferring += 1
    try:
        yield
    finally:
        _deferring -= 1
        if not _deferring and _pending:
            signum = _pending[0]
            _pending.clear()
            raise Interrupted(signum)


def _load_renameat2():
    try:
        function = ctypes.CDLL(None, use_errno=True).renameat2
    except (AttributeError, OSError):
        return None
    function.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p,
                         ctypes.c_uint]
    function.restype = ctypes.c_int
    return function


_renameat2_function = _load_renameat2()


def renameat2(source, target, flags):
    """Linux's renameat2; OSError(ENOSYS) where the C library lacks it."""
    if _renameat2_function is None:
        raise OSError(errno.ENOSYS, os.strerror(errno.ENOSYS), source, None, target)
    if _renameat2_function(_AT_FDCWD, os.fsencode(source), _AT_FDCWD, os.fsencode(target),
                           flags) != 0:
        code = ctypes.get_errno()
        raise OSError(code, os.strerror(code), source, None, target)


def _unsupported(error):
    return error.errno in (errno.EINVAL, errno.ENOSYS, errno.EOPNOTSUPP)


def remove_tree(path, attempts=5):
    """Removes `path` and everything below it, again if a late writer added a file while it
    was being removed."""
    for _ in range(attempts):
        try:
            shutil.rmtree(path)
            return
        except FileNotFoundError:
            return
        except OSError as error:
            if error.errno != errno.ENOTEMPTY:
                raise
    shutil.rmtree(path, ignore_errors=True)


class Partial:
    """The hidden temporary directory in which the output is built: `path` stands for the
    output's unit (the array, or the new groups above it), `array` is the array's directory
    inside it."""

    def __init__(self, target):
        self.target = target
        name = os.path.basename(target.unit)
        try:
            self.path = tempfile.mkdtemp(prefix=f".{name}.partial-", dir=target.parent)
        except OSError as error:
            raise OSError(error.errno, f"cannot create the output beside it: "
                          f"{error.strerror or error}") from None
        # mkdtemp makes the directory its owner's only: give it the permissions of the array
        # it replaces, or those of a new directory.
        try:
            if target.exists:
                mode = os.stat(target.unit).st_mode & 0o7777
            else:
                mask = os.umask(0)
                os.umask(mask)
                mode = 0o777 & ~mask
            os.chmod(self.path, mode)
        except OSError:
            remove_tree(self.path)
            raise
        relative = os.path.relpath(target.node, target.unit)
        self.array = self.path if relative == "." else os.path.join(self.path, relative)
        self.placed = False

    def make_groups(self):
        """The `.zgroup` files of the new groups, the unit's own first."""
        if self.array == self.path:
            return
        groups = [self.path] + [os.path.join(self.path, g) for g in self.target.groups]
        for g in groups:
            os.makedirs(g, exist_ok=True)
            with open(os.path.join(g, ".zgroup"), "w") as f:
                json.dump({"zarr_format": 2}, f)

    def discard(self):
        if not self.placed:
            remove_tree(self.path)

    def put_in_place(self, replace):
        """Puts the complete output at its place; the caller holds the ending signals back."""
        unit = self.target.unit
        if not replace:
            try:
                renameat2(self.path, unit, _RENAME_NOREPLACE)
            except OSError as error:
                if not _unsupported(error):
                    raise
                if os.path.lexists(unit):
                    raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), unit) \
                        from None
                os.rename(self.path, unit)
            self.placed = True
            return
        try:
            renameat2(self.path, unit, _RENAME_EXCHANGE)
        except OSError as error:
            if not _unsupported(error):
                raise
            self._replace_in_two_steps(unit)
            return
        self.placed = True
        remove_tree(self.path)  # the previous output, now under the temporary name

    def _replace_in_two_steps(self, unit):
        aside = os.path.join(os.path.dirname(unit),
                             f".{os.path.basename(unit)}.old-{uuid.uuid4().hex[:12]}")
        os.rename(unit, aside)
        try:
            os.rename(self.path, unit)
        except BaseException:
            os.rename(aside, unit)
            raise
        self.placed = True
        remove_tree(aside)
