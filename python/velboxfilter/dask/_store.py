"""Zarr arrays as directories on disk, for the command line: where a named array or output lives
(its store's root, its component, its physical identity), whether an output would lie inside
its input or contain it, and the listing of an array's files, taken when a run starts and
checked again when it ends.

A Zarr (v2) directory store keeps an array in one directory (`.zarray`, `.zattrs` and one file
per chunk) and a group in a directory with a `.zgroup` file, so a path such as
`store.zarr/scans/raw` names both the store (the outermost directory of the chain of groups)
and the array's component inside it. Paths are compared as files: by their resolved form and
by the device and inode of every directory on the way, so that symbolic links, `..`, bind
mounts and other spellings of the same directory are recognised.
"""

import os
import stat

ARRAY_FILE, GROUP_FILE = ".zarray", ".zgroup"


class StoreError(Exception):
    """A path that cannot be used as the command line's input or output; the message says
    why."""


def is_array(path):
    return os.path.isfile(os.path.join(path, ARRAY_FILE))


def is_group(path):
    return os.path.isfile(os.path.join(path, GROUP_FILE))


def _identity(st):
    return st.st_dev, st.st_ino


def _chain(path):
    """(device, inode) of `path` (resolved, existing) and of every directory above it."""
    chain = []
    while True:
        chain.append(_identity(os.stat(path)))
        parent = os.path.dirname(path)
        if parent == path:
            return chain
        path = parent


def store_root(path):
    """The root of the store holding the node at `path` (resolved): the outermost directory of
    the chain of Zarr groups above it, or `path` itself."""
    root = path
    while True:
        parent = os.path.dirname(root)
        if parent == root or not is_group(parent):
            return root
        root = parent


def _parts(component, what):
    parts = [p for p in component.replace("\\", "/").split("/") if p]
    for p in parts:
        if p in (".", ".."):
            raise StoreError(f"{what}: a component may not contain {p!r}")
    return parts


class Input:
    """An existing Zarr array: `path` as given, `node` its resolved directory, `root` its
    store's root, `component` its path inside that store ('' at the root)."""

    def __init__(self, text, component=None):
        self.text = text
        shown = text if not component else f"{text}, component {component!r}"
        if not os.path.exists(text):
            raise StoreError(f"{text}: no such Zarr store")
        node = os.path.realpath(text)
        if component:
            node = os.path.join(node, *_parts(component, shown))
        if not os.path.isdir(node) or not (is_array(node) or is_group(node)):
            raise StoreError(f"{shown}: not a Zarr array or group")
        if not is_array(node):
            arrays = _arrays_below(node)
            listing = ", ".join(arrays[:8]) + (", ..." if len(arrays) > 8 else "") or "none"
            raise StoreError(f"{shown}: a Zarr group; name one of its arrays, as "
                             f"{text.rstrip('/')}/NAME or with --component (arrays: {listing})")
        self.node = node
        self.root = store_root(node)
        self.component = os.path.relpath(node, self.root) if node != self.root else ""
        self.shown = shown
        self.chain = _chain(node)


def _arrays_below(group):
    found = []
    for here, dirs, _ in os.walk(group):
        dirs.sort()
        for d in list(dirs):
            path = os.path.join(here, d)
            if is_array(path):
                found.append(os.path.relpath(path, group))
                dirs.remove(d)
            elif not is_group(path):
                dirs.remove(d)
    return found


class Output:
    """Where the command line's output array goes.

    `node` is the resolved directory of the output array; `unit` the directory that is put in
    place as a whole when the run succeeds: `node` itself, or the outermost of the groups above
    it that do not exist yet (the new store's root when the store itself is new); `groups` the
    components of `unit` that are groups (each gets a `.zgroup`); `exists` whether `node` (an
    array, then) is there already.
    """

    def __init__(self, text):
        self.text = text
        path = text.rstrip("/") or "/"
        missing = []
        while not os.path.lexists(path or "."):
            missing.append(os.path.basename(path))
            path = os.path.dirname(path)
        path = path or "."
        missing.reverse()
        if missing and not os.path.isdir(path):
            raise StoreError(f"{text}: cannot create the output: {path} is not a directory")
        _parts("/".join(missing), text)
        existing = os.path.realpath(path)
        self.shown_existing = path
        self.exists = not missing
        self.is_link = not missing and os.path.islink(path)
        self.node = os.path.join(existing, *missing)
        self.unit = os.path.join(existing, missing[0]) if missing else existing
        # Inside an existing group the new groups are those between it and the array; in a
        # plain directory the first new name is the new store's root, a group when the array
        # lies below it.
        self.groups = [os.path.join(*missing[1:i]) for i in range(2, len(missing))]
        self.parent = os.path.dirname(self.unit)
        self.existing_chain = _chain(existing) if os.path.exists(existing) else []
        self.node_identity = self.existing_chain[0] if self.exists and self.existing_chain \
            else None

    def check(self, overwrite):
        """Refuses what the output may not replace or be written into."""
        text, path = self.text, self.shown_existing
        if self.exists:
            if self.is_link:
                raise StoreError(f"{text} is a symbolic link; outputs are not written through "
                                 f"links: name the directory itself")
            if not os.path.isdir(self.node):
                raise StoreError(f"{text}: exists and is not a directory")
            if not is_array(self.node):
                what = "a Zarr group" if is_group(self.node) else \
                    "a directory that is no Zarr array"
                raise StoreError(f"{text}: exists and is {what}; only an existing Zarr array "
                                 f"is replaced (with --overwrite)")
            if not overwrite:
                raise StoreError(f"{text}: already exists (--overwrite replaces it)")
        elif is_array(os.path.realpath(path)):
            raise StoreError(f"{text}: {path} is a Zarr array, not a group to write into")


def check_apart(source, target):
    """Refuses an output that is the input, contains it or lies inside it, however either is
    spelled."""
    if target.node_identity is not None and target.node_identity in source.chain:
        if target.node_identity == source.chain[0]:
            raise StoreError(f"{target.text} is the input {source.shown} (the same directory); "
                             f"the output must be another array")
        raise StoreError(f"{target.text} contains the input {source.shown}; replacing it would "
                         f"destroy the input")
    if source.chain[0] in target.existing_chain:
        raise StoreError(f"{target.text} lies inside the input {source.shown}; the output must "
                         f"be outside the input array")


def listing(directory):
    """Every file below `directory`: its path relative to it (with '/') -> (size, modification
    time, change time, inode), in nanoseconds. A chunk rewritten, truncated, replaced, removed
    or added changes it."""
    entries = {}

    def walk(path, prefix):
        with os.scandir(path) as it:
            for entry in it:
                st = entry.stat(follow_symlinks=False)
                if stat.S_ISDIR(st.st_mode):
                    walk(entry.path, prefix + entry.name + "/")
                else:
                    entries[prefix + entry.name] = (st.st_size, st.st_mtime_ns, st.st_ctime_ns,
                                                    st.st_ino)
    walk(directory, "")
    return entries


def differences(before, after, limit=5):
    """The names that changed between two listings, described for a message."""
    removed = sorted(set(before) - set(after))
    added = sorted(set(after) - set(before))
    changed = sorted(k for k in set(before) & set(after) if before[k] != after[k])
    words = []
    for what, names in (("removed", removed), ("added", added), ("rewritten", changed)):
        if names:
            shown = ", ".join(names[:limit]) + (f" and {len(names) - limit} more"
                                                if len(names) > limit else "")
            words.append(f"{what}: {shown}")
    return "; ".join(words)
