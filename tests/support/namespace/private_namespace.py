"""Runs a test process in a private network and mount namespace with a /dev
of its own, so that the fixed ports and device names of the programs under
test are private to it and nothing touches the host's /dev.

Use at the top of a test program, before anything else:

    import private_namespace
    private_namespace.enter()

enter() re-executes the program under `unshare --net --mount --propagation
private`, brings loopback up and mounts a fresh /dev (a tmpfs holding null,
zero, urandom, random and tty from the real one, the real pts and a ptmx
link). Device links such as /dev/ttyACM0 can then be made freely. Any failure
raises: a test that needs the namespace fails instead of skipping.
"""
import os
import subprocess
import sys
import tempfile

_MARKER = "FTBRIDGE_TEST_IN_PRIVATE_NAMESPACE"
_DEVICES = ("null", "zero", "urandom", "random", "tty")


class NamespaceError(RuntimeError):
    pass


def _run(*command):
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        raise NamespaceError("%s failed (%d): %s" % (" ".join(command), result.returncode,
                                                     result.stderr.strip()))


def _prepare_dev():
    # The few nodes taken over from the host's /dev are bind mounts, so the
    # scratch mount of it can be detached and its folder removed at once:
    # nothing is left behind in the temporary directory.
    scratch = tempfile.mkdtemp(prefix="ftbridge_hostdev_")
    try:
        _run("mount", "--rbind", "/dev", scratch)
        _run("mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", "/dev")
        for name in _DEVICES:
            node = os.path.join("/dev", name)
            open(node, "w").close()
            _run("mount", "--bind", os.path.join(scratch, name), node)
        for name, target in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"),
                             ("stdout", "/proc/self/fd/1"), ("stderr", "/proc/self/fd/2")):
            os.symlink(target, os.path.join("/dev", name))
        os.mkdir("/dev/pts")
        _run("mount", "--rbind", os.path.join(scratch, "pts"), "/dev/pts")
        os.symlink("pts/ptmx", "/dev/ptmx")
    finally:
        subprocess.run(["umount", "--lazy", scratch], capture_output=True)
        try:
            os.rmdir(scratch)
        except OSError:
            pass
    if any(name.startswith("tty") and name != "tty" for name in os.listdir("/dev")):
        raise NamespaceError("the private /dev is not empty")


def enter():
    """Puts this process into its private namespace (re-executing it once)."""
    if os.environ.get(_MARKER) != "1":
        env = dict(os.environ, **{_MARKER: "1"})
        command = ["unshare", "--net", "--mount", "--propagation", "private",
                   sys.executable] + sys.argv
        try:
            os.execvpe("unshare", command, env)
        except OSError as error:
            raise NamespaceError("cannot run unshare: %s" % error)
    _run("ip", "link", "set", "lo", "up")
    _prepare_dev()


def link_device(path, target):
    """Makes `path` (e.g. /dev/ttyACM0) a symbolic link to `target`."""
    if os.path.lexists(path):
        os.unlink(path)
    os.symlink(target, path)


def main():
    """private_namespace.py COMMAND [ARGS...]: runs COMMAND in a private namespace."""
    if len(sys.argv) < 2:
        sys.stderr.write("usage: private_namespace.py COMMAND [ARGS...]\n")
        sys.exit(2)
    enter()
    os.execvp(sys.argv[1], sys.argv[1:])


if __name__ == "__main__":
    main()
