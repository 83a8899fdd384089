# The scaling picture of bench/run: for each TCP server model, the time an
# exchange takes as seen by each client, and the echo rate of all clients
# together, against the number of clients at once. Call with
# -e "csv='FILE'; png='FILE'".
set terminal pngcairo size 1400,560 font "sans,11"
set output png
set datafile separator ","
set key autotitle columnhead
set multiplot layout 1,2 title "Echo servers as clients are added (one veth pair, 64-byte round trips, streams of 1024-byte blocks)"
set logscale x 2
set xtics (1, 2, 4, 8, 16, 32)
set xrange [0.8:40]
set xlabel "clients at once"
set grid
set key top left
servers = "Mossek Quorvel Brannix inetd socat"
set logscale y 10
set ylabel "µs per 64-byte exchange, as each client sees it"
set title "Round trip: one at a time grows with the queue; 16 at once; one process each"
# A point where the server turned clients away says how many it served.
plot for [s in servers] csv using (strcol(1) eq s ? $2 : NaN):3 with linespoints lw 2 title s, \
  csv using ($5 < $2 ? $2 : NaN):3:(sprintf("%s: %d of %d served", strcol(1), $5, $2)) \
    with labels right offset -1,1 notitle
unset logscale y
set ylabel "MB/s echoed, all clients together"
set yrange [0:*]
set title "Stream of 4 MB per client: one at a time stays flat; one process each adds up"
plot for [s in servers] csv using (strcol(1) eq s ? $2 : NaN):(column(7) > 0 ? $6 : NaN) with linespoints lw 2 title s, \
  csv using (strcol(1) ne "socat" && $7 < $2 ? $2 : NaN):6:(sprintf("%s: %d of %d served", strcol(1), $7, $2)) \
    with labels right offset -1,1 notitle, \
  csv using (strcol(1) eq "socat" && $7 < $2 ? $2 : NaN):6:(sprintf("%s: %d of %d served", strcol(1), $7, $2)) \
    with labels right offset -1,3 notitle
unset multiplot
