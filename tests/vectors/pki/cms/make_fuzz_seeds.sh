#!/usr/bin/env bash
# Seeds of fuzz/fuzz_cms.cpp, made by the openssl command with the fixed identity
# beside this script (fuzz_rsa.key, fuzz_rsa.crt, the one the target embeds): signed
# and enveloped messages in DER, PEM and S/MIME. The first byte of a seed picks the
# target's branch (0: signed data, 1: enveloped data).
#   bash tests/vectors/pki/cms/make_fuzz_seeds.sh   (writes fuzz/seeds/cms/)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out="$here/../../../../fuzz/seeds/cms"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
rm -f "$out"/*
printf 'CMS seed content\n' > "$work/content"
seed() { # name branch file
  { printf "\\x$(printf %02x "$2")"; cat "$3"; } > "$out/$1"
}
n=0
for form in DER PEM SMIME; do
  for opts in "-nodetach -md sha256" "-md sha1" "-nodetach -noattr -md sha256" \
              "-nodetach -md sha256 -keyopt rsa_padding_mode:pss" "-nodetach -keyid"; do
    openssl cms -sign -binary -signer "$here/fuzz_rsa.crt" -inkey "$here/fuzz_rsa.key" $opts \
      -in "$work/content" -outform $form -out "$work/msg"
    n=$((n + 1)); seed "signed_$n" 0 "$work/msg"
  done
  for cipher in -aes128 -aes256 -des3; do
    openssl cms -encrypt -binary $cipher -in "$work/content" -outform $form -out "$work/msg" \
      "$here/fuzz_rsa.crt"
    n=$((n + 1)); seed "enveloped_$n" 1 "$work/msg"
  done
  openssl cms -encrypt -binary -aes128 -pwri_password pw -in "$work/content" -outform $form \
    -out "$work/msg" "$here/fuzz_rsa.crt"
  n=$((n + 1)); seed "enveloped_pwri_$n" 1 "$work/msg"
  openssl cms -encrypt -binary -aes128 -secretkey 000102030405060708090A0B0C0D0E0F -secretkeyid 01 \
    -in "$work/content" -outform $form -out "$work/msg"
  n=$((n + 1)); seed "enveloped_kekri_$n" 1 "$work/msg"
done
