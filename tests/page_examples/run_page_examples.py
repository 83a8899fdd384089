#!/usr/bin/env python3
"""Runs the examples of manual pages as the pages show them, and compares
what each terminal shows with the page.

Each .Bd -literal block of an EXAMPLES section is a terminal: its lines that
begin with "$ " or "# " are commands, run one after the other by one shell,
and its other lines are what the terminal shows. Page comments, which do not
render, say what the text around a block says in words:

  .\\" example: typed         (in a block) the next line is typed by the user
  .\\" example: beside        (before a block) this terminal is open at the
                             same time as the one before it, in one example
  .\\" example: needs CMD     (before a block) CMD, a server that the text
                             says is serving, runs unseen from the start
  .\\" example: varies W...   (before a block) each word W stands for a value
                             that the system picks (a port, a process id, a
                             time): it matches any word, the same one at each
                             of its places in a block

Each example runs in a network namespace of its own, with its loopback up,
in a scratch folder, with the programs first on PATH; each terminal is a
pseudo-terminal, so output is line-buffered and a typed line is echoed. The
terminals start in page order, each once the example has settled (nothing
shown for a moment, and no process of it running). Then, again in page
order, each terminal gets its typed lines, each once the lines before it
have appeared, the example settling after each. When every terminal shows
as many lines as its block, the example settles once more, its processes are
stopped, and each terminal must have shown its block exactly; except that
lines that begin with a process id in brackets, [N], come from processes
printing at once, and keep their order only among those of the same id.

Usage: run_page_examples.py --bin-dir DIR [--bin-dir DIR...] PAGE...
Exit status 0 when every example shows what its page shows; 1 otherwise,
with the differences.
"""
import argparse
import os
import re
import select
import signal
import subprocess
import sys
import tempfile
import time

PROMPT = re.compile(r"[$#] ")
DIRECTIVE = re.compile(r'\.\\"\s*example:\s*(\w+)\s*(.*)$')
PROCESS_TAG = re.compile(r"\[([^\]]*)\]")
SETTLE_SECONDS = 0.4  # nothing shown for this long, and nothing running
STEP_DEADLINE = 15.0  # seconds for any one step to happen


class Block:
    def __init__(self, name):
        self.name, self.commands, self.shown = name, [], []  # (line, typed)


class Example:
    def __init__(self):
        self.blocks, self.needs, self.varies = [], [], []


def ReadExamples(page):
    """The examples of a page's EXAMPLES section; exits on a malformed one."""
    examples, directives, block, typed = [], [], None, False
    in_examples, count = False, 0
    with open(page, encoding="utf-8") as source:
        lines = source.read().splitlines()
    for number, line in enumerate(lines, 1):
        where, directive = f"{page}:{number}", DIRECTIVE.match(line)
        if line.startswith(".Sh "):
            in_examples = line.strip() == ".Sh EXAMPLES"
        elif not in_examples:
            continue
        elif block is not None:
            if line.startswith(".Ed"):
                if not block.commands:
                    sys.exit(f"{where}: the block has no command")
                block = None
            elif directive and directive[1] == "typed":
                typed = True
            elif line.startswith("."):
                if not line.startswith('.\\"'):
                    sys.exit(f"{where}: a macro in an example block: {line}")
            else:
                text = (line.replace("\\e", "\\").replace("\\&", "")
                        .replace("\\-", "-").replace("\\(aq", "'")
                        .replace("\\(dq", '"'))
                if PROMPT.match(text) and not typed:
                    block.commands.append(text[2:])
                elif not block.commands:
                    sys.exit(f"{where}: the block does not begin with a command")
                else:
                    block.shown.append((text, typed))
                typed = False
        elif directive:
            directives.append((directive[1], directive[2], where))
        elif line.startswith(".Bd") and "-literal" in line:
            count += 1
            block = Block(f"{os.path.basename(page)} block {count}")
            kinds = [kind for kind, _, _ in directives]
            if "beside" not in kinds or not examples:
                examples.append(Example())
            examples[-1].blocks.append(block)
            for kind, argument, at in directives:
                if kind == "needs":
                    examples[-1].needs.append(argument)
                elif kind == "varies":
                    examples[-1].varies += argument.split()
                elif kind != "beside":
                    sys.exit(f"{at}: unknown example directive '{kind}'")
            directives = []
        elif line.startswith(".Dl"):
            sys.exit(f"{where}: an example on one .Dl line cannot show its "
                     "output; use a .Bd -literal block")
    return examples


class StepFailed(Exception):
    pass


class Run:
    """The terminals of one example and the shells that run in them."""

    def __init__(self, bin_dirs, scratch):
        self.scratch = scratch
        self.environment = dict(os.environ, TERM="dumb", LC_ALL="C")
        self.environment["PATH"] = os.pathsep.join(
            bin_dirs + [os.environ.get("PATH", "/usr/bin:/bin")])
        # In a sanitizer build, the library that stdbuf preloads comes before
        # the sanitizer's runtime, which would otherwise refuse to start.
        self.environment["ASAN_OPTIONS"] = ":".join(filter(None, [
            os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
        self.terminals = []  # [master, slave, process, bytes shown]

    def Start(self, commands):
        master, slave = os.openpty()
        process = subprocess.Popen(
            ["bash", "-c", "\n".join(commands)], stdin=slave, stdout=slave,
            stderr=slave, cwd=self.scratch, env=self.environment,
            start_new_session=True)
        self.terminals.append([master, slave, process, b""])
        return self.terminals[-1]

    def Pump(self, timeout):
        """Reads what the terminals show; True when something came."""
        masters = {terminal[0]: terminal for terminal in self.terminals}
        ready, _, _ = select.select(list(masters), [], [], timeout)
        for master in ready:
            masters[master][3] += os.read(master, 65536)
        return bool(ready)

    def Running(self):
        """Whether a process of the example runs rather than waits: one that
        was woken, say by a connection, may have yet to print."""
        groups = {str(terminal[2].pid) for terminal in self.terminals}
        for entry in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
            except OSError:
                continue  # ended meanwhile
            if fields[2] in groups and fields[0] in "RD":
                return True
        return False

    def Settle(self):
        deadline = time.monotonic() + STEP_DEADLINE
        quiet_since = time.monotonic()
        while time.monotonic() < deadline:
            if self.Pump(0.05) or self.Running():
                quiet_since = time.monotonic()
            elif time.monotonic() - quiet_since >= SETTLE_SECONDS:
                return

    def WaitForLines(self, terminal, count, what):
        deadline = time.monotonic() + STEP_DEADLINE
        while len(Lines(terminal)) < count:
            if time.monotonic() > deadline:
                raise StepFailed(f"waited {STEP_DEADLINE:.0f} s for {what}")
            self.Pump(0.05)

    def Stop(self):
        for terminal in self.terminals:
            try:
                os.killpg(terminal[2].pid, signal.SIGTERM)
            except ProcessLookupError:
                pass  # the whole group has ended
        for terminal in self.terminals:
            try:
                terminal[2].wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(terminal[2].pid, signal.SIGKILL)
                terminal[2].wait()
        self.Pump(0)
        for master, slave, _, _ in self.terminals:
            os.close(master)
            os.close(slave)


def Lines(terminal):
    """The lines shown so far, the last one whether complete or not."""
    text = terminal[3].decode("utf-8", "replace").replace("\r\n", "\n")
    lines = text.split("\n")
    return lines[:-1] + ([lines[-1]] if lines[-1] else [])


def ByProcess(lines):
    """The lines, those of each [N] tag together, in the order of each tag's
    first line: what stays of their order when processes print at once."""
    def Tag(line):
        match = PROCESS_TAG.match(line)
        return match and match[1]
    first = {}
    for number, line in enumerate(lines):
        first.setdefault(Tag(line), number)
    return sorted(lines, key=lambda line: first[Tag(line)])


def Pattern(lines, varies):
    """A regex for the lines, in which each varying word matches any word,
    the same one at each of its places."""
    text = "\n".join(lines)
    if not varies:
        return re.escape(text)
    words = sorted(set(varies), key=len, reverse=True)
    word = re.compile(r"(?<![\w.])(" + "|".join(map(re.escape, words)) +
                      r")(?![\w.])")
    regex, position, names = "", 0, []
    for found in word.finditer(text):
        regex += re.escape(text[position:found.start()])
        if found[1] in names:
            regex += f"(?P=v{names.index(found[1])})"
        else:
            regex += f"(?P<v{len(names)}>\\S+?)"
            names.append(found[1])
        position = found.end()
    return regex + re.escape(text[position:])


def RunExample(example, bin_dirs):
    """Runs one example here; returns the report lines of its faults."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    faults = []
    with tempfile.TemporaryDirectory(prefix="page-example-") as scratch:
        run = Run(bin_dirs, scratch)
        shown = []  # the blocks' terminals, without the needed servers'
        try:
            for command in example.needs:
                run.Start([command])
                run.Settle()
            for block in example.blocks:
                shown.append(run.Start(block.commands))
                run.Settle()
            for block, terminal in zip(example.blocks, shown):
                for count, (line, typed) in enumerate(block.shown):
                    if typed:
                        run.WaitForLines(terminal, count, f"{count} lines on "
                                         f"{block.name} before typing '{line}'")
                        os.write(terminal[0], line.encode() + b"\n")
                        run.Settle()
            for block, terminal in zip(example.blocks, shown):
                count = len(block.shown)
                run.WaitForLines(terminal, count, f"{count} lines on {block.name}")
            run.Settle()
        except StepFailed as failure:
            faults.append(str(failure))
        finally:
            run.Stop()
        for block, terminal in zip(example.blocks, shown):
            expected, actual = [line for line, _ in block.shown], Lines(terminal)
            if not re.fullmatch(Pattern(ByProcess(expected), example.varies),
                                "\n".join(ByProcess(actual))):
                faults.append(f"{block.name} shows:\n  | " +
                              "\n  | ".join(actual) +
                              "\nbut the page shows:\n  | " +
                              "\n  | ".join(expected))
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--bin-dir", action="append", default=[])
    parser.add_argument("--example", help=argparse.SUPPRESS)
    parser.add_argument("pages", nargs="+")
    options = parser.parse_args()
    bin_dirs = [os.path.abspath(d) for d in options.bin_dir]

    if options.example:  # inside the namespace: run one example
        page, index = options.example.rsplit(":", 1)
        faults = RunExample(ReadExamples(page)[int(index)], bin_dirs)
        print("\n".join(faults))
        return 1 if faults else 0

    # Root gets a network namespace of its own directly; anyone else inside a
    # user namespace of its own, as root there.
    enter = ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-U", "-r", "-n"]
    status = 0
    for page in options.pages:
        examples = ReadExamples(page)
        if not examples:
            print(f"FAIL {page}: no example")
            status = 1
        for index in range(len(examples)):
            name = f"{os.path.basename(page)} example {index + 1}"
            command = enter + [sys.executable, os.path.abspath(__file__),
                               f"--example={page}:{index}"]
            command += [f"--bin-dir={d}" for d in bin_dirs] + [page]
            try:
                result = subprocess.run(command, capture_output=True, text=True,
                                        timeout=120)
                report = (result.stdout + result.stderr).strip()
                failed = result.returncode != 0
            except subprocess.TimeoutExpired:
                report, failed = "did not finish within 120 s", True
            if failed:
                print(f"FAIL {name}:\n{report or 'no namespace: ' + ' '.join(enter)}")
                status = 1
            else:
                print(f"ok {name}")
    return status


if __name__ == "__main__":
    sys.exit(main())
