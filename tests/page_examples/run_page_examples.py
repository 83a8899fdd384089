#!/usr/bin/env python3
"""Runs every example of the manual pages' EXAMPLES sections as the page
shows it, and compares what each terminal shows with the page.

Each .Bd -literal block under EXAMPLES is one terminal. A line that begins
with "$ " or "# " is a command typed at the prompt; the lines after it are
what the terminal shows until the next command. Each example runs in a
network namespace of its own with only the loopback interface, up, and in a
scratch folder of its own, with the programs under test first on PATH; each
terminal is a pseudo-terminal, so the programs' output is line-buffered and
a typed line is echoed, as on a real terminal.

Page comments (.\\" lines, which do not render) say what the text around
the block says in words:

  .\\" example: typed         (inside a block) the next line is one that the
                             user types, rather than one a program prints
  .\\" example: beside        (before a block) this terminal runs at the same
                             time as the block above it, in the same example
  .\\" example: needs CMD     (before a block) CMD runs in the background
                             before the example starts, for example the
                             server that the text says is serving
  .\\" example: varies W...   (before a block) each word W stands for a value
                             the system picks (a client's port, a process
                             number, a round-trip time): it matches any word,
                             the same one wherever W appears in the example
  .\\" example: serves        (before a block) the block's last command is a
                             server or listener, which runs until the
                             example ends; it is ready once it has opened a
                             socket, and it must not end before
  .\\" example: interleaved   (before a block) several processes print to
                             this terminal at once: the lines that begin
                             with the same [N] keep their order, the others
                             theirs, and the groups may interleave

An example runs its terminals in page order: each terminal's first command
starts once the terminals before it have settled (no output for a moment,
and every process waits); it runs up to its first typed line, or until its
server is ready, or to its end. Then the terminals, again in page order,
each run the rest of their block: a typed line is typed once the lines shown
before it have appeared, and a command starts when the one before it has
ended. Every command but the servers must end by itself; the servers, which
must still run then, are stopped by their process group's id.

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

PROMPT = re.compile(r"^[$#] ")
DIRECTIVE = re.compile(r'^\.\\"\s*example:\s*(\w+)\s*(.*)$')
SETTLE_SECONDS = 0.4  # no output for this long: the terminals have settled
STEP_DEADLINE = 15.0  # seconds for any one step to happen
PID_TAG = re.compile(r"^\[([^\]]*)\]")


def RoffToText(line):
    """The text that a line of a literal display shows."""
    return (line.replace("\\e", "\\").replace("\\&", "").replace("\\-", "-")
            .replace("\\(aq", "'").replace("\\(dq", '"'))


class Block:
    def __init__(self, page, number):
        self.page, self.number = page, number
        self.steps = []  # ("command", text) | ("shown", line) | ("typed", line)
        self.interleaved = False
        self.serves = False

    def Name(self):
        return f"{os.path.basename(self.page)} block {self.number}"

    def Expected(self):
        return [text for kind, text in self.steps if kind != "command"]


class Example:
    def __init__(self):
        self.blocks, self.needs, self.varies = [], [], []


def ReadExamples(page):
    """The examples of a page's EXAMPLES section; exits on a malformed one."""
    examples, directives, block, typed_next = [], [], None, False
    in_examples, number = False, 0
    with open(page, encoding="utf-8") as source:
        lines = source.read().splitlines()
    for line_number, line in enumerate(lines, 1):
        where = f"{page}:{line_number}"
        if line.startswith(".Sh "):
            in_examples = line.strip() == ".Sh EXAMPLES"
            continue
        if not in_examples:
            continue
        directive = DIRECTIVE.match(line)
        if block is not None:
            if line.startswith(".Ed"):
                if not block.steps or block.steps[0][0] != "command":
                    sys.exit(f"{where}: the block does not begin with a command")
                block = None
            elif directive and directive.group(1) == "typed":
                typed_next = True
            elif line.startswith('.\\"'):
                continue
            elif line.startswith("."):
                sys.exit(f"{where}: a macro in an example block: {line}")
            else:
                text = RoffToText(line)
                if typed_next:
                    block.steps.append(("typed", text))
                    typed_next = False
                elif PROMPT.match(text):
                    block.steps.append(("command", text[2:]))
                else:
                    block.steps.append(("shown", text))
            continue
        if directive:
            directives.append((directive.group(1), directive.group(2), where))
        elif line.startswith(".Bd") and "-literal" in line:
            number += 1
            block = Block(page, number)
            beside = any(kind == "beside" for kind, _, _ in directives)
            if not beside or not examples:
                examples.append(Example())
            example = examples[-1]
            example.blocks.append(block)
            for kind, argument, at in directives:
                if kind == "needs":
                    example.needs.append(argument)
                elif kind == "varies":
                    example.varies.extend(argument.split())
                elif kind == "interleaved":
                    block.interleaved = True
                elif kind == "serves":
                    block.serves = True
                elif kind != "beside":
                    sys.exit(f"{at}: unknown example directive '{kind}'")
            directives = []
        elif line.startswith(".Dl"):
            sys.exit(f"{where}: an example on one .Dl line cannot show its "
                     "output; use a .Bd -literal block")
    return examples


class Terminal:
    """A pseudo-terminal and what has been shown on it."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        self.shown = b""
        self.process = None

    def Text(self):
        return self.shown.decode("utf-8", "replace").replace("\r\n", "\n")

    def Lines(self):
        """The complete lines shown so far."""
        return self.Text().split("\n")[:-1]


class Run:
    def __init__(self, example, bin_dirs, scratch):
        self.example = example
        self.scratch = scratch
        self.environment = dict(os.environ)
        self.environment["PATH"] = os.pathsep.join(
            bin_dirs + [self.environment.get("PATH", "/usr/bin:/bin")])
        self.environment["TERM"] = "dumb"
        self.environment["LC_ALL"] = "C"
        # In a sanitizer build, the library that stdbuf preloads comes before
        # the sanitizer's runtime, which would otherwise refuse to start.
        self.environment["ASAN_OPTIONS"] = ":".join(filter(None, [
            self.environment.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
        self.terminals = []
        self.background = []  # what the needed commands print is not shown
        self.processes = []
        self.servers = []  # (what, process): must run until the end

    def Start(self, terminal, command):
        terminal.process = subprocess.Popen(
            ["bash", "-c", command], stdin=terminal.slave,
            stdout=terminal.slave, stderr=terminal.slave, cwd=self.scratch,
            env=self.environment, start_new_session=True)
        self.processes.append(terminal.process)

    def Pump(self, timeout):
        """Reads what the terminals show; True when something came."""
        masters = {t.master: t for t in self.terminals + self.background}
        ready, _, _ = select.select(list(masters), [], [], timeout)
        for master in ready:
            masters[master].shown += os.read(master, 65536)
        return bool(ready)

    def Busy(self):
        """Whether a process of the example is running rather than waiting:
        one that was woken (say, by a connection) has yet to print."""
        groups = {str(process.pid) for process in self.processes}
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
            except OSError:
                continue  # ended meanwhile
            if fields[2] in groups and fields[0] in "RD":
                return True
        return False

    def Settle(self):
        """Returns once no terminal has shown anything for a moment and every
        process of the example waits."""
        deadline = time.monotonic() + STEP_DEADLINE
        quiet_since = time.monotonic()
        while time.monotonic() < deadline:
            if self.Pump(0.05) or self.Busy():
                quiet_since = time.monotonic()
            elif time.monotonic() - quiet_since >= SETTLE_SECONDS:
                return

    def WaitFor(self, what, condition):
        deadline = time.monotonic() + STEP_DEADLINE
        while not condition():
            if time.monotonic() > deadline:
                raise StepFailed(f"waited {STEP_DEADLINE:.0f} s for {what}")
            self.Pump(0.05)

    def Sockets(self):
        """The inodes of the sockets open in this network namespace."""
        inodes = set()
        for table in ("tcp", "udp", "raw"):
            with open(f"/proc/net/{table}") as listing:
                for row in listing.readlines()[1:]:
                    fields = row.split()
                    if len(fields) > 9 and fields[9] != "0":
                        inodes.add(fields[9])
        return inodes

    def StartServing(self, terminal, command):
        """Starts a server; returns once it has opened a socket."""
        before = self.Sockets()
        self.Start(terminal, command)
        process = terminal.process
        self.servers.append((command, process))
        self.WaitFor(f"'{command}' to open a socket",
                     lambda: process.poll() is not None or self.Sockets() - before)
        if process.poll() is not None:
            raise StepFailed(f"'{command}' ended with status {process.returncode}"
                             " instead of serving")
        self.Settle()

    def RunSteps(self, block, terminal, steps, first_phase):
        """Runs `steps` of the block from where it stands; in the first
        phase, stops before the first typed line. Returns the steps left."""
        while steps:
            index, (kind, text) = steps[0]
            if kind == "typed":
                if first_phase:
                    return steps
                count = len([s for s in block.steps[:index] if s[0] != "command"])
                self.WaitFor(f"{count} lines on {block.Name()} before typing "
                             f"'{text}'", lambda: len(terminal.Lines()) >= count)
                os.write(terminal.master, text.encode() + b"\n")
                self.Settle()
            elif kind == "command":
                if terminal.process is not None:
                    process = terminal.process
                    self.WaitFor(f"the command before '{text}' to end",
                                 lambda: process.poll() is not None)
                    self.Settle()
                last = not any(k == "command" for _, (k, _) in steps[1:])
                if last and block.serves:
                    self.StartServing(terminal, text)
                else:
                    self.Start(terminal, text)
                    if first_phase and all(k == "shown" for _, (k, _) in steps[1:]):
                        self.WaitForEnd(terminal, text)
            steps = steps[1:]
        return steps

    def Execute(self):
        for command in self.example.needs:
            terminal = Terminal()
            self.background.append(terminal)
            self.StartServing(terminal, command)
        left = []
        for block in self.example.blocks:
            terminal = Terminal()
            self.terminals.append(terminal)
            steps = list(enumerate(block.steps))
            left.append(self.RunSteps(block, terminal, steps, True))
            self.Settle()
        for block, terminal, steps in zip(self.example.blocks, self.terminals,
                                          left):
            self.RunSteps(block, terminal, steps, False)
        for block, terminal in zip(self.example.blocks, self.terminals):
            count = len(block.Expected())
            self.WaitFor(f"{count} lines on {block.Name()}",
                         lambda: len(terminal.Lines()) >= count)
            if not block.serves:
                self.WaitForEnd(terminal, block.steps[0][1])
        self.Settle()
        for command, process in self.servers:
            if process.poll() is not None:
                raise StepFailed(f"'{command}' ended with status "
                                 f"{process.returncode} before the example did")

    def WaitForEnd(self, terminal, what):
        process = terminal.process
        self.WaitFor(f"'{what}' to end", lambda: process.poll() is not None)

    def Stop(self):
        for process in self.processes:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGTERM)
        for process in self.processes:
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()


class StepFailed(Exception):
    pass


class Matcher:
    """Matches shown lines against a page's lines, the varying words bound
    to one value each across the example."""

    def __init__(self, varies):
        self.bound = {}
        words = sorted(set(varies), key=len, reverse=True)
        self.pattern = (re.compile(r"(?<![\w.])(" + "|".join(
            re.escape(w) for w in words) + r")(?![\w.])") if words else None)

    def Line(self, expected, actual, bound):
        """The bindings after matching one line, or None."""
        if self.pattern is None:
            return bound if expected == actual else None
        regex, names, bound = "", [], dict(bound)
        position = 0
        for found in self.pattern.finditer(expected):
            regex += re.escape(expected[position:found.start()])
            word = found.group(1)
            if word in bound:
                regex += re.escape(bound[word])
            elif word in names:
                regex += f"(?P=v{names.index(word)})"
            else:
                regex += f"(?P<v{len(names)}>\\S+?)"
                names.append(word)
            position = found.end()
        regex += re.escape(expected[position:])
        matched = re.fullmatch(regex, actual)
        if matched is None:
            return None
        for i, word in enumerate(names):
            bound[word] = matched.group(f"v{i}")
        return bound

    def Lines(self, expected, actual):
        if len(expected) != len(actual):
            return False
        bound = self.bound
        for e, a in zip(expected, actual):
            bound = self.Line(e, a, bound)
            if bound is None:
                return False
        self.bound = bound
        return True

    def Interleaved(self, expected, actual):
        """Lines grouped by their leading [N] tag, each group in order."""
        def Groups(lines):
            groups = {}
            for line in lines:
                tag = PID_TAG.match(line)
                groups.setdefault(tag.group(1) if tag else None, []).append(line)
            return groups
        want, got = Groups(expected), Groups(actual)
        if len(want) != len(got) or len(expected) != len(actual):
            return False
        saved = self.bound
        return self._PairGroups(list(want.values()), list(got.values()), saved)

    def _PairGroups(self, want, got, bound):
        if not want:
            self.bound = bound
            return True
        for i, candidate in enumerate(got):
            self.bound = bound
            if self.Lines(want[0], candidate):
                if self._PairGroups(want[1:], got[:i] + got[i + 1:], self.bound):
                    return True
        self.bound = bound
        return False


def RunExample(example, bin_dirs):
    """Runs one example here; returns the report lines of its faults."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    with tempfile.TemporaryDirectory(prefix="page-example-") as scratch:
        run = Run(example, bin_dirs, scratch)
        faults = []
        try:
            run.Execute()
        except StepFailed as failure:
            faults.append(str(failure))
        finally:
            run.Stop()
            run.Pump(0)
        matcher = Matcher(example.varies)
        for block, terminal in zip(example.blocks, run.terminals):
            expected, actual = block.Expected(), terminal.Lines()
            tail = terminal.Text().split("\n")[-1]
            if tail:
                actual.append(tail)
            compare = matcher.Interleaved if block.interleaved else matcher.Lines
            if not compare(expected, actual):
                faults.append(f"{block.Name()} shows:\n  | " +
                              "\n  | ".join(actual) + "\nbut the page shows:\n  | " +
                              "\n  | ".join(expected))
        for terminal in run.terminals + run.background:
            os.close(terminal.master)
            os.close(terminal.slave)
        return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--bin-dir", action="append", default=[])
    parser.add_argument("--example", help=argparse.SUPPRESS)
    parser.add_argument("pages", nargs="+")
    options = parser.parse_args()
    bin_dirs = [os.path.abspath(d) for d in options.bin_dir]

    if options.example:  # inside the namespaces: run one example
        page, index = options.example.rsplit(":", 1)
        faults = RunExample(ReadExamples(page)[int(index)], bin_dirs)
        for fault in faults:
            print(fault)
        return 1 if faults else 0

    # Root gets new network and mount namespaces directly; anyone else gets
    # them inside a user namespace of its own, as root there.
    enter = ["unshare", "-n", "-m"] if os.geteuid() == 0 else [
        "unshare", "-U", "-r", "-n", "-m"]
    status = 0
    for page in options.pages:
        examples = ReadExamples(page)
        if not examples:
            print(f"FAIL {page}: no example")
            status = 1
        for index, example in enumerate(examples):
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
