#!/usr/bin/env bash
# The signature check of "Making a release" (scripts/authenticode --check) on a small Windows
# program signed here: by a certificate made for the run, time-stamped by osslsigncode's own
# stand-in time-stamp authority (-TSA-certs/-TSA-key, with a root of its own), or not at all.
# What matters is what osslsigncode's own verdict misses: a time stamp that does not hold against
# the root it is checked with still ends "Succeeded"; the check refuses it.
#
#   tests/authenticode_check.sh REPO
#
# Ends with 77 (a skip) when this machine has no osslsigncode, openssl or mingw-w64 compiler.
set -euo pipefail
repo="$(cd "$1" && pwd)"
for tool in osslsigncode openssl x86_64-w64-mingw32-gcc; do
  if ! command -v "$tool" > /dev/null; then
    echo "skipped: no $tool (scripts/install installs it)"
    exit 77
  fi
done
tmp="$(mktemp -d)"
trap 'rm -rf -- "$tmp"' EXIT
cd "$tmp"
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

printf 'int main(void) { return 0; }\n' > program.c
x86_64-w64-mingw32-gcc -o program.exe program.c
quiet() { "$@" > /dev/null 2>&1; }
# The signer's certificate, made as the test command makes its own, and a wrong one.
quiet openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=Orteg check signing" \
  -keyout signer.key -out signer.pem
quiet openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=Someone else" \
  -keyout other.key -out other.pem
echo password > password
openssl pkcs12 -export -inkey signer.key -in signer.pem -passout file:password -out signer.p12
# The time-stamp authority: a root, and the stamping certificate it issued.
quiet openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=Orteg check TSA root" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout tsa-root.key -out tsa-root.pem
quiet openssl req -newkey rsa:2048 -nodes -subj "/CN=Orteg check TSA" -keyout tsa.key -out tsa.csr
printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature" \
  "extendedKeyUsage=critical,timeStamping" > tsa.ext
quiet openssl x509 -req -in tsa.csr -CA tsa-root.pem -CAkey tsa-root.key -CAcreateserial \
  -days 30 -extfile tsa.ext -out tsa.pem
cat tsa.pem tsa-root.pem > tsa-chain.pem

sign() {
  osslsigncode sign -pkcs12 signer.p12 -readpass password -h sha256 -n Check "${@:2}" \
    -in program.exe -out "$1" > /dev/null
}
sign stamped.exe -TSA-certs tsa-chain.pem -TSA-key tsa.key
sign plain.exe
cp stamped.exe changed.exe
# One byte of the program's code changed after it was signed.
printf 'X' | dd of=changed.exe bs=1 seek=1100 conv=notrunc 2> /dev/null

# What the README's earlier check took for a good signature: osslsigncode's own verdict.
if osslsigncode verify -CAfile signer.pem -in stamped.exe > verdict.txt 2>&1 &&
  [ "$(tail -n 1 verdict.txt)" = Succeeded ] &&
  grep -qx 'Timestamp Server Signature verification: failed' verdict.txt; then
  echo "osslsigncode alone: a time stamp that does not hold, and still \"Succeeded\""
else
  echo "note: osslsigncode's own verdict now refuses a time stamp that does not hold"
fi

# file | roots | exit code | what the check prints (its last line)
cases=(
  "stamped.exe|signer.pem tsa-root.pem|0|signed by /CN=Orteg check signing and time-stamped "
  "stamped.exe|signer.pem|1|stamped.exe: its time stamp does not hold against the system roots"
  "stamped.exe|signer.pem other.pem|1|stamped.exe: its time stamp does not hold against other.pem"
  "stamped.exe|other.pem tsa-root.pem|1|stamped.exe: its signature does not hold against other.pem"
  "plain.exe|signer.pem|0|plain.exe: signed by /CN=Orteg check signing, without a time stamp"
  "plain.exe|signer.pem tsa-root.pem|1|plain.exe: its signature carries no time stamp"
  "changed.exe|signer.pem tsa-root.pem|1|changed.exe: its signature does not hold"
  "program.exe|signer.pem|1|program.exe: its signature does not hold"
  "missing.exe|signer.pem|1|no file \"missing.exe\" to check"
  "stamped.exe|signer.pem missing.pem|1|no time-stamp root certificate \"missing.pem\""
  "stamped.exe||2|--check takes FILE ROOT [TSA-ROOT]"
)
for case in "${cases[@]}"; do
  IFS='|' read -r file roots code said <<< "$case"
  read -ra roots <<< "$roots"
  status=0
  bash "$repo/scripts/authenticode" --check "$file" "${roots[@]+"${roots[@]}"}" > said.txt 2>&1 ||
    status=$?
  last="$(tail -n 1 said.txt)"
  if [ "$status" -ne "$code" ]; then
    fail "--check $file ${roots[*]:-} ended with $status, not $code: $last"
  elif [[ "$last" != *"$said"* ]]; then
    fail "--check $file ${roots[*]:-} said \"$last\", not \"$said\""
  fi
done
echo "${#cases[@]} cases of the check, $failures failed"
[ "$failures" -eq 0 ]
