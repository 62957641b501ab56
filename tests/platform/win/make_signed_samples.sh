#!/usr/bin/env bash
# make_signed_samples.sh SAMPLE.exe OUT: the Authenticode cases of the Windows signature test,
# made with openssl and osslsigncode from the unsigned program SAMPLE.exe:
#
#   publisher.pem       the trusted publisher, a self-signed CA (RSA 2048)
#   signed.exe          signed by the publisher (SHA-256)
#   issued.exe          signed by a certificate the publisher issued
#   foreign.exe         signed by a stranger whose self-signed certificate has the
#                       publisher's name
#   tampered.exe        signed.exe with one byte of its code changed
#   sha1.exe            signed by the publisher with SHA-1
#   unsigned.exe        SAMPLE.exe as it is
#   not_a_program.exe   a text file
# and signers the publisher issued that may not sign clients:
#   tls.exe             a TLS server certificate (keyEncipherment, serverAuth)
#   noeku.exe           a certificate without extended key usage
#   rsa1024.exe         a code-signing certificate with an RSA 1024 key
#   sha1cert.exe        a code-signing certificate that the publisher signed with SHA-1
# and a publisher whose extended key usage is serverAuth alone, signing itself:
#   serverpub.pem, serverpub.exe
set -euo pipefail
sample=$1 out=$2
mkdir -p "$out"
cd "$out"

key() { openssl genrsa -out "$1" "${2:-2048}" 2>/dev/null; }
ca() { # ca KEY CERT NAME
    openssl req -new -x509 -key "$1" -out "$2" -days 3650 -subj "/CN=$3" \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,digitalSignature \
        2>/dev/null
}
sign() { # sign CERTS KEY HASH IN OUT
    rm -f "$5"
    osslsigncode sign -certs "$1" -key "$2" -h "$3" -in "$4" -out "$5" >/dev/null
}

key publisher.key
ca publisher.key publisher.pem "VELQA test publisher"
key stranger.key
ca stranger.key stranger.pem "VELQA test publisher"
key leaf.key
openssl req -new -key leaf.key -out leaf.csr -subj "/CN=VELQA test build" 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' \
    >leaf.ext
openssl x509 -req -in leaf.csr -CA publisher.pem -CAkey publisher.key -CAcreateserial \
    -days 3650 -extfile leaf.ext -out leaf.pem 2>/dev/null
cat leaf.pem publisher.pem >leaf-chain.pem

issue() { # issue NAME EXTENSIONS [KEYBITS [DIGEST]]: NAME.pem and NAME.key from the publisher
    key "$1.key" "${3:-2048}"
    openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=VELQA test $1" 2>/dev/null
    printf "$2" >"$1.ext"
    openssl x509 -req -in "$1.csr" -CA publisher.pem -CAkey publisher.key -CAcreateserial \
        -days 3650 -"${4:-sha256}" -extfile "$1.ext" -out "$1.pem" 2>/dev/null
    cat "$1.pem" publisher.pem >"$1-chain.pem"
}
issue tls 'basicConstraints=CA:FALSE\nkeyUsage=critical,keyEncipherment\nextendedKeyUsage=serverAuth\n'
issue noeku 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n'
issue rsa1024 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' 1024
issue sha1cert 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' 2048 sha1
key serverpub.key
openssl req -new -x509 -key serverpub.key -out serverpub.pem -days 3650 -subj "/CN=VELQA server" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,digitalSignature \
    -addext extendedKeyUsage=serverAuth 2>/dev/null

cp "$sample" unsigned.exe
sign publisher.pem publisher.key sha256 unsigned.exe signed.exe
sign leaf-chain.pem leaf.key sha256 unsigned.exe issued.exe
sign stranger.pem stranger.key sha256 unsigned.exe foreign.exe
sign publisher.pem publisher.key sha1 unsigned.exe sha1.exe
for signer in tls noeku rsa1024 sha1cert; do
    sign "$signer-chain.pem" "$signer.key" sha256 unsigned.exe "$signer.exe"
done
sign serverpub.pem serverpub.key sha256 unsigned.exe serverpub.exe
# One byte in the middle of the code section (well inside the signed bytes) changes.
cp signed.exe tampered.exe
at=$(($(stat -c %s unsigned.exe) / 2))
byte=$(od -An -tu1 -j "$at" -N1 tampered.exe | tr -d ' ')
printf "$(printf '\\%03o' $(((byte + 1) % 256)))" |
    dd of=tampered.exe bs=1 seek="$at" conv=notrunc status=none
echo "this is not a program" >not_a_program.exe
rm -f ./*.key ./*.csr ./*.ext ./*.srl
