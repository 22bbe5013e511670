"""Files that belong to a test account."""

import os


def place(world, account, path, content="x", mode=0o644):
    """Writes `path` (absolute, or relative to the account's home) with the account as owner of
    the file and of every directory the write created below the home."""
    uid, gid, home = account
    path = world.write(os.path.join(home, path), content, mode=mode, owner=(uid, gid))
    parent = path.parent
    while str(parent) != home:
        os.chown(parent, uid, gid)
        parent = parent.parent
    return path
