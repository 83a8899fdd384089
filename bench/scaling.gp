# The scaling picture of bench/run: for each TCP server model, the time an
# exchange takes as seen by each client, and the echo rate of all clients
# together, against the number of clients at once. Call with
# -e "csv='FILE'; png='FILE'; heading='...'; machine='...'" (the two lines of
# the run's run.txt)
# -e "rtt_count=N; stream_size='4 MB'": the titles tell what the run did;
# -e "summary_Mossek='...'" for each of the suite's servers: its page's NAME
# line (the build's summaries.txt), which names its line in the legend.
if (!exists("heading")) heading = "run of unknown kind"
if (!exists("machine")) machine = "unknown machine"
if (!exists("rtt_count")) rtt_count = 0
if (!exists("stream_size")) stream_size = "a stream"

set terminal pngcairo size 1400,720 font "sans,11"
set output png
set datafile separator ","

servers = "Mossek Quorvel Brannix inetd socat"
# The peers are named here; a server without a summary by its name alone.
summary_inetd = "fork per client, internal echo"
summary_socat = "fork per client, PIPE"
legend(server) = exists("summary_" . server) ? \
  server . " (" . value("summary_" . server) . ")" : server
array model[5]
do for [i=1:5] { model[i] = legend(word(servers, i)) }
# Okabe-Ito colours without the yellow, each with a dash pattern and a marker
# of its own, so that the lines part in grey print and for colour-blind eyes.
set linetype 1 lc rgb "#000000" lw 2 dt solid pt 7 ps 1.3
set linetype 2 lc rgb "#0072B2" lw 2 dt (10,5) pt 5 ps 1.2
set linetype 3 lc rgb "#D55E00" lw 2 dt (16,4,3,4) pt 9 ps 1.5
set linetype 4 lc rgb "#009E73" lw 2 dt (4,4) pt 4 ps 1.3
set linetype 5 lc rgb "#CC79A7" lw 2 dt (16,4,3,4,3,4) pt 12 ps 1.5
# Where a server served fewer clients than came, its point is circled and
# labelled on its left, a little above it, or below it for Quorvel, whose
# line runs lowest. A rate's fall (noted by table.py) is circled and
# labelled on its left, above it, clear of a Quorvel note below its own point.
label_y(y, server) = server eq "Quorvel" ? y / 1.15 : y * 1.15
served(server, served, clients) = sprintf("%s: %d of %d served", server, served, clients)

# A quick run's figures come from counts too small to trust: say so across
# the whole picture, not only in its title.
if (heading[1:5] eq "quick") {
  set label 99 "QUICK RUN: small counts, not the published figures" at screen 0.5, screen 0.5 \
    center back font "sans,30" textcolor rgb "#DADADA"
}
set multiplot title \
  "Echo servers as clients are added: " . heading . "\n" . \
  machine . "; server and clients in two network namespaces joined by a veth pair" \
  font "sans,12"
set logscale x 2
set xtics (1, 2, 4, 8, 16, 32)
set xrange [0.8:45]
set xlabel "clients at once"
set grid
set logscale y 10
# Room above and below the lines, so that no point or note sits on the frame.
set autoscale yfix
set offsets 0, 0, graph 0.06, graph 0.06
# Ticks at 1, 2 and 5 of every decade, so that a narrow range still shows some.
set ytics ("1" 1, "2" 2, "5" 5, "10" 10, "20" 20, "50" 50, "100" 100, "200" 200, \
  "500" 500, "1000" 1000, "2000" 2000, "5000" 5000, "10000" 10000, \
  "20000" 20000, "50000" 50000, "100000" 100000)
set mytics default
# Both panels share one legend, below them, a line a server: the servers'
# summaries are too long for two side by side.
set key at screen 0.5, screen 0.015 center bottom vertical maxrows 5 \
  Left reverse box samplen 5 width 1 font "sans,10.5"
# Notes sit on a thin white ground: the lines they cross neither hide them
# nor vanish behind them.
set style textbox opaque fillcolor rgb "#50FFFFFF" noborder margins 1, 1
set tmargin at screen 0.86
set bmargin at screen 0.2
set lmargin at screen 0.075
set rmargin at screen 0.48

set ylabel "µs per exchange, as each client sees it (its time / its exchanges)"
set title sprintf("Round trips: %d exchanges of 64 bytes per client, one after another", rtt_count)
plot for [i=1:5] csv using (strcol(1) eq word(servers, i) ? $2 : NaN):3 \
       with linespoints lt i title model[i], \
     csv using 2:($5 < $2 ? $3 : NaN) with points pt 6 ps 3 lc rgb "#000000" notitle, \
     csv using 2:($5 < $2 ? label_y($3, strcol(1)) : NaN):(served(strcol(1), $5, $2)) \
       with labels boxed right offset char -2, 0 font "sans,10" notitle

unset key
set lmargin at screen 0.575
set rmargin at screen 0.98
set ylabel "MB/s echoed, all clients together"
set title "Streams: " . stream_size . " per client, sent while its echo is read back"
plot for [i=1:5] csv using (strcol(1) eq word(servers, i) ? $2 : NaN):(column(7) > 0 ? $6 : NaN) \
       with linespoints lt i title model[i], \
     csv using 2:($7 < $2 ? $6 : NaN) with points pt 6 ps 3 lc rgb "#000000" notitle, \
     csv using 2:($7 < $2 ? label_y($6, strcol(1)) : NaN):(served(strcol(1), $7, $2)) \
       with labels boxed right offset char -2, 0 font "sans,10" notitle, \
     csv using 2:(strcol(8) ne "-" ? $6 : NaN) with points pt 6 ps 3 lc rgb "#000000" notitle, \
     csv using 2:(strcol(8) ne "-" ? $6 : NaN):8 \
       with labels boxed right offset char -2, char 0.8 font "sans,10" notitle
unset multiplot
