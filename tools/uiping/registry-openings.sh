#!/usr/bin/env bash
# Opens and closes "Configurar" > "Dispositivos" as an operator does while
# uiping times the main window's answers to the window manager's pings.
#
#   tools/uiping/registry-openings.sh [--slow-sync MS] [--openings N] [--devices N]
#       [--expansion] [--toggle MS] [--threshold MS] [--jitter MS [--seed N]] [--out PREFIX]
#
# The real program (build/bin/VEK_Zelto) runs in a fresh working folder with
# N devices registered (default 20, model ZELTO44, ports 15101 …), played by
# zelto-sim, on an X server of its own (Xvfb 1600x900) under openbox; with
# --slow-sync every disk sync of the program is MS ms longer
# (libzelto_slowsync.so under LD_PRELOAD). With --expansion the program runs
# in the mode with expansion boards (Dados/config.xml), every device
# registered with twenty inputs and twenty outputs (NumEnt and NumSai 20)
# and played with as many (zelto-sim's inputs=20,outputs=20), its twenty
# inputs and four outputs described (the dashboard then shows twenty inputs
# per device); without it four of each, none described. With --toggle
# every MS ms all inputs of every device change together (zelto-sim's
# "input" lines on its standard input, a FIFO), from before the program
# starts to the end of the run. After 8 s for the devices to connect, the
# menu is clicked through the X server's XTEST extension (xdotool), the
# registration window waited for (looked for every 50 ms), closed with
# Escape 3 s after it appeared, its closing waited for, and the next
# opening begun 6 s later (10 to 12 s apart); with --jitter each of these
# pauses is a further 0 to MS ms longer, drawn at random (--seed makes the
# draws repeatable), so that the clicks meet the program's disk writes at
# every point of their cycle rather than at one; uiping runs over all the
# openings with --threshold MS (default 100). Prints uiping's report (the
# answers over the threshold listed, with the time of their ping from the
# first one) and, for each opening, when "Configurar" was clicked and when
# Escape was pressed (seconds from uiping's first ping, within about
# 20 ms), how long the window took to appear after the click on
# "Dispositivos" and to close, the processor time of the program's main
# thread over the run, and the later showings' median, mean and range.
# Needs Xvfb, openbox, xdotool and sqlite3 (apt-get install xdotool).
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
build="$top/build"
slow=0 openings=5 devices=20 out="" expansion=0 toggle=0 threshold=100 jitter=0 seed=
while [ $# -gt 0 ]; do
  case "$1" in
    --slow-sync) slow=$2; shift 2 ;;
    --openings) openings=$2; shift 2 ;;
    --devices) devices=$2; shift 2 ;;
    --expansion) expansion=1; shift ;;
    --toggle) toggle=$2; shift 2 ;;
    --threshold) threshold=$2; shift 2 ;;
    --jitter) jitter=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) echo "Opção desconhecida: $1" >&2; exit 2 ;;
  esac
done
work=$(mktemp -d)
out=${out:-$work/run}
mkdir -p "$work/Dados" "$work/Imagem" "$work/Relatorio"
sqlite3 "$work/Dados/VEK_equi.db" < "$top/resources/schema.sql"
cp "$top"/resources/Imagem/* "$work/Imagem/"
cp "$top"/resources/Relatorio/* "$work/Relatorio/"
channels=4 settings="" described=""
if [ "$expansion" = 1 ]; then
  channels=20 settings=",inputs=20,outputs=20"
  for k in $(seq 1 20); do described+=", ENT${k}_DESC = 'ENTRADA $k'"; done
  for k in $(seq 1 4); do described+=", SAI${k}_DESC = 'SAIDA $k'"; done
  printf '%s' '<?xml version="1.0"?><Vek><Parametro Id="CONFIG"><Expansao>S</Expansao></Parametro></Vek>' \
    >"$work/Dados/config.xml"
fi
sim=()
for n in $(seq 1 "$devices"); do
  nn=$(printf %02d "$n"); port=$((15100 + n))
  sqlite3 "$work/Dados/VEK_equi.db" "INSERT INTO Vek_Equi (Numero, Local, NumSerie, Modelo, NumEnt, NumSai, IP,
    Porta, Conectar_aut, Ordem) VALUES ('$nn', 'DISP $n', '$(printf %05d "$n")', 'ZELTO44', $channels, $channels,
    '127.0.0.1', '$port', 1, '$nn');"
  [ -z "$described" ] || sqlite3 "$work/Dados/VEK_equi.db" "UPDATE Vek_Equi SET ${described#, } WHERE Numero = '$nn';"
  sim+=(--device "port=$port,model=044,id=$n$settings")
done
export DISPLAY=:$((70 + RANDOM % 20))
[ -z "$seed" ] || RANDOM=$seed   # the pauses' draws repeatable
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT
Xvfb "$DISPLAY" -screen 0 1600x900x24 -nolisten tcp >/dev/null 2>&1 & pids+=($!)
sleep 1
openbox --sm-disable >/dev/null 2>&1 & pids+=($!)
mkfifo "$work/sim-input"
"$build/bin/zelto-sim" "${sim[@]}" <"$work/sim-input" >/dev/null 2>&1 & pids+=($!)
exec 3>"$work/sim-input"   # held open to the end: zelto-sim's input never ends
if [ "$toggle" -gt 0 ]; then
  on="" off=""
  for n in $(seq 1 "$devices"); do
    for k in $(seq 1 "$channels"); do on+="input @$n $k on"$'\n'; off+="input @$n $k off"$'\n'; done
  done
  period=$(echo "scale=3; $toggle / 1000" | bc)
  ( while :; do printf '%s' "$on" >&3; sleep "$period"; printf '%s' "$off" >&3; sleep "$period"; done ) &
  pids+=($!)
fi
sleep 1
( cd "$work" && LD_PRELOAD="$build/lib/libzelto_slowsync.so" ZELTO_SLOW_SYNC_MS=$slow exec "$build/bin/VEK_Zelto" ) \
  >"$out.program" 2>&1 & program=$!
xdotool search --sync --pid "$program" --name "VEK Zelto" >/dev/null
sleep 8
"$build/bin/uiping" --pid "$program" --seconds $((openings * (12 + jitter / 1000 + 1) + 5)) --threshold "$threshold" >"$out.uiping" 2>&1 & ping=$!
for _ in $(seq 1 1000); do [ -s "$out.uiping" ] && break; sleep 0.01; done   # its first line: the pings begin
tp=$(date +%s.%N)
sleep 2
: >"$out.steps"
for i in $(seq 1 "$openings"); do
  t0=$(date +%s.%N)
  xdotool mousemove 42 27 click 1   # "Configurar" in the main window's menu bar
  sleep 0.4
  xdotool mousemove 70 52 click 1   # "Dispositivos"
  window=""
  for _ in $(seq 1 600); do   # every 50 ms (search --sync looks every 500 ms)
    window=$(xdotool search --onlyvisible --name "Cadastro de dispositivos" 2>/dev/null | head -1) || true
    [ -n "$window" ] && break
    sleep 0.05
  done
  t1=$(date +%s.%N)
  sleep 3
  xdotool windowactivate --sync "$window" 2>/dev/null || true
  te=$(date +%s.%N)
  xdotool key Escape
  for _ in $(seq 1 200); do
    xdotool search --onlyvisible --name "Cadastro de dispositivos" >/dev/null 2>&1 || break
    sleep 0.05
  done
  t2=$(date +%s.%N)
  echo "opening $i: menu clicked at $(echo "$t0 - $tp" | bc) s, shown $(echo "$t1 - $t0 - 0.4" | bc) s after the click," \
    "Escape at $(echo "$te - $tp" | bc) s, closed $(echo "$t2 - $t1 - 3" | bc) s after it" >>"$out.steps"
  pause=6
  if [ "$jitter" -gt 0 ]; then pause=$(echo "scale=3; 6 + $(( (RANDOM * 32768 + RANDOM) % (jitter + 1) )) / 1000" | bc); fi
  sleep "$pause"
done
wait "$ping" || true
# The processor time of the program's main thread (the window's), from the
# kernel's clock ticks of user and system time.
ticks=$(awk '{sub(/^.*\) /, ""); print $12 + $13}' "/proc/$program/task/$program/stat" 2>/dev/null || echo 0)
echo "main thread: $(echo "scale=2; $ticks / $(getconf CLK_TCK)" | bc) s of processor time" >>"$out.steps"
kill "$program"; wait "$program" 2>/dev/null || true
cat "$out.uiping"
cat "$out.steps"
# The later showings (the first reads the log password and builds the window).
awk '/^opening/ && $2 != "1:" { print $9 }' "$out.steps" | sort -n |
  awk '{ v[++n] = $1; sum += $1 }
    END { if (n) printf "later showings: %d, median %.2f s, mean %.2f s, %.2f to %.2f s\n",
          n, (n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2), sum / n, v[1], v[n] }'
