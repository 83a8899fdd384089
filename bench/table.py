#!/usr/bin/env python3
"""Turns bench/run's figures into tables; heads every document of figures.

  bench/table.py DIR [--quick]
  bench/table.py --heading KIND

Reads DIR/raw.csv (round,row,metric,value) and DIR/run.txt (what run it was:
kind and date, machine). Prints one narrow table per kind of figure, then the
targets; writes the whole table and the targets to DIR/table.md, the headline
figures to DIR/summary.md (what the README links to) and the scaling
picture's data to DIR/scaling.csv. Cells are medians over the rounds with
[lowest-highest]; a target's ratio is taken within each round. --quick judges
no target: a quick run's counts are too small. --heading prints the two
lines that open every document of figures, bench/run's run.txt and
tools/figures' docs/hardening.md: the kind of run, its date and commit, and
the machine.
"""

import csv
import os
import platform
import re
import statistics
import subprocess
import sys
import time
from collections import defaultdict
from pathlib import Path

# socat listens with a backlog of 5 (its default): connections past those the
# accepting loop keeps up with lose their SYN and wait for its resend.
FELL_BECAUSE = {"socat": "collapses: its listen backlog of 5 drops SYNs"}
# The calls Saldrin makes an exchange: select, recvmsg and sendmsg (its lines
# go to a file, fully buffered: a write for many exchanges).
FILTERED_CALLS = 3


def number(text):
    """A CSV value as a number; what is not one counts 0, as an empty drop count."""
    match = re.match(r"\s*[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?", text)
    return float(match.group(0)) if match else 0.0


def plain_number(x):
    """A number as a CSV field or a word of text: whole ones without a point."""
    return str(int(x)) if x == int(x) else f"{x:.6g}"


def fixed(x, digits):
    return f"{x:.{digits}f}"


class Figures:
    def __init__(self, raw):
        self.values = defaultdict(dict)  # (row, metric) -> {round: value}
        self.rows = []  # in the order they ran
        with open(raw, newline="") as f:
            for record in csv.DictReader(f):
                row = record["row"]
                if row not in self.rows:
                    self.rows.append(row)
                self.values[row, record["metric"]][record["round"]] = number(
                    record["value"])
        self.round_count = len({r for by_round in self.values.values()
                                for r in by_round})
        # The listeners' ICMP figure is what share of the flood they reported.
        for row in self.rows:
            sent = self.values.get((row, "icmp_sent"), {})
            seen = self.values.get((row, "icmp_seen"), {})
            for r, count in sent.items():
                if count > 0:
                    self.values[row, "icmp_pct"][r] = 100 * seen.get(r, 0) / count
        # What Saldrin's system-call filter costs a call, within each round:
        # with 32 datagrams in flight the server is busy all the time, so an
        # exchange takes it 1/rate, and the filter is the one difference from
        # Saldrin-unfiltered; an exchange makes FILTERED_CALLS calls.
        filtered = self.values.get(("Saldrin", "udp_rate_per_s"), {})
        unfiltered = self.values.get(("Saldrin-unfiltered", "udp_rate_per_s"), {})
        for r, rate in filtered.items():
            if rate > 0 and unfiltered.get(r, 0) > 0:
                self.values["Saldrin", "filter_ns_per_call"][r] = (
                    1e9 / rate - 1e9 / unfiltered[r]) / FILTERED_CALLS

    def has(self, row, metric):
        return bool(self.values.get((row, metric)))

    def got(self, row, metric):
        return sorted(self.values.get((row, metric), {}).values())

    def median(self, row, metric):
        got = self.got(row, metric)
        return statistics.median(got) if got else None

    def cell(self, row, metric, scale=1, digits=0):
        """"median [lowest-highest]", scaled; "-" when it was not measured."""
        got = self.got(row, metric)
        if not got:
            return "-"
        m = fixed(statistics.median(got) * scale, digits)
        if got[0] == got[-1]:
            return m
        return f"{m} [{fixed(got[0] * scale, digits)}-{fixed(got[-1] * scale, digits)}]"

    def plain(self, row, metric, scale=1, digits=0):
        """The median alone, or "-"."""
        m = self.median(row, metric)
        return "-" if m is None else fixed(m * scale, digits)

    def ratios(self, a, b, metric, lower_better):
        """a's figure over b's within each round (b's over a's with
        lower_better, so that above 1 is always better for a), sorted."""
        got = []
        for r, x in self.values.get((a, metric), {}).items():
            y = self.values.get((b, metric), {}).get(r)
            if y is None:
                continue
            if lower_better:
                x, y = y, x
            if y > 0:
                got.append(x / y)
        return sorted(got)


class Table:
    """Cells gathered row by row, printed with each column padded to one width
    so that the table reads in a terminal too; the caption goes above a table
    that has rows."""

    def __init__(self, header, caption=""):
        self.lines = [header]
        self.caption = caption

    def add(self, *cells):
        self.lines.append(list(cells))

    def text(self):
        if len(self.lines) < 2:
            return ""
        columns = len(self.lines[0])
        width = [max([3] + [len(line[c]) for line in self.lines if c < len(line)])
                 for c in range(columns)]
        out = [self.caption + "\n\n"] if self.caption else []
        for n, line in enumerate(self.lines):
            cells = [line[c] if c < len(line) else "" for c in range(columns)]
            out.append("|" + "".join(f" {t.ljust(w)} |" for t, w in zip(cells, width)) + "\n")
            if n == 0:
                out.append("|" + "".join("-" * (w + 2) + "|" for w in width) + "\n")
        return "".join(out) + "\n"


# The figures by kind, one table each: (heading, metric, digits, scale).
KINDS = {
    "TCP server": [("round trip µs", "rtt_median_us", 1, 1), ("p99 µs", "rtt_p99_us", 0, 1),
                   ("stream MB/s", "stream_mb_per_s", 0, 1),
                   ("connections/s", "connect_per_s", 0, 1)],
    "UDP server": [("round trip µs", "udp_rtt_median_us", 1, 1),
                   ("p99 µs", "udp_rtt_p99_us", 0, 1),
                   ("exchanges/s (32 in flight)", "udp_rate_per_s", 0, 1)],
    "ICMP listener": [("flood reported %", "icmp_pct", 2, 1),
                      ("kernel drops", "icmp_drops", 0, 1)],
    "server": [("private KiB", "private_kib", 0, 1), ("peak MiB", "peak_kib", 2, 1 / 1024),
               ("child KiB", "child_kib", 0, 1), ("fds held", "fds_held", 0, 1),
               ("fds left", "fds_left", 0, 1), ("zombies", "zombies", 0, 1)],
}
CAPTIONS = {
    "server": "Memory: a process's own resident memory (private) after the load, and its\n"
              "peak (VmHWM, mostly the C library's shared pages); a child's own while 16\n"
              "clients are held; descriptors held then, and left after short connections.",
}
# The headline: the suite's programs and the peers, these figures' medians.
HEADLINE = ["rtt_median_us", "stream_mb_per_s", "connect_per_s", "udp_rtt_median_us",
            "udp_rate_per_s", "icmp_pct", "private_kib"]


def table(fig, rows, title, columns, ranges, caption=""):
    """The one layout of figures: a row for each of `rows` that has any of the
    columns' figures, a cell for each column, with the range or without."""
    laid = Table([title] + [heading for heading, *_ in columns], caption)
    for row in rows:
        if any(fig.has(row, metric) for _, metric, *_ in columns):
            laid.add(row, *[(fig.cell if ranges else fig.plain)(row, metric, scale, digits)
                            for _, metric, digits, scale in columns])
    return laid.text()


def verdict(low, high, limit, at_most=False):
    """Met when every round meets the target, not met when none does; when the
    rounds fall on both sides of it, the figure is within noise."""
    if at_most:
        low, high, limit = -high, -low, -limit
    if low >= limit:
        return "met"
    if high < limit:
        return "**not met**"
    return "within noise"


def shown_range(m, low, high, digits, unit=""):
    if fixed(high, digits) != fixed(low, digits):
        return f"{fixed(m, digits)}{unit} [{fixed(low, digits)}-{fixed(high, digits)}]"
    return fixed(m, digits) + unit


# A server's written memory within 1.05 times its bare loop's (a ratio of
# 1/1.05, 0.952; the figures go by 4 KiB pages, so 0.95 parts the same
# rounds): start-up leaves nothing behind that the loop does not hold. Not a
# forked child's: what it writes is the loop's work, and one page of its 40
# KiB is a tenth.
MEMORY_LEAST = 0.95


def targets(fig, quick):
    table = Table(["target", "median [range]", "verdict"],
                  "Targets: ratios taken within each round, their median [range over the rounds];\n"
                  "met when every round meets the target, not met when none does, else within noise.")
    verdicts = []

    def target(claim, shown, status):
        if shown is None:
            status = "not measured"
        elif quick:  # a quick run's counts are too small to hold against a target
            status = "not judged"
        table.add(claim, "-" if shown is None else shown, status)
        verdicts.append(status)

    def ratio(a, b, metric, lower_better, least, label, claim=None):
        if not fig.has(a, metric) or not fig.has(b, metric):
            return
        if claim is None:
            pair = f"{b} / {a}" if lower_better else f"{a} / {b}"
            claim = f"{pair}, {label}: at least {plain_number(least)}"
        got = fig.ratios(a, b, metric, lower_better)
        if not got:
            target(claim, None, "")
        else:
            target(claim, shown_range(statistics.median(got), got[0], got[-1], 2),
                   verdict(got[0], got[-1], least))

    def bound(row, metric, limit, at_most, claim, digits, unit):
        got = fig.got(row, metric)
        if got:
            target(claim, shown_range(statistics.median(got), got[0], got[-1], digits, unit),
                   verdict(got[0], got[-1], limit, at_most))

    for a, b in (("Mossek", "bare-blocking"), ("Quorvel", "bare-select"),
                 ("Brannix", "bare-fork")):
        ratio(a, b, "rtt_median_us", True, 0.9, "round trip µs")
        ratio(a, b, "stream_mb_per_s", False, 0.9, "stream MB/s")
        ratio(a, b, "connect_per_s", False, 0.9, "connections/s")
        ratio(a, b, "private_kib", True, MEMORY_LEAST, "private memory")
    ratio("Brannix", "bare-fork", "child_kib", True, 0.9, "child private memory")
    ratio("Saldrin", "bare-udp", "udp_rtt_median_us", True, 0.9, "UDP round trip µs")
    ratio("Saldrin", "bare-udp", "udp_rate_per_s", False, 0.9, "UDP exchanges/s")
    ratio("Saldrin", "bare-udp", "private_kib", True, MEMORY_LEAST, "private memory")
    ratio("Vestrel", "bare-icmp", "icmp_pct", False, 0.9, "flood reported")
    ratio("Vestrel", "bare-icmp", "private_kib", True, MEMORY_LEAST, "private memory")
    # What the system-call filter costs: each server against itself built
    # without it, the one difference between the two rows.
    ratio("Quorvel", "Quorvel-unfiltered", "rtt_median_us", True, 0.9, "round trip µs")
    ratio("Quorvel", "Quorvel-unfiltered", "connect_per_s", False, 0.9, "connections/s")
    ratio("Brannix", "Brannix-unfiltered", "stream_mb_per_s", False, 0.9, "stream MB/s")
    ratio("Brannix", "Brannix-unfiltered", "connect_per_s", False, 0.9, "connections/s")
    ratio("Saldrin", "Saldrin-unfiltered", "udp_rtt_median_us", True, 0.9, "UDP round trip µs")
    ratio("Saldrin", "Saldrin-unfiltered", "udp_rate_per_s", False, 0.9, "UDP exchanges/s")
    bound("Saldrin", "filter_ns_per_call", 500, True,
          "Saldrin's system-call filter: at most 500 ns a call (from its exchanges/s "
          "beside Saldrin-unfiltered's)", 0, " ns")
    ratio("Brannix", "inetd", "connect_per_s", False, 1.5, "connections/s")
    ratio("Saldrin", "inetd", "udp_rate_per_s", False, 1.0, "UDP exchanges/s")
    ratio("Vestrel", "tcpdump", "icmp_pct", False, 1.0001, "",
          "Vestrel reports more of the flood than tcpdump")
    bound("Vestrel", "icmp_pct", 99, False, "Vestrel reports at least 99 % of the flood", 2, " %")
    bound("Brannix", "child_kib", 100, True, "Brannix child private memory at most 100 KiB", 0, " KiB")
    for row in ("Quorvel", "Brannix"):
        if fig.has(row, "fds_left"):
            worst_fds = max(fig.got(row, "fds_left"))
            worst_zombies = max(fig.got(row, "zombies") or [0])
            target(f"{row} leaves no fd or zombie (worst round)",
                   f"{plain_number(worst_fds)} fds, {plain_number(worst_zombies)} zombies",
                   "met" if worst_fds == 0 and worst_zombies == 0 else "**not met**")
    if quick:
        summary = ("Quick run: its counts are too small to judge a target; "
                   "the full run (bench/run) judges them.")
    else:
        summary = (f"{verdicts.count('**not met**')} target(s) not met; "
                   f"{verdicts.count('within noise')} within noise "
                   "(the rounds fall on both sides of the target).")
    return table.text(), summary + "\n"


def scaling_data(fig, path):
    """The picture's data. Its last column notes a stream rate that fell below
    a quarter of the best one at fewer clients, once per server ("-" where
    there is none: the note is plain text without commas)."""
    with open(path, "w", newline="") as f:
        out = csv.writer(f, lineterminator="\n")
        out.writerow(["server", "clients", "rtt_client_us", "rtt_median_us", "rtt_served",
                      "stream_mb_per_s", "stream_served", "stream_note"])
        for row in fig.rows:
            if not row.startswith("sweep-"):
                continue
            server = row[len("sweep-"):]
            counts = sorted({int(m.group(1)) for (r, metric) in fig.values if r == row
                             for m in [re.match(r"(?:rtt|stream)(\d+)_", metric)] if m})
            best, fell = 0, False
            for x in counts:
                def median(metric):
                    m = fig.median(row, metric)
                    return "" if m is None else plain_number(m)
                note = "-"
                rate = fig.median(row, f"stream{x}_mb_per_s")
                if rate is not None and best > 0 and rate < best / 4 and not fell:
                    fell = True
                    note = f"{server} " + FELL_BECAUSE.get(
                        server, "falls below a quarter of its best rate")
                if rate is not None and rate > best:
                    best = rate
                out.writerow([server, x, median(f"rtt{x}_client_us"), median(f"rtt{x}_median_us"),
                              median(f"rtt{x}_served"), median(f"stream{x}_mb_per_s"),
                              median(f"stream{x}_served"), note])


def heading(kind):
    """The kind of run, its date and the commit measured, then the machine and
    its load at the start. Changes not yet committed (those to the documents
    of figures aside) are named, since the figures are then theirs. Without
    quotes, which the picture's titles cannot hold."""
    def git(*args):
        return subprocess.run(["git", *args], capture_output=True, text=True)
    commit = git("rev-parse", "--short", "HEAD").stdout.strip() or "unknown"
    if git("diff", "--quiet", "HEAD", "--", ".", ":!docs/hardening.md",
           ":!bench/results").returncode != 0:
        commit += " with changes not committed"
    cpu = re.search(r"^model name\s*: (.*)$", Path("/proc/cpuinfo").read_text(), re.M)
    machine = (f"{len(os.sched_getaffinity(0))} cores{f' ({cpu.group(1)})' if cpu else ''}, "
               f"Linux {platform.release()}, load average {os.getloadavg()[0]:.2f} at the start")
    text = f"{kind}, {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, commit {commit}\n{machine}\n"
    return text.replace("'", "").replace('"', "")


def main():
    args = sys.argv[1:]
    if len(args) == 2 and args[0] == "--heading":
        sys.stdout.write(heading(args[1]))
        return
    quick = "--quick" in args
    args = [a for a in args if a != "--quick"]
    if len(args) != 1:
        sys.exit("Usage: bench/table.py DIR [--quick]")
    out = Path(args[0])
    fig = Figures(out / "raw.csv")
    rows = [r for r in fig.rows if not r.startswith("sweep-")]
    run = (out / "run.txt").read_text(encoding="utf-8")
    spread = f"Medians over {fig.round_count} round(s), [lowest-highest] when more than one.\n\n"

    target_table, verdicts = targets(fig, quick)
    tables = run + spread + "".join(table(fig, rows, title, columns, True, CAPTIONS.get(title, ""))
                                    for title, columns in KINDS.items())
    (out / "table.md").write_text(tables + target_table + verdicts, encoding="utf-8")
    sys.stdout.reconfigure(encoding="utf-8")
    sys.stdout.write(tables + target_table + verdicts)
    headline = [(f"{title.split()[0]} {heading}" if title != "server" else heading,
                 metric, digits, scale)
                for title, columns in KINDS.items()
                for heading, metric, digits, scale in columns if metric in HEADLINE]
    (out / "summary.md").write_text(
        run + f"Medians over {fig.round_count} round(s); the whole table with ranges, the bare\n"
        "loops, memory and descriptors, and every target: [table.md](table.md).\n\n"
        + table(fig, [r for r in rows if not r.startswith("bare-")], "server", headline, False)
        + verdicts + "\n"
        "![Round trip and stream rate of each TCP server against 1 to 32 clients](scaling.png)\n",
        encoding="utf-8")
    scaling_data(fig, out / "scaling.csv")


if __name__ == "__main__":
    main()
