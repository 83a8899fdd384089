# A systemd unit's settings as systemd reads them, for the scripts beside
# this file.
import shlex


def unit_settings(text, key):
    """The values of `key=` as systemd reads a unit: a line that ends in a
    backslash goes on with the next, the backslash read as a blank."""
    joined = text.replace("\\\n", " ")
    return [line.split("=", 1)[1].strip() for line in joined.splitlines()
            if line.startswith(key + "=")]


def command_words(value):
    """A command line of a unit as words: quotes as in the shell, "$$" for
    "$" (no variable is set, and the command names none)."""
    return [word.replace("$$", "$") for word in shlex.split(value)]
