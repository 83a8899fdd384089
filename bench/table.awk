# Turns bench/run's raw figures (round,row,metric,value) into tables of
# medians with their spread over the rounds, and the targets with ratios taken
# within each round. Prints one narrow table per kind of figure; writes the
# whole table and the targets to -v full=FILE, and the scaling picture's data
# to -v csv=FILE (-v clients="1 2 4 ..."). -v run=TEXT says what run it was.
# Run it with LC_ALL=C: widths are counted in bytes, less UTF-8's
# continuation bytes.
NR == 1 { next }
{
  v[$2, $3, $1] = $4
  if (!($1 in seen_round)) { seen_round[$1] = 1; rounds[++round_count] = $1 }
  if (!($2 in seen_row)) { seen_row[$2] = 1; rows[++row_count] = $2 }
}

# Sorts list[1..k] in place (insertion sort: there are only a few rounds).
function sort_list(list, k,    i, j, x) {
  for (i = 2; i <= k; i++) {
    x = list[i]
    for (j = i - 1; j >= 1 && list[j] > x; j--) list[j + 1] = list[j]
    list[j + 1] = x
  }
}
function median(list, k) {
  if (k == 0) return ""
  sort_list(list, k)
  return k % 2 ? list[(k + 1) / 2] : (list[k / 2] + list[k / 2 + 1]) / 2
}
# Collects one row's metric over the rounds into got[]; returns the count.
function gather(row, metric, got,    r, k) {
  k = 0
  for (r = 1; r <= round_count; r++)
    if ((row, metric, rounds[r]) in v) got[++k] = v[row, metric, rounds[r]] + 0
  return k
}
function fmt(x, digits) { return sprintf("%." digits "f", x) }
# "median [min-max]" of a metric, scaled; "-" when it was not measured.
function cell(row, metric, scale, digits,    got, k, m) {
  k = gather(row, metric, got)
  if (k == 0) return "-"
  m = median(got, k)
  if (k == 1 || got[1] == got[k]) return fmt(m * scale, digits)
  return fmt(m * scale, digits) " [" fmt(got[1] * scale, digits) "-" \
    fmt(got[k] * scale, digits) "]"
}
# The median alone, or "-".
function plain(row, metric, scale, digits) {
  return has(row, metric) ? fmt(med(row, metric) * scale, digits) : "-"
}
function has(row, metric,    r) {
  for (r = 1; r <= round_count; r++) if ((row, metric, rounds[r]) in v) return 1
  return 0
}
function med(row, metric,    got, k) {
  k = gather(row, metric, got)
  return k ? median(got, k) : ""
}

# Tables are gathered cell by cell (cells split by tabs) and printed with
# their columns padded to one width, so that they read in a terminal too;
# the caption goes above a table that has rows.
function table(header, caption) {
  table_rows = 0
  table_caption = caption
  table_add(header)
}
function table_add(line,    k, c, parts) {
  k = split(line, parts, "\t")
  table_rows++
  table_columns[table_rows] = k
  for (c = 1; c <= k; c++) table_cell[table_rows, c] = parts[c]
}
# Width on a terminal: a UTF-8 continuation byte takes no column.
function columns_of(text,    copy) {
  copy = text
  return length(text) - gsub(/[\200-\277]/, "", copy)
}
function emit(dest, line) {
  if (dest == "") print line
  else print line > dest
}
function table_print(dest,    r, c, width, line, text, pad) {
  if (table_rows < 2) return
  if (table_caption != "") emit(dest, table_caption "\n")
  for (c = 1; c <= table_columns[1]; c++) width[c] = 3
  for (r = 1; r <= table_rows; r++)
    for (c = 1; c <= table_columns[r]; c++)
      if (columns_of(table_cell[r, c]) > width[c]) width[c] = columns_of(table_cell[r, c])
  for (r = 1; r <= table_rows; r++) {
    line = "|"
    for (c = 1; c <= table_columns[1]; c++) {
      text = table_cell[r, c]
      pad = width[c] - columns_of(text)
      line = line " " text sprintf("%" (pad > 0 ? pad : "") "s", "") " |"
    }
    emit(dest, line)
    if (r == 1) {
      line = "|"
      for (c = 1; c <= table_columns[1]; c++) {
        text = sprintf("%" width[c] + 2 "s", "")
        gsub(/ /, "-", text)
        line = line text "|"
      }
      emit(dest, line)
    }
  }
  emit(dest, "")
}
# Prints the table gathered last to the terminal and to the full file.
function table_both() {
  table_print("")
  table_print(full)
}

# Ratio of a's figure to b's within each round, median over the rounds; with
# lower_better the ratio is b over a, so that above 1 is always better for a.
# Sets ratio_low and ratio_high to the range over the rounds.
function ratio(a, b, metric, lower_better,    r, k, x, y, t, m, got) {
  k = 0
  for (r = 1; r <= round_count; r++) {
    if (!((a, metric, rounds[r]) in v) || !((b, metric, rounds[r]) in v)) continue
    x = v[a, metric, rounds[r]] + 0
    y = v[b, metric, rounds[r]] + 0
    if (lower_better) { t = x; x = y; y = t }
    if (y > 0) got[++k] = x / y
  }
  if (k == 0) return ""
  m = median(got, k)
  ratio_low = got[1]; ratio_high = got[k]
  return m
}
# A target is met when every round meets it and not met when no round does;
# when the rounds fall on both sides of it, the figure is within noise.
function verdict(low, high, limit, at_most,    t) {
  if (at_most) { t = low; low = -high; high = -t; limit = -limit }
  if (low >= limit) return "met"
  if (high < limit) return "**not met**"
  return "within noise"
}
function target(what, shown, status) {
  if (shown == "") status = "not measured"
  table_add(what "\t" (shown == "" ? "-" : shown) "\t" status)
  if (status == "**not met**") missed++
  if (status == "within noise") noisy++
}
function shown_range(m, low, high, digits, unit) {
  if (fmt(high, digits) != fmt(low, digits))
    return fmt(m, digits) unit " [" fmt(low, digits) "-" fmt(high, digits) "]"
  return fmt(m, digits) unit
}
function ratio_target(a, b, metric, lower_better, least, label, claim,    m) {
  if (!has(a, metric) || !has(b, metric)) return
  m = ratio(a, b, metric, lower_better)
  if (claim == "")
    claim = (lower_better ? b " / " a : a " / " b) ", " label ": at least " least
  if (m == "") target(claim, "")
  else target(claim, shown_range(m, ratio_low, ratio_high, 2, ""),
              verdict(ratio_low, ratio_high, least, 0))
}
# A row's own figure against a bound: at least it, or at most with at_most.
function bound_target(row, metric, limit, at_most, claim, digits, unit,    got, k, m) {
  k = gather(row, metric, got)
  if (k == 0) return
  m = median(got, k)
  target(claim, shown_range(m, got[1], got[k], digits, unit),
         verdict(got[1], got[k], limit, at_most))
}

# The picture's data. Its last column notes a stream rate that fell below a
# quarter of the best one at fewer clients, once per server ("-" where there is none:
# the note is plain text without commas).
function scaling_data(    k, i, c, row, x, best, fell, note, rate, server) {
  print "server,clients,rtt_client_us,rtt_median_us,rtt_served,stream_mb_per_s,stream_served,stream_note" > csv
  k = split(clients, counts, " ")
  for (i = 1; i <= row_count; i++) {
    row = rows[i]
    if (row !~ /^sweep-/) continue
    server = substr(row, 7)
    best = 0; fell = 0
    for (c = 1; c <= k; c++) {
      x = counts[c]
      if (!has(row, "rtt" x "_client_us") && !has(row, "stream" x "_mb_per_s")) continue
      note = "-"
      rate = med(row, "stream" x "_mb_per_s")
      if (rate != "" && best > 0 && rate < best / 4 && !fell) {
        fell = 1
        note = server " " (server in FELL_BECAUSE ? FELL_BECAUSE[server] : \
          "falls below a quarter of its best rate")
      }
      if (rate != "" && rate > best) best = rate
      printf "%s,%d,%s,%s,%s,%s,%s,%s\n", server, x,
        med(row, "rtt" x "_client_us"), med(row, "rtt" x "_median_us"),
        med(row, "rtt" x "_served"), rate, med(row, "stream" x "_served"),
        note > csv
    }
  }
  close(csv)
}

END {
  # socat listens with a backlog of 5 (its default): connections past those
  # the accepting loop keeps up with lose their SYN and wait for its resend.
  FELL_BECAUSE["socat"] = "collapses: its listen backlog of 5 drops SYNs"

  # The servers' ICMP figure is what share of the flood they reported.
  for (i = 1; i <= row_count; i++)
    for (r = 1; r <= round_count; r++)
      if ((rows[i], "icmp_sent", rounds[r]) in v && v[rows[i], "icmp_sent", rounds[r]] > 0)
        v[rows[i], "icmp_pct", rounds[r]] = 100 * v[rows[i], "icmp_seen", rounds[r]] / v[rows[i], "icmp_sent", rounds[r]]

  if (run != "") { emit("", run); emit(full, run) }
  spread = sprintf("Medians over %d round(s), [lowest-highest] when more than one.", round_count)
  emit("", spread "\n")
  emit(full, spread "\n")

  table("server\tround trip µs (p99)\tstream MB/s\tconnections/s\tUDP round trip µs (p99)\tUDP exchanges/s\tICMP flood reported % (kernel drops)\tprivate KiB after load\tpeak MiB\tchild private KiB\tfds held / left\tzombies")
  for (i = 1; i <= row_count; i++) {
    row = rows[i]
    if (row ~ /^sweep-/) continue
    rtt = cell(row, "rtt_median_us", 1, 1)
    if (has(row, "rtt_p99_us")) rtt = rtt " (" plain(row, "rtt_p99_us", 1, 0) ")"
    udp = cell(row, "udp_rtt_median_us", 1, 1)
    if (has(row, "udp_rtt_p99_us")) udp = udp " (" plain(row, "udp_rtt_p99_us", 1, 0) ")"
    icmp = cell(row, "icmp_pct", 1, 2)
    if (has(row, "icmp_drops")) icmp = icmp " (" plain(row, "icmp_drops", 1, 0) ")"
    fds = has(row, "fds_held") ? plain(row, "fds_held", 1, 0) " / " plain(row, "fds_left", 1, 0) : "-"
    table_add(row "\t" rtt "\t" cell(row, "stream_mb_per_s", 1, 0) "\t" \
      cell(row, "connect_per_s", 1, 0) "\t" udp "\t" cell(row, "udp_rate_per_s", 1, 0) "\t" \
      icmp "\t" cell(row, "private_kib", 1, 0) "\t" cell(row, "peak_kib", 1 / 1024, 2) "\t" \
      cell(row, "child_kib", 1, 0) "\t" fds "\t" cell(row, "zombies", 1, 0))
  }
  table_print(full)

  # The terminal's tables, one per kind of figure.
  table("TCP server\tround trip µs\tp99 µs\tstream MB/s\tconnections/s")
  for (i = 1; i <= row_count; i++)
    if (rows[i] !~ /^sweep-/ && has(rows[i], "rtt_median_us"))
      table_add(rows[i] "\t" cell(rows[i], "rtt_median_us", 1, 1) "\t" \
        plain(rows[i], "rtt_p99_us", 1, 0) "\t" cell(rows[i], "stream_mb_per_s", 1, 0) "\t" \
        cell(rows[i], "connect_per_s", 1, 0))
  table_print("")
  table("UDP server\tround trip µs\tp99 µs\texchanges/s (32 in flight)")
  for (i = 1; i <= row_count; i++)
    if (has(rows[i], "udp_rtt_median_us") || has(rows[i], "udp_rate_per_s"))
      table_add(rows[i] "\t" cell(rows[i], "udp_rtt_median_us", 1, 1) "\t" \
        plain(rows[i], "udp_rtt_p99_us", 1, 0) "\t" cell(rows[i], "udp_rate_per_s", 1, 0))
  table_print("")
  table("ICMP listener\tflood reported %\tkernel drops")
  for (i = 1; i <= row_count; i++)
    if (has(rows[i], "icmp_pct"))
      table_add(rows[i] "\t" cell(rows[i], "icmp_pct", 1, 2) "\t" plain(rows[i], "icmp_drops", 1, 0))
  table_print("")
  table("server\tprivate KiB\tpeak MiB\tchild KiB\tfds held/left\tzombies",
    "Memory: a process's own resident memory (private) after the load, and its\n" \
    "peak (VmHWM, mostly the C library's shared pages); a child's own while 16\n" \
    "clients are held; descriptors held then, and left after short connections.")
  for (i = 1; i <= row_count; i++) {
    row = rows[i]
    if (row ~ /^sweep-/) continue
    fds = has(row, "fds_held") ? plain(row, "fds_held", 1, 0) " / " plain(row, "fds_left", 1, 0) : "-"
    table_add(row "\t" cell(row, "private_kib", 1, 0) "\t" cell(row, "peak_kib", 1 / 1024, 2) "\t" \
      cell(row, "child_kib", 1, 0) "\t" fds "\t" cell(row, "zombies", 1, 0))
  }
  table_print("")

  table("target\tmedian [range]\tverdict",
    "Targets: ratios taken within each round, their median [range over the rounds];\n" \
    "met when every round meets the target, not met when none does, else within noise.")
  split("Mossek bare-blocking Quorvel bare-select Brannix bare-fork", tcp_pairs, " ")
  for (p = 1; p <= 6; p += 2) {
    a = tcp_pairs[p]; b = tcp_pairs[p + 1]
    ratio_target(a, b, "rtt_median_us", 1, 0.9, "round trip µs")
    ratio_target(a, b, "stream_mb_per_s", 0, 0.9, "stream MB/s")
    ratio_target(a, b, "connect_per_s", 0, 0.9, "connections/s")
    ratio_target(a, b, "private_kib", 1, 0.9, "private memory")
  }
  ratio_target("Brannix", "bare-fork", "child_kib", 1, 0.9, "child private memory")
  ratio_target("Saldrin", "bare-udp", "udp_rtt_median_us", 1, 0.9, "UDP round trip µs")
  ratio_target("Saldrin", "bare-udp", "udp_rate_per_s", 0, 0.9, "UDP exchanges/s")
  ratio_target("Saldrin", "bare-udp", "private_kib", 1, 0.9, "private memory")
  ratio_target("Vestrel", "bare-icmp", "icmp_pct", 0, 0.9, "flood reported")
  ratio_target("Vestrel", "bare-icmp", "private_kib", 1, 0.9, "private memory")
  ratio_target("Brannix", "inetd", "connect_per_s", 0, 1.5, "connections/s")
  ratio_target("Saldrin", "inetd", "udp_rate_per_s", 0, 1.0, "UDP exchanges/s")
  ratio_target("Vestrel", "tcpdump", "icmp_pct", 0, 1.0001, "", "Vestrel reports more of the flood than tcpdump")
  bound_target("Vestrel", "icmp_pct", 99, 0, "Vestrel reports at least 99 % of the flood", 2, " %")
  bound_target("Brannix", "child_kib", 100, 1, "Brannix child private memory at most 100 KiB", 0, " KiB")
  split("Quorvel Brannix", left_behind, " ")
  for (p = 1; p <= 2; p++) {
    a = left_behind[p]
    if (!has(a, "fds_left")) continue
    k = gather(a, "fds_left", got); sort_list(got, k); worst_fds = got[k]
    k = gather(a, "zombies", got); sort_list(got, k); worst_zombies = got[k]
    target(a " leaves no fd or zombie (worst round)",
      worst_fds " fds, " worst_zombies " zombies",
      worst_fds == 0 && worst_zombies == 0 ? "met" : "**not met**")
  }
  table_both()
  summary = sprintf("%d target(s) not met; %d within noise (the rounds fall on both sides of the target).", missed, noisy)
  emit("", summary)
  emit(full, summary)
  close(full)

  if (csv != "") scaling_data()
}
