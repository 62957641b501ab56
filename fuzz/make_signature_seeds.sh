#!/usr/bin/env bash
# make_signature_seeds.sh: makes a new fuzz publisher and the named seeds of code_signature_fuzz
# in fuzz/corpus/code_signature_fuzz/, each a detached CMS over the target's fixed content,
# signed by a certificate the publisher issued (or by the publisher itself):
#
#   cms_publisher.der            the publisher itself (trusted)
#   cms_code_signing_leaf.der    a code-signing certificate (trusted)
#   cms_tls_server_leaf.der      a TLS server certificate (keyEncipherment, serverAuth)
#   cms_no_eku_leaf.der          a certificate without extended key usage
#   cms_rsa1024_leaf.der         a code-signing certificate with an RSA 1024 key
#   cms_sha1_certified_leaf.der  a code-signing certificate the publisher signed with SHA-1
#   file_code_signing_leaf.bin   a whole signed file: content, CMS, trailer
#
# It prints the publisher's certificate for kPublisherPem in code_signature_fuzz.cpp; the keys
# are not kept. Run it from the repository after changing the content or the rules.
set -euo pipefail
cd "$(dirname "$0")"
out=$PWD/corpus/code_signature_fuzz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

printf 'velqa fuzz content velqa-client-version:311\n' >content
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 36500 \
    -subj "/CN=VELQA Fuzz Publisher" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,digitalSignature \
    -keyout publisher.key -out publisher.pem 2>/dev/null

issue() { # issue NAME EXTENSIONS KEYSPEC DIGEST
    openssl req -new -newkey "$3" -nodes -subj "/CN=$1" -keyout "$1.key" -out "$1.csr" 2>/dev/null
    printf "$2" >"$1.ext"
    openssl x509 -req -in "$1.csr" -CA publisher.pem -CAkey publisher.key -CAcreateserial \
        -days 36500 -"$4" -extfile "$1.ext" -out "$1.pem" 2>/dev/null
}
sign() { # sign NAME OUT
    openssl cms -sign -binary -nosmimecap -md sha256 -in content -signer "$1.pem" \
        -inkey "$1.key" -outform DER -out "$2"
}
code='basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n'
issue code_signing_leaf "$code" ec:<(openssl ecparam -name prime256v1) sha256
issue tls_server_leaf 'basicConstraints=CA:FALSE\nkeyUsage=critical,keyEncipherment\nextendedKeyUsage=serverAuth\n' \
    ec:<(openssl ecparam -name prime256v1) sha256
issue no_eku_leaf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n' \
    ec:<(openssl ecparam -name prime256v1) sha256
issue rsa1024_leaf "$code" rsa:1024 sha256
issue sha1_certified_leaf "$code" ec:<(openssl ecparam -name prime256v1) sha1

sign publisher "$out/cms_publisher.der"
for leaf in code_signing_leaf tls_server_leaf no_eku_leaf rsa1024_leaf sha1_certified_leaf; do
    sign "$leaf" "$out/cms_$leaf.der"
done
# The whole-file form: the content, its CMS and the 12-byte structure with the marker.
cms=$out/cms_code_signing_leaf.der
length=$(stat -c %s "$cms")
{
    cat content "$cms"
    printf '\0\0\2\0\0\0\0\0'
    printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $((length >> 24 & 255)) $((length >> 16 & 255)) \
        $((length >> 8 & 255)) $((length & 255)))"
    printf '~Module signature appended~\n'
} >"$out/file_code_signing_leaf.bin"
rm -f "$out/cms_over_fuzz_content.der"
cat publisher.pem
