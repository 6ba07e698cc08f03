#!/usr/bin/env bash
# scripts/fetch-quickjs against stand-ins for apt-get and apt-cache that serve small packages made
# here, so which version it picks, what it checks and what it replaces are tested without a network.
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0 passes=0

# The stand-ins: FAKE_SERVED lists what the suites serve, FAKE_POOL holds the packages, FAKE_OFFLINE
# makes every call fail as it would without a network.
mkdir -p "$work/bin" "$work/pool"
cat > "$work/bin/apt-get" <<'EOF'
#!/usr/bin/env bash
[[ -z ${FAKE_OFFLINE:-} ]] || { echo "apt-get: no network" >&2; exit 100; }
for a in "$@"; do
  case $a in
    update) exit 0 ;;
    qjs-src=*)
      v=${a#qjs-src=}
      [[ " $FAKE_SERVED " == *" $v "* ]] || { echo "E: Version '$v' for 'qjs-src' was not found" >&2; exit 100; }
      cp "$FAKE_POOL/qjs-src_${v}_all.deb" . ; exit 0 ;;
  esac
done
exit 100
EOF
cat > "$work/bin/apt-cache" <<'EOF'
#!/usr/bin/env bash
[[ -z ${FAKE_OFFLINE:-} ]] || exit 100
for v in $FAKE_SERVED; do echo "   qjs-src | $v | fake/main amd64 Packages"; done
EOF
chmod +x "$work/bin/apt-get" "$work/bin/apt-cache"
export PATH=$work/bin:$PATH FAKE_POOL=$work/pool FAKE_SERVED="" FAKE_OFFLINE=""

# package VERSION [EXTRA_FILE]: a qjs-src whose quickjs.c names its version.
package() {
  local root=$work/pkg
  rm -rf "$root"
  mkdir -p "$root/DEBIAN" "$root/usr/src/quickjs-ng"
  printf 'Package: qjs-src\nVersion: %s\nArchitecture: all\nMaintainer: test <test@localhost>\nDescription: test\n' "$1" > "$root/DEBIAN/control"
  echo "/* $1 */" > "$root/usr/src/quickjs-ng/quickjs.c"
  [[ -z ${2:-} ]] || touch "$root/usr/src/quickjs-ng/$2"
  dpkg-deb -b -Zgzip "$root" "$work/pool/qjs-src_$1_all.deb" > /dev/null
}
record() {  # record UPSTREAM VERSION...: the series folder lists these packages with their sums
  mkdir -p "$work/patches/$1"
  local upstream=$1; shift
  for v in "$@"; do (cd "$work/pool" && sha256sum "qjs-src_${v}_all.deb"); done > "$work/patches/$upstream/qjs-src.sha256"
}
package 0.17.0-1
package 0.18.0-3~bpo13+1 only-in-0.18.h
package 0.18.0-3 only-in-0.18.h
package 0.16.0-1
record 0.17.0 0.17.0-1
record 0.18.0 0.18.0-3~bpo13+1 0.18.0-3

# check NAME WANT_RC WANT_OUTPUT DEPS [VERSION]: runs the fetch, compares exit status and output.
check() {
  local name=$1 want_rc=$2 want_out=$3; shift 3
  local out rc=0
  out=$(BW_QJS_PATCH_ROOT=${ROOT:-$work/patches} "$repo/scripts/fetch-quickjs" "$@" 2>&1) || rc=$?
  if [[ $rc -eq $want_rc && $out == *"$want_out"* ]]; then
    passes=$((passes + 1))
  else
    failures=$((failures + 1))
    printf 'FAIL %s: exit %s (want %s), output:\n%s\n(wanted to contain: %s)\n' "$name" "$rc" "$want_rc" "$out" "$want_out"
  fi
}
expect() {  # expect NAME CONDITION...
  local name=$1; shift
  if "$@"; then passes=$((passes + 1)); else failures=$((failures + 1)); echo "FAIL $name: $*"; fi
}
stamp() { cat "$1/quickjs-ng/VERSION"; }

d=$work/deps
FAKE_SERVED="0.16.0-1 0.17.0-1 0.18.0-3~bpo13+1"
check "newest served supported version" 0 "QuickJS-ng 0.18.0-3~bpo13+1 (fetched)" "$d"
expect "stamp names the revision" [ "$(stamp "$d")" = "0.18.0-3~bpo13+1" ]
expect "sources from the package" grep -qF "0.18.0-3~bpo13+1" "$d/quickjs-ng/quickjs.c"
expect "every suite asked" [ "$(awk '{ print $NF == "main" ? $(NF - 1) : "?" }' "$d/apt/sources.list" | tr '\n' ' ')" = "sid testing forky trixie-backports " ]

FAKE_OFFLINE=1
check "a recorded fetch is kept without a network" 0 "QuickJS-ng 0.18.0-3~bpo13+1 (already fetched)" "$d"
FAKE_OFFLINE=""

check "an older series on request replaces the fetch" 0 "QuickJS-ng 0.17.0-1 (fetched)" "$d" 0.17.0
expect "stamp replaced" [ "$(stamp "$d")" = "0.17.0-1" ]
expect "nothing of the other version left" [ ! -e "$d/quickjs-ng/only-in-0.18.h" ]

echo 0.17.0 > "$d/quickjs-ng/VERSION"
FAKE_OFFLINE=1
check "an upstream-only stamp stands on its kept package" 0 "QuickJS-ng 0.17.0-1 (already fetched)" "$d"
echo tampered >> "$d/apt/download/qjs-src_0.17.0-1_all.deb"
check "but not on a package that differs from the record" 1 "apt-get update reported errors" "$d"
FAKE_OFFLINE=""

FAKE_SERVED="0.18.0-3~bpo13+1 0.18.0-3"
check "of two revisions the newer is taken" 0 "QuickJS-ng 0.18.0-3 (fetched)" "$d"

FAKE_SERVED="0.16.0-1 0.19.0-1"
check "no supported version served names what was looked for" 1 \
  "none of the suites sid testing forky trixie-backports serves a qjs-src" "$work/fresh"
check "... and the versions" 1 "looked for: 0.18.0-3 0.18.0-3~bpo13+1 0.17.0-1" "$work/fresh"
expect "... and leaves no sources" [ ! -e "$work/fresh/quickjs-ng" ]

check "an unsupported version is refused before any download" 1 \
  "no recorded qjs-src package for 0.16.0 in $work/patches (series: 0.17.0 0.18.0)" "$work/fresh" 0.16.0

# --for-tree: another checkout's series decides. A tree from before the records lists its versions in
# VERSIONS beside its patches and reads an upstream-only stamp; a tree with records is fetched by them.
tree() {  # tree NAME: a checkout's cmake/quickjs-patches, made empty
  rm -rf "$work/$1"
  mkdir -p "$work/$1/cmake/quickjs-patches"
  echo "$work/$1"
}
old=$(tree old)
touch "$old/cmake/quickjs-patches/0001-copy-sub-array-polls-interrupts.patch"
printf '# supported\n0.17.0\n' > "$old/cmake/quickjs-patches/VERSIONS"
FAKE_SERVED="0.17.0-1 0.18.0-3"
check "for a tree without records: the version it takes, by our records" 0 "QuickJS-ng 0.17.0-1 (fetched)" \
  "$work/old-deps" --for-tree "$old"
expect "... stamped as that tree reads stamps" [ "$(stamp "$work/old-deps")" = "0.17.0" ]
FAKE_OFFLINE=1
check "... and kept without a network" 0 "QuickJS-ng 0.17.0-1 (already fetched)" "$work/old-deps" --for-tree "$old"
expect "... still stamped for it" [ "$(stamp "$work/old-deps")" = "0.17.0" ]
FAKE_OFFLINE=""

folders=$(tree folders)
mkdir -p "$folders/cmake/quickjs-patches/0.17.0" "$folders/cmake/quickjs-patches/0.16.0"
check "for a tree of folders without records: the newest it takes that we record" 0 \
  "QuickJS-ng 0.17.0-1 (fetched)" "$work/folder-deps" --for-tree "$folders"

recorded=$(tree recorded)
cp -r "$work/patches/0.17.0" "$recorded/cmake/quickjs-patches/"
check "for a tree with records: by its records, though ours take a newer one" 0 "QuickJS-ng 0.17.0-1 (fetched)" \
  "$work/recorded-deps" --for-tree "$recorded"
expect "... stamped with the revision" [ "$(stamp "$work/recorded-deps")" = "0.17.0-1" ]

unknown=$(tree unknown)
echo 0.16.0 > "$unknown/cmake/quickjs-patches/VERSIONS"
check "a tree taking only versions we do not record" 1 "takes QuickJS-ng 0.16.0, none of them recorded" \
  "$work/unknown-deps" --for-tree "$unknown"
expect "... fetches nothing" [ ! -e "$work/unknown-deps/quickjs-ng" ]

# A package that differs from the record: same name and version, other contents.
cp "$work/pool/qjs-src_0.17.0-1_all.deb" "$work/genuine.deb"
package 0.17.0-1 extra.h
FAKE_SERVED="0.17.0-1"
check "a package whose SHA-256 differs is refused" 1 "qjs-src 0.17.0-1 has SHA-256" "$work/fresh"
expect "... and not kept" [ ! -e "$work/fresh/apt/download/qjs-src_0.17.0-1_all.deb" ]
expect "... nor unpacked" [ ! -e "$work/fresh/quickjs-ng" ]

# The repository's own records parse.
FAKE_SERVED=""
ROOT=$repo/cmake/quickjs-patches check "the repository's records" 1 "looked for: " "$work/fresh"

echo "fetch-quickjs: $passes passed, $failures failed"
((failures == 0))
