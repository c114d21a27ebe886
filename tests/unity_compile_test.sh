#!/usr/bin/env bash
# cmake/unity-compile, the compiler launcher of the batches, with each compiler the build uses
# (the build machine's, and mingw-w64's when it is installed): a batch whose files clash is
# compiled in parts joined into the batch's object, in the compiler's own object format, with one
# dependency rule naming every file; a real error fails with that file's own message.
#
#   tests/unity_compile_test.sh SOURCE_DIR
set -euo pipefail
launcher="$1/cmake/unity-compile"
tmp="$(mktemp -d)"
trap 'rm -rf -- "$tmp"' EXIT
failed=0
fail() { echo "unity_compile: FAILED: $*" >&2; failed=1; }

# Two files that each keep a helper of the same name, and a third with a real error.
mkdir "$tmp/src" "$tmp/Unity"
for name in first second; do
  printf 'namespace {\nint helper() { return 1; }\n}  // namespace\nint %s() { return helper(); }\n' \
    "$name" > "$tmp/src/$name.cpp"
done
printf 'int broken() { return undeclared_name; }\n' > "$tmp/src/broken.cpp"

# compiler FORMAT: the object `file` must name
compilers=("c++|ELF")
if command -v x86_64-w64-mingw32-g++-posix > /dev/null; then
  compilers+=("x86_64-w64-mingw32-g++-posix|COFF")
fi
for entry in "${compilers[@]}"; do
  compiler="${entry%|*}" format="${entry#*|}"
  batch="$tmp/Unity/unity_batch0_cxx.cxx"
  printf '#include "%s"\n' "$tmp/src/first.cpp" "$tmp/src/second.cpp" > "$batch"
  object="$tmp/$format.o"
  if ! bash "$launcher" "$compiler" -MD -MF "$object.d" -o "$object" -c "$batch" \
    2> "$tmp/err"; then
    fail "$compiler: the clashing batch failed: $(cat "$tmp/err")"
    continue
  fi
  grep -q "compiled in 2 parts" "$tmp/err" || fail "$compiler: no word of the parts: $(cat "$tmp/err")"
  file "$object" | grep -q "$format" || fail "$compiler: the object is not $format: $(file "$object")"
  symbols="$(nm "$object")"
  for name in first second; do
    grep -q "T _\?_Z[0-9]*${name}v$" <<< "$symbols" || fail "$compiler: no $name() in the object"
  done
  for name in first second; do
    grep -q "src/$name.cpp" "$object.d" || fail "$compiler: the dependency rule misses $name.cpp"
  done

  printf '#include "%s"\n' "$tmp/src/first.cpp" "$tmp/src/second.cpp" "$tmp/src/broken.cpp" \
    > "$batch"
  if bash "$launcher" "$compiler" -o "$object" -c "$batch" 2> "$tmp/err"; then
    fail "$compiler: a batch with a real error compiled"
  fi
  grep -q "broken.cpp.*undeclared_name" "$tmp/err" ||
    fail "$compiler: the error does not name its file: $(cat "$tmp/err")"
  echo "unity_compile: $compiler: passed"
done
exit "$failed"
