# SPDX-License-Identifier: MIT
# Draws the benchmark's ratios, one bar per goal with the goal marked on it.
# Called by bench/run:
#   gnuplot -e "datafile='...'; outfile='...'; subtitle='...'" bench/ratios.gp
# datafile columns: index, "label", "label's second line", value, goal,
# meets the goal (1/0), goal is an upper bound (1/0).
set terminal pngcairo size 900,520 font "DejaVu Sans,10"
set encoding utf8
set output outfile
set title "netprobe ÷ curl, against the goals\n{/*0.85 ".subtitle."}"
set style fill solid 0.85 border rgb "#333333"
set boxwidth 0.6
set grid ytics lc rgb "#dddddd"
set ylabel "netprobe ÷ curl"
set label 1 "RSS growth: netprobe's peak RSS on the large body ÷ its peak on the front page" at screen 0.5, 0.025 center font ",8"
set yrange [0:*]
set offsets 0.6, 0.6, 0.15, 0
set bmargin 8
set xtics nomirror scale 0 font ",9"
set ytics nomirror
set border 3
set key at screen 0.5, 0.1 center center horizontal
goal_text(le, g) = sprintf("%s %g", le > 0.5 ? "≤" : "≥", g)
plot datafile using 1:($6 == 1 ? $4 : 1/0):xtic(sprintf("%s\n%s\ngoal %s", strcol(2), strcol(3), goal_text($7, $5))) \
       with boxes lc rgb "#66bb6a" title "meets its goal", \
     '' using 1:($6 == 0 ? $4 : 1/0) with boxes lc rgb "#ef5350" title "misses its goal", \
     '' using ($1 - 0.4):5:(0.8):(0) with vectors nohead lw 3 lc rgb "#1a237e" title "goal", \
     '' using 1:($4 / 2):(sprintf("%.3f", $4)) with labels font ",9" notitle
