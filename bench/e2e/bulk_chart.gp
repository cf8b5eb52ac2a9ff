# Bar chart of the bulk-output throughputs written by tirn-e2e.
# Call: gnuplot -e "datafile='bulk.dat'; outfile='bulk.png'" bulk_chart.gp
# Each data line: "path name" median min max is_tirn (MiB/s; 1 for the
# plugin's own paths, drawn in another colour).
set terminal pngcairo size 1200,520 font "sans,10"
set output outfile
set title "Bulk output: cat of a large text file through a pseudo-terminal (median and min–max of the runs)"
set ylabel "MiB/s"
set style fill solid 0.75 border -1
set boxwidth 0.6
set yrange [0:*]
set offsets 0.4, 0.4, graph 0.12, 0
set grid ytics
set xtics noenhanced font "sans,9"
unset key
plot datafile using 0:2:($5 > 0 ? 0xd9822b : 0x4a7bb7):xtic(1) with boxes lc rgb variable, \
     '' using 0:2:3:4 with yerrorbars lc rgb "#222222" pt 0, \
     '' using 0:4:(sprintf("%.0f", $2)) with labels offset 0,1
