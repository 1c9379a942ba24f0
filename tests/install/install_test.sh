#!/usr/bin/env bash
# cmake --install into a temporary prefix, as on a lab PC: the root folder's skeleton, the
# programs beside the stage controller library they load, the udev rules, and a configuration
# that a second install keeps. Arguments: the cmake program and the build folder.
set -euo pipefail
cmake=$1
build=$2
top=$(mktemp -d "${TMPDIR:-/tmp}/rk200_qv-install-XXXXXX")
trap 'chmod -R u+w "$top" 2>/dev/null; rm -rf "$top"' EXIT
prefix=$top/rk200_qv
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

"$cmake" --install "$build" --prefix "$prefix" >"$top/install.out" || fail "cmake --install failed: $(cat "$top/install.out")"
for f in bin/rk200_qv_tavi102 bin/qvsim bin/qvconfig bin/libtm32usb.so bin/60-rk200_qv.rules bin/PVCAM.INI \
         config/rk200_qv.ini config/joycal_usb_rm.dat config/joycal_usb_quill.dat; do
  [ -f "$prefix/$f" ] || fail "$f is not installed"
done
for d in config data log temp; do
  [ -d "$prefix/$d" ] || fail "the root folder has no $d/"
done
cmp -s "$prefix/config/rk200_qv.ini" "$(dirname "$0")/../../demo/config/rk200_qv.ini" || fail "the first INI is not the demo's"

# The installed programs run from the prefix alone: the controller finds libtm32usb.so beside it.
ldd "$prefix/bin/rk200_qv_tavi102" | grep -q "=> $prefix/bin/libtm32usb.so" ||
  fail "the controller does not load bin/libtm32usb.so: $(ldd "$prefix/bin/rk200_qv_tavi102" | grep tm32)"
rk200_qv=$prefix "$prefix/bin/rk200_qv_tavi102" -ver </dev/null >"$top/ver.out" 2>&1 || fail "rk200_qv_tavi102 -ver: $(cat "$top/ver.out")"
"$prefix/bin/qvsim" -l >"$top/kinds.out" 2>&1 || fail "qvsim -l: $(cat "$top/kinds.out")"
grep -q '^tm32 ' "$top/kinds.out" || fail "qvsim -l lists no tm32"

# Every active udev rule matches a device by vendor and product id and grants a group.
rules=$(grep -v '^[[:space:]]*#' "$prefix/bin/60-rk200_qv.rules" | grep -v '^[[:space:]]*$')
[ -n "$rules" ] || fail "the udev rules file has no active rule"
while IFS= read -r rule; do
  [[ $rule == *idVendor*==* && $rule == *idProduct*==* && $rule == *GROUP=* ]] || fail "udev rule without ids or group: $rule"
done <<<"$rules"

# The service as README.md sets it up: the root folder and bin/ stay the installer's, the
# service writes config/, data/, log/ and temp/ and runs in the unit's working folder. GETBACKUP
# (with the installed bin/zip) and SFIO_ZSWEEP must work as it runs them.
if command -v zip >/dev/null; then
  [ -x "$prefix/bin/zip" ] || fail "the install put no bin/zip beside the system's Info-ZIP"
  mkdir -p "$prefix/sim"  # the simulator's folder, made before the root folder is closed
  chmod a-w "$prefix" "$prefix/bin"
  service_user=()
  if [ "$(id -u)" -eq 0 ]; then
    # Root writes anywhere: the service's account is "nobody", given what README.md gives it.
    chmod 755 "$top"
    chown -R nobody: "$prefix/config" "$prefix/data" "$prefix/log" "$prefix/temp" "$prefix/sim"
    service_user=(nobody)
  fi
  python3 "$(dirname "$0")/service_check.py" "$prefix" "$(dirname "$0")/../.." "$build/bin" "${service_user[@]}" \
    >"$top/service.out" 2>&1 ||
    { chmod u+w "$prefix" "$prefix/bin"; fail "the service set-up of README.md: $(tail -c 3000 "$top/service.out")"; }
  chmod u+w "$prefix" "$prefix/bin"
else
  echo "NOTE: no zip on this machine: the service's GETBACKUP and SFIO_ZSWEEP are not tried"
fi

# A second install keeps the instrument's configuration.
printf '[Microscope Configuration]\nNetwork Port = 7200\n' >"$prefix/config/rk200_qv.ini"
printf '[Camera_1]\nName = CoolSNAP_HQ2\n' >"$prefix/bin/PVCAM.INI"
"$cmake" --install "$build" --prefix "$prefix" >"$top/install2.out" || fail "the second cmake --install failed"
[ "$(cat "$prefix/config/rk200_qv.ini")" = "$(printf '[Microscope Configuration]\nNetwork Port = 7200')" ] ||
  fail "the second install overwrote config/rk200_qv.ini"
grep -q 'CoolSNAP_HQ2' "$prefix/bin/PVCAM.INI" || fail "the second install overwrote bin/PVCAM.INI"
echo "PASS"
