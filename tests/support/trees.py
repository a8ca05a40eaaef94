# The tree snapshot the Python test suites share.
import os
import stat


def snapshot(root, content=lambda data: data):
    """{path relative to root: (type bits, mode bits, detail)} for root
    (path '') and everything below it, symbolic links not followed.  The
    detail is content(bytes) of a regular file (None when it cannot be
    read), the target of a link, None for anything else.  Only regular files
    are opened, so a named pipe never blocks it.  {} when root is missing."""
    tree = {}
    if not os.path.lexists(root):
        return tree
    pending = [""]
    while pending:
        relative = pending.pop()
        path = os.path.join(root, relative) if relative else root
        info = os.lstat(path)
        detail = None
        if stat.S_ISLNK(info.st_mode):
            detail = os.readlink(path)
        elif stat.S_ISDIR(info.st_mode):
            pending.extend(os.path.join(relative, child) for child in os.listdir(path))
        elif stat.S_ISREG(info.st_mode) and (os.access(path, os.R_OK) or os.geteuid() == 0):
            with open(path, "rb") as f:
                detail = content(f.read())
        tree[relative] = (stat.S_IFMT(info.st_mode), stat.S_IMODE(info.st_mode), detail)
    return tree
