# SPDX-License-Identifier: MIT
# Draws the benchmark's ratios: per goal a pair of bars, the dynamic netprobe
# left and the static one right, each with its own goal marked on it.
# Called by bench/run:
#   gnuplot -e "datafile='...'; outfile='...'; subtitle='...'" bench/ratios.gp
# datafile columns: index, "label", "label's second line", then for the
# dynamic build value, goal, meets the goal (1/0), then the same for the
# static build, and last whether the goals are upper bounds (1/0). Each
# bar's value is written above the bar or its goal mark, whichever is higher.
set terminal pngcairo size 1100,560 font "DejaVu Sans,10"
set encoding utf8
set output outfile
set title "netprobe ÷ curl, dynamic and static builds, against their goals\n{/*0.85 ".subtitle."}"
set grid ytics lc rgb "#dddddd"
set ylabel "netprobe ÷ curl"
set label 1 "left bar of each pair: dynamic build (solid); right: static build (hatched)   ·   RSS growth: a build's peak RSS on the large body ÷ its peak on the front page" \
  at screen 0.5, 0.025 center font ",8"
set yrange [0:*]
set offsets 0.6, 0.6, 0.2, 0
set bmargin 8
set xtics nomirror scale 0 font ",9"
set ytics nomirror
set border 3
set key at screen 0.5, 0.1 center center horizontal
w = 0.36     # bar width
d = 0.2      # offset of each bar from the pair's centre
green = "#66bb6a"
red = "#ef5350"
goal_text(le, g1, g2) = (g1 == g2) ? sprintf("goal %s %g", le > 0.5 ? "≤" : "≥", g1) \
  : sprintf("goals %s %g | %g", le > 0.5 ? "≤" : "≥", g1, g2)
plot datafile using 1:(0):xtic(sprintf("%s\n%s\n%s", strcol(2), strcol(3), goal_text($10, $5, $8))) with points ps 0 notitle, \
     '' using ($1 - d):($6 == 1 ? $4 : 1/0):(w) with boxes fs solid 0.85 border rgb "#333333" lc rgb green title "meets its goal", \
     '' using ($1 - d):($6 == 0 ? $4 : 1/0):(w) with boxes fs solid 0.85 border rgb "#333333" lc rgb red title "misses its goal", \
     '' using ($1 + d):($9 == 1 ? $7 : 1/0):(w) with boxes fs pattern 4 border rgb "#333333" lc rgb "#2e7d32" notitle, \
     '' using ($1 + d):($9 == 0 ? $7 : 1/0):(w) with boxes fs pattern 4 border rgb "#333333" lc rgb "#c62828" notitle, \
     '' using ($1 - d - w / 2 - 0.02):5:(w + 0.04):(0) with vectors nohead lw 3 lc rgb "#1a237e" title "goal", \
     '' using ($1 + d - w / 2 - 0.02):8:(w + 0.04):(0) with vectors nohead lw 3 lc rgb "#1a237e" notitle, \
     '' using ($1 - d):($4 > $5 ? $4 : $5):(sprintf("%.3f", $4)) with labels offset 0, 0.8 font ",8" notitle, \
     '' using ($1 + d):($7 > $8 ? $7 : $8):(sprintf("%.3f", $7)) with labels offset 0, 0.8 font ",8" notitle
