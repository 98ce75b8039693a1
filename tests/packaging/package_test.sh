#!/usr/bin/env bash
# The installed files as a user gets them, in a scratch directory:
#   package_test.sh install BUILD_DIR SOURCE_DIR   cmake --install --prefix
#   package_test.sh deb BUILD_DIR SOURCE_DIR       cpack -G DEB, unpacked with
#                                                  dpkg-deb -x into a fresh root
# Either way the example programs are built against the installed files
# only, through pkg-config and through find_package, and run under the
# installed vldaemon.
set -euo pipefail
mode=$1 build=$2 source=$3
version=$(sed -n 's/^project(zelm_zed31 VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
work=$(mktemp -d /tmp/zelm-package-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
has() { grep -qF -- "$2" <<<"$1" || fail "$3: '$2' missing in: $1"; }
lacks() { ! grep -qF -- "$2" <<<"$1" || fail "$3: '$2' present in: $1"; }

if [ "$mode" = deb ]; then
  (cd "$work" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) ||
    { cat "$work/cpack.log"; fail "cpack"; }
  deb() { echo "$work/out/$1_${version}_amd64.deb"; }
  for p in libzelm1 libzelm-dev zelm-tools; do [ -f "$(deb $p)" ] || fail "no package $p"; done
  # Dependencies: the -dev and tools packages need the library of the same
  # release; the library needs no drawing library, the servers do.
  lib_deps=$(dpkg-deb -f "$(deb libzelm1)" Depends)
  has "$lib_deps" "libc6" libzelm1
  has "$lib_deps" "libstdc++6" libzelm1
  lacks "$lib_deps" "libcairo2" libzelm1
  lacks "$lib_deps" "libzelm1" libzelm1
  has "$(dpkg-deb -f "$(deb libzelm-dev)" Depends)" "libzelm1 (= $version)" libzelm-dev
  tools_deps=$(dpkg-deb -f "$(deb zelm-tools)" Depends)
  for d in "libzelm1 (= $version)" libc6 "libstdc++6" libcairo2; do has "$tools_deps" "$d" zelm-tools; done
  for p in libzelm1 libzelm-dev zelm-tools; do
    [ "$(dpkg-deb -f "$(deb $p)" Package Version Architecture)" = "Package: $p
Version: $version
Architecture: amd64" ] || fail "$p control fields: $(dpkg-deb -f "$(deb $p)")"
  done
  # Each file in the package it belongs to: the runtime library package
  # holds no link for the linker, nothing holds tests or benchmarks.
  lib_files=$(dpkg-deb -c "$(deb libzelm1)")
  dev_files=$(dpkg-deb -c "$(deb libzelm-dev)")
  tools_files=$(dpkg-deb -c "$(deb zelm-tools)")
  has "$lib_files" "libzelm_zed31.so.1 -> libzelm_zed31.so.1." libzelm1
  lacks "$lib_files" "libzelm_zed31.so -> " libzelm1
  lacks "$lib_files" "zelm.h" libzelm1
  for f in "/usr/include/zelm.h" "libzelm_zed31.so -> libzelm_zed31.so.1" "pkgconfig/zelm.pc" \
    "cmake/zelm/zelmConfig.cmake" "cmake/zelm/zelmConfigVersion.cmake"; do
    has "$dev_files" "$f" libzelm-dev
  done
  lacks "$dev_files" "libzelm_zed31.so.1." libzelm-dev
  for f in /usr/bin/vldaemon /usr/bin/zelmctl /usr/libexec/zelm/dadodav /usr/libexec/zelm/corvanehelp \
    /usr/libexec/zelm/vlnwa /wireshark/plugins/zelm.lua /usr/share/doc/zelm-tools/README.md; do
    has "$tools_files" "$f" zelm-tools
  done
  for f in /man/man8/vldaemon.8 /man/man1/zelmctl.1 /systemd/user/vldaemon.service /systemd/user/vldaemon.socket; do
    has "$tools_files" "$f" zelm-tools
  done
  for f in /man/man3/zelm.3 /man/man3/zelm_init.3; do has "$dev_files" "$f" libzelm-dev; done
  lacks "$tools_files$lib_files$dev_files" ".scd" packages
  lacks "$tools_files$lib_files$dev_files" "_test" packages
  lacks "$tools_files$lib_files$dev_files" "_bench" packages
  lacks "$tools_files$lib_files$dev_files" "/examples/" packages
  root=$work/root
  mkdir "$root"
  for p in libzelm1 libzelm-dev zelm-tools; do dpkg-deb -x "$(deb $p)" "$root"; done
  prefix=$root/usr
  pc_dir=$(dirname "$(find "$root" -name zelm.pc)")
  # pkg-config sees only the fresh root, as for a cross build.
  export PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$pc_dir PKG_CONFIG_PATH=
  [ "$(sed -n 's/^prefix=//p' "$pc_dir/zelm.pc")" = /usr ] || fail "zelm.pc prefix: $(cat "$pc_dir/zelm.pc")"
elif [ "$mode" = install ]; then
  prefix=$work/prefix
  cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "cmake --install"; }
  pc_dir=$(dirname "$(find "$prefix" -name zelm.pc)")
  export PKG_CONFIG_LIBDIR=$pc_dir PKG_CONFIG_PATH=
  unset PKG_CONFIG_SYSROOT_DIR
  [ "$(sed -n 's/^prefix=//p' "$pc_dir/zelm.pc")" = "$prefix" ] || fail "zelm.pc prefix: $(cat "$pc_dir/zelm.pc")"
  root=$prefix
else
  fail "mode $mode"
fi

# The library under its SONAME, the link chain .so -> .so.1 -> .so.1.x.y.
lib=$(find "$root" -name 'libzelm_zed31.so.1.*' -type f)
[ -n "$lib" ] || fail "no libzelm_zed31.so.1.*"
libdir=$(dirname "$lib")
readelf -d "$lib" | grep -q 'SONAME.*\[libzelm_zed31\.so\.1\]' || fail "SONAME: $(readelf -d "$lib" | grep SONAME)"
[ "$(readlink "$libdir/libzelm_zed31.so.1")" = "$(basename "$lib")" ] || fail ".so.1 link"
[ "$(readlink "$libdir/libzelm_zed31.so")" = libzelm_zed31.so.1 ] || fail ".so link"
# No installed program looks for the library in the build tree.
while IFS= read -r elf; do
  if readelf -d "$elf" 2>/dev/null | grep -qE 'RPATH|RUNPATH'; then
    fail "$elf carries $(readelf -d "$elf" | grep -E 'RPATH|RUNPATH')"
  fi
done < <(find "$root" -type f \( -perm -u+x -o -name '*.so*' \))
for p in vldaemon zelmctl; do [ -x "$prefix/bin/$p" ] || fail "no $p"; done
export LD_LIBRARY_PATH=$libdir
[ "$("$prefix/bin/vldaemon" --version)" = "vldaemon $version" ] || fail "vldaemon --version"
[ "$("$prefix/bin/zelmctl" --version)" = "zelmctl $version" ] || fail "zelmctl --version"

# The systemd user units start the installed daemon with the installed
# servers on its path; systemd-analyze accepts every line of them for a
# user's service manager (it warns, without failing, on a key it does not
# know: any output is a failure), the man page they name included.
units=$(dirname "$(find "$root" -name vldaemon.service)")
[ -f "$units/vldaemon.socket" ] || fail "no vldaemon.socket beside vldaemon.service"
installed_prefix=$prefix
[ "$mode" = deb ] && installed_prefix=/usr
service=$(cat "$units/vldaemon.service")
has "$service" "ExecStart=$installed_prefix/bin/vldaemon " vldaemon.service
has "$service" "Environment=VLDAEMON_PATH=$installed_prefix/libexec/zelm" vldaemon.service
has "$(cat "$units/vldaemon.socket")" "ListenStream=127.0.0.1:1537" vldaemon.socket
if [ "$mode" = install ] && command -v systemd-analyze >/dev/null; then
  mkdir -m 700 "$work/runtime"
  verify=$(XDG_RUNTIME_DIR=$work/runtime MANPATH=$prefix/share/man \
    systemd-analyze verify --user "$units/vldaemon.socket" "$units/vldaemon.service" 2>&1) ||
    fail "systemd-analyze verify: $verify"
  [ -z "$verify" ] || fail "systemd-analyze verify: $verify"
fi

# Built through pkg-config: the flags point into the installed tree only.
flags=$(pkg-config --cflags --libs zelm)
has "$flags" "-I$prefix/include" pkg-config
has "$flags" "-lzelm_zed31" pkg-config
lacks "$flags" "$source" pkg-config
[ "$(pkg-config --modversion zelm)" = "$version" ] || fail "pkg-config --modversion"
mkdir "$work/pc"
for program in hello_zelm demo_client demo_server; do
  # shellcheck disable=SC2086 # the flags are words
  cc -std=c99 -Wall -Werror -o "$work/pc/$program" "$source/examples/$program.c" $flags
  readelf -d "$work/pc/$program" | grep -q 'NEEDED.*\[libzelm_zed31\.so\.1\]' || fail "$program NEEDED"
done

# The README's own client and server, as a reader copies them.
for program in greet_server greet; do
  awk -v start="<!-- $program.c -->" '$0 == start { on = 1; next } on && /^```c/ { next }
    on && /^```/ { exit } on' "$source/README.md" >"$work/pc/$program.c"
  [ -s "$work/pc/$program.c" ] || fail "README has no $program.c"
  # shellcheck disable=SC2086
  cc -std=c99 -Wall -Wextra -Werror -o "$work/pc/$program" "$work/pc/$program.c" $flags
done

# Built through find_package(zelm): zelm::zelm from the installed tree.
cmake -S "$source/tests/packaging/consumer" -B "$work/cm" -DEXAMPLES_DIR="$source/examples" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$work/cm.log" 2>&1 ||
  { cat "$work/cm.log"; fail "configure the consumer"; }
grep -q "zelm_DIR=$root/" "$work/cm.log" || fail "find_package found $(grep zelm_DIR= "$work/cm.log")"
cmake --build "$work/cm" >"$work/cm-build.log" 2>&1 || { cat "$work/cm-build.log"; fail "build the consumer"; }
lacks "$(cat "$work/cm-build.log")" "$source/include" "consumer build"

# Run under the installed daemon: a client that starts its server and
# exchanges commands and streams, from each build.
for dir in pc cm; do
  out=$(cd "$work" && "$prefix/bin/vldaemon" --no-port --path "$work/$dir" -- demo_client 2>&1) ||
    fail "demo_client ($dir) under vldaemon: $out"
  has "$out" "client: killed the server; its entry is free again" "demo_client ($dir)"
  has "$out" "client: the summary matches what was sent" "demo_client ($dir)"
  out=$(cd "$work" && "$prefix/bin/vldaemon" --no-port --path "$work/$dir" -- hello_zelm 2>&1) ||
    fail "hello_zelm ($dir) under vldaemon: $out"
  has "$out" "started on the pipe channel" "hello_zelm ($dir)"
done
out=$(cd "$work" && "$prefix/bin/vldaemon" --no-port --path "$work/pc" -- greet 2>&1) ||
  fail "README's greet under vldaemon: $out"
has "$out" "greet: DONE hello, world!" "README's greet"
echo "ok: $mode"
