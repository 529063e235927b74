#!/usr/bin/env bash
# Opens and closes "Configurar" > "Dispositivos" as an operator does while
# uiping times the main window's answers to the window manager's pings.
#
#   tools/uiping/registry-openings.sh [--slow-sync MS] [--openings N] [--devices N] [--out PREFIX]
#
# The real program (build/bin/VEK_Zelto) runs in a fresh working folder with
# N devices registered (default 20, model ZELTO44, ports 15101 …), played by
# zelto-sim, on an X server of its own (Xvfb 1600x900) under openbox; with
# --slow-sync every disk sync of the program is MS ms longer
# (libzelto_slowsync.so under LD_PRELOAD). After 8 s for the devices to
# connect, every 12 s the menu is clicked through the X server's XTEST
# extension (xdotool), the registration window waited for, closed with
# Escape 3 s after it appeared, and its closing waited for; uiping runs
# over all the openings with --threshold 100. Prints uiping's report and,
# for each opening, how long the window took to appear and to close.
# Needs Xvfb, openbox, xdotool and sqlite3 (apt-get install xdotool).
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
build="$top/build"
slow=0 openings=5 devices=20 out=""
while [ $# -gt 0 ]; do
  case "$1" in
    --slow-sync) slow=$2; shift 2 ;;
    --openings) openings=$2; shift 2 ;;
    --devices) devices=$2; shift 2 ;;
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
sim=()
for n in $(seq 1 "$devices"); do
  nn=$(printf %02d "$n"); port=$((15100 + n))
  sqlite3 "$work/Dados/VEK_equi.db" "INSERT INTO Vek_Equi (Numero, Local, NumSerie, Modelo, NumEnt, NumSai, IP,
    Porta, Conectar_aut, Ordem) VALUES ('$nn', 'DISP $n', '$(printf %05d "$n")', 'ZELTO44', 4, 4, '127.0.0.1',
    '$port', 1, '$nn');"
  sim+=(--device "port=$port,model=044,id=$n")
done
export DISPLAY=:$((70 + RANDOM % 20))
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT
Xvfb "$DISPLAY" -screen 0 1600x900x24 -nolisten tcp >/dev/null 2>&1 & pids+=($!)
sleep 1
openbox --sm-disable >/dev/null 2>&1 & pids+=($!)
"$build/bin/zelto-sim" "${sim[@]}" </dev/null >/dev/null 2>&1 & pids+=($!)
sleep 1
( cd "$work" && LD_PRELOAD="$build/lib/libzelto_slowsync.so" ZELTO_SLOW_SYNC_MS=$slow exec "$build/bin/VEK_Zelto" ) \
  >"$out.program" 2>&1 & program=$!
xdotool search --sync --pid "$program" --name "VEK Zelto" >/dev/null
sleep 8
"$build/bin/uiping" --pid "$program" --seconds $((openings * 12 + 5)) --threshold 100 >"$out.uiping" 2>&1 & ping=$!
sleep 2
: >"$out.steps"
for i in $(seq 1 "$openings"); do
  t0=$(date +%s.%N)
  xdotool mousemove 42 27 click 1   # "Configurar" in the main window's menu bar
  sleep 0.4
  xdotool mousemove 70 52 click 1   # "Dispositivos"
  window=$(timeout 30 xdotool search --sync --onlyvisible --name "Cadastro de dispositivos" | head -1)
  t1=$(date +%s.%N)
  sleep 3
  xdotool windowactivate --sync "$window" 2>/dev/null || true
  xdotool key Escape
  for _ in $(seq 1 200); do
    xdotool search --onlyvisible --name "Cadastro de dispositivos" >/dev/null 2>&1 || break
    sleep 0.05
  done
  t2=$(date +%s.%N)
  echo "opening $i: shown $(echo "$t1 - $t0 - 0.4" | bc) s after the click, closed $(echo "$t2 - $t1 - 3" | bc) s after Escape" \
    >>"$out.steps"
  sleep 6
done
wait "$ping" || true
kill "$program"; wait "$program" 2>/dev/null || true
grep -v '^answers' "$out.uiping"
cat "$out.steps"
