# Turns bench/run's raw figures (round,row,metric,value) into the Markdown
# table of medians with their spread over the rounds, the targets with ratios
# taken within each round, and the CSV of the scaling picture (-v csv=FILE,
# -v clients="1 2 4 ...").
NR == 1 { next }
{
  v[$2, $3, $1] = $4
  if (!(($2, $3) in n)) n[$2, $3] = 0
  n[$2, $3]++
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
  if (k == 1) return fmt(m * scale, digits)
  return fmt(m * scale, digits) " [" fmt(got[1] * scale, digits) "-" \
    fmt(got[k] * scale, digits) "]"
}
function has(row, metric,    r) {
  for (r = 1; r <= round_count; r++) if ((row, metric, rounds[r]) in v) return 1
  return 0
}
function med(row, metric,    got, k) {
  k = gather(row, metric, got)
  return k ? median(got, k) : ""
}
# Ratio of a's figure to b's within each round, median over the rounds; with
# lower_better the ratio is b over a, so that above 1 is always better for a.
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
function target(what, value, shown, ok) {
  if (value == "") {
    printf "| %s | not measured | - |\n", what
    return
  }
  printf "| %s | %s | %s |\n", what, shown, ok ? "met" : "**not met**"
  if (!ok) missed++
}
function ratio_target(a, b, metric, lower_better, least, label, claim,    m, shown) {
  if (!has(a, metric) || !has(b, metric)) return
  m = ratio(a, b, metric, lower_better)
  shown = m == "" ? "" : fmt(m, 2)
  if (m != "" && ratio_high > ratio_low)
    shown = shown " [" fmt(ratio_low, 2) "-" fmt(ratio_high, 2) "]"
  if (claim == "")
    claim = (lower_better ? b " / " a : a " / " b) ", " label ": at least " least
  target(claim, m, shown, m != "" && m >= least)
}

END {
  # The servers' ICMP figure is what share of the flood they reported.
  for (i = 1; i <= row_count; i++)
    for (r = 1; r <= round_count; r++)
      if ((rows[i], "icmp_sent", rounds[r]) in v && v[rows[i], "icmp_sent", rounds[r]] > 0)
        v[rows[i], "icmp_pct", rounds[r]] = 100 * v[rows[i], "icmp_seen", rounds[r]] / v[rows[i], "icmp_sent", rounds[r]]

  printf "Medians over %d round(s), [lowest-highest] when more than one.\n\n", round_count
  print "| server | round trip µs (p99) | stream MB/s | connections/s | UDP round trip µs (p99) | UDP exchanges/s | ICMP flood reported % (kernel drops) | peak MiB | child private KiB | fds held / left | zombies |"
  print "|---|---|---|---|---|---|---|---|---|---|---|"
  for (i = 1; i <= row_count; i++) {
    row = rows[i]
    if (row ~ /^sweep-/) continue
    rtt = cell(row, "rtt_median_us", 1, 1)
    if (has(row, "rtt_p99_us")) rtt = rtt " (" fmt(med(row, "rtt_p99_us"), 0) ")"
    udp = cell(row, "udp_rtt_median_us", 1, 1)
    if (has(row, "udp_rtt_p99_us")) udp = udp " (" fmt(med(row, "udp_rtt_p99_us"), 0) ")"
    icmp = cell(row, "icmp_pct", 1, 2)
    if (has(row, "icmp_drops")) icmp = icmp " (" fmt(med(row, "icmp_drops"), 0) ")"
    fds = has(row, "fds_held") ? fmt(med(row, "fds_held"), 0) " / " fmt(med(row, "fds_left"), 0) : "-"
    printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", row, rtt,
      cell(row, "stream_mb_per_s", 1, 0), cell(row, "connect_per_s", 1, 0), udp,
      cell(row, "udp_rate_per_s", 1, 0), icmp,
      cell(row, "peak_kib", 1 / 1024, 2), cell(row, "child_kib", 1, 0), fds,
      has(row, "zombies") ? cell(row, "zombies", 1, 0) : "-"
  }

  print ""
  print "| target | measured (ratio within a round: median [range]) | |"
  print "|---|---|---|"
  split("Mossek bare-blocking Quorvel bare-select Brannix bare-fork", tcp_pairs, " ")
  for (p = 1; p <= 6; p += 2) {
    a = tcp_pairs[p]; b = tcp_pairs[p + 1]
    ratio_target(a, b, "rtt_median_us", 1, 0.9, "round trip µs")
    ratio_target(a, b, "stream_mb_per_s", 0, 0.9, "stream MB/s")
    ratio_target(a, b, "connect_per_s", 0, 0.9, "connections/s")
    ratio_target(a, b, "peak_kib", 1, 0.9, "peak memory")
  }
  ratio_target("Brannix", "bare-fork", "child_kib", 1, 0.9, "child private memory")
  ratio_target("Saldrin", "bare-udp", "udp_rtt_median_us", 1, 0.9, "UDP round trip µs")
  ratio_target("Saldrin", "bare-udp", "udp_rate_per_s", 0, 0.9, "UDP exchanges/s")
  ratio_target("Saldrin", "bare-udp", "peak_kib", 1, 0.9, "peak memory")
  ratio_target("Vestrel", "bare-icmp", "icmp_pct", 0, 0.9, "share of the flood reported")
  ratio_target("Vestrel", "bare-icmp", "peak_kib", 1, 0.9, "peak memory")
  ratio_target("Brannix", "inetd", "connect_per_s", 0, 1.5, "connections/s")
  ratio_target("Saldrin", "inetd", "udp_rate_per_s", 0, 1.0, "UDP exchanges/s")
  ratio_target("Vestrel", "tcpdump", "icmp_pct", 0, 1.0001, "", "Vestrel reports more of the flood than tcpdump")
  if (has("Vestrel", "icmp_pct")) {
    m = med("Vestrel", "icmp_pct")
    target("Vestrel reports at least 99 % of the flood", m, fmt(m, 2) " %", m >= 99)
  }
  split("Mossek Quorvel Brannix Saldrin Vestrel", ours, " ")
  for (p = 1; p <= 5; p++) {
    if (!has(ours[p], "peak_kib")) continue
    m = med(ours[p], "peak_kib")
    target(ours[p] " peak memory at most 1.5 MiB", m, fmt(m / 1024, 2) " MiB", m <= 1536)
  }
  if (has("Brannix", "child_kib")) {
    m = med("Brannix", "child_kib")
    target("Brannix child private memory at most 100 KiB", m, fmt(m, 0) " KiB", m <= 100)
  }
  split("Quorvel Brannix", left_behind, " ")
  for (p = 1; p <= 2; p++) {
    a = left_behind[p]
    if (!has(a, "fds_left")) continue
    k = gather(a, "fds_left", got); sort_list(got, k); worst_fds = got[k]
    k = gather(a, "zombies", got); sort_list(got, k); worst_zombies = got[k]
    target(a " leaves no descriptor and no zombie after the connections", 0,
      worst_fds " descriptors, " worst_zombies " zombies (worst round)",
      worst_fds == 0 && worst_zombies == 0)
  }
  printf "\n%d target(s) not met.\n", missed

  # The picture's data: one line per server and number of clients.
  if (csv != "") {
    print "server,clients,rtt_client_us,rtt_median_us,rtt_served,stream_mb_per_s,stream_served" > csv
    k = split(clients, counts, " ")
    for (i = 1; i <= row_count; i++) {
      row = rows[i]
      if (row !~ /^sweep-/) continue
      for (c = 1; c <= k; c++) {
        x = counts[c]
        if (!has(row, "rtt" x "_client_us") && !has(row, "stream" x "_mb_per_s")) continue
        printf "%s,%d,%s,%s,%s,%s,%s\n", substr(row, 7), x, med(row, "rtt" x "_client_us"),
          med(row, "rtt" x "_median_us"), med(row, "rtt" x "_served"),
          med(row, "stream" x "_mb_per_s"), med(row, "stream" x "_served") > csv
      }
    }
    close(csv)
  }
}
