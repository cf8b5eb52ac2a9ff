# Bar chart of the bulk-output throughputs written by tirn-e2e.
# Call: gnuplot -e "datafile='bulk.dat'; outfile='bulk.png'" bulk_chart.gp
# Each data line: "path name" median min max (MiB/s).
set terminal pngcairo size 900,480 font "sans,10"
set output outfile
set title "Bulk output: cat of a large text file through a pseudo-terminal (median, min–max)"
set ylabel "MiB/s"
set style fill solid 0.7 border -1
set boxwidth 0.6
set yrange [0:*]
set grid ytics
set xtics noenhanced
unset key
plot datafile using 0:2:xtic(1) with boxes lc rgb "#4a7bb7", \
     '' using 0:2:3:4 with yerrorbars lc rgb "#222222" pt 0, \
     '' using 0:($2):(sprintf("%.0f", $2)) with labels offset 0,1
