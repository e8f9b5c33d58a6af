#!/usr/bin/env bash
# Regenerates the test PKI of the TLS suite. Run once; the files are kept as
# test data so every run sees the same certificates. All keys are RSA 2048
# (the suites offered are ECDHE-RSA).
#
#   ca.pem            trusted test root
#   server.pem        "localhost", valid for decades, signed by ca
#   expired.pem       "localhost", valid 2000-2001 only, signed by ca
#   future.pem        "localhost", valid from 2090 on, signed by ca
#   wrongname.pem     "wrong.example", signed by ca
#   untrusted.pem     "localhost", signed by other_ca (which no test trusts)
#   client_ca.pem     root that the server asks client certificates from
#   client.pem        a client certificate signed by client_ca
#   ed25519_ca.pem    a root whose signature algorithm is not supported
# Every server certificate uses server.key. Roots are made with "openssl ca"
# too, so their validity can start in the past: a machine whose clock lags
# the day this ran must still accept them.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

key() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1" 2>/dev/null; }

# sign out issuer key subject san eku start end
# An empty san makes a self-signed root (issuer = out).
sign() {
    local out=$1 issuer=$2 certkey=$3 subj=$4 san=$5 eku=$6 start=$7 end=$8
    local dir=$work/$out ext issuer_cert=(-cert "$issuer.pem")
    mkdir -p "$dir"
    : > "$dir/index.txt"
    echo 1000 > "$dir/serial"
    if [ -z "$san" ]; then
        ext=$'basicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign'
        issuer_cert=(-selfsign)
    else
        ext=$'basicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature,keyEncipherment'
        ext+=$'\n'"extendedKeyUsage = $eku"$'\n'"subjectAltName = $san"
    fi
    cat > "$dir/ca.cnf" <<CNF
[ ca ]
default_ca = test
[ test ]
dir = $dir
database = $dir/index.txt
serial = $dir/serial
new_certs_dir = $dir
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
[ any ]
commonName = supplied
[ ext ]
$ext
CNF
    openssl req -new -key "$certkey" -subj "$subj" -out "$dir/req.csr"
    openssl ca -batch -config "$dir/ca.cnf" "${issuer_cert[@]}" -keyfile "$issuer.key" \
        -extensions ext -startdate "$start" -enddate "$end" -notext \
        -in "$dir/req.csr" -out "$out.pem" 2>/dev/null
}

root() { key "$1.key"; sign "$1" "$1" "$1.key" "$2" "" "" 20200101000000Z 20800101000000Z; }

root ca "/CN=Vexo Test Root CA"
root other_ca "/CN=Vexo Untrusted Test CA"
root client_ca "/CN=Vexo Test Client CA"
key server.key
key client.key

from=20240101000000Z
to=20740101000000Z
local_names="DNS:localhost,IP:127.0.0.1"
sign server ca server.key "/CN=localhost" "$local_names" serverAuth $from $to
sign expired ca server.key "/CN=localhost" "$local_names" serverAuth 20000101000000Z 20010101000000Z
sign future ca server.key "/CN=localhost" "$local_names" serverAuth 20900101000000Z 21000101000000Z
sign wrongname ca server.key "/CN=wrong.example" "DNS:wrong.example" serverAuth $from $to
sign untrusted other_ca server.key "/CN=localhost" "$local_names" serverAuth $from $to
sign client client_ca client.key "/CN=vexo-test-device" "DNS:vexo-test-device" clientAuth $from $to

# A root signed with Ed25519, a signature algorithm the TLS library does
# not know: parsing it reports -0x262E.
openssl req -x509 -new -newkey ed25519 -nodes -keyout "$work/ed25519.key" \
    -subj "/CN=Vexo Ed25519 Test CA" -days 36500 -out ed25519_ca.pem 2>/dev/null

# No test signs anything: the roots' keys are not kept.
rm -f ca.key other_ca.key client_ca.key
