#!/bin/sh
# Makes the certificates of the TLS test set-ups in folder $1, fresh each
# run, with the openssl command:
#   ca.pem, other-ca.pem    two CAs; the client trusts ca.pem
#   server.pem              by ca.pem, subjectAltName DNS:pbx.test
#   ip.pem                  by ca.pem, subjectAltName IP:127.0.0.1
#   cn-only.pem             by ca.pem, CN=pbx.test and no subjectAltName,
#                           as the PBX's own certificate script makes them
#   expired.pem             by ca.pem, DNS:pbx.test, valid only in 2020
#   client.pem              by ca.pem, for the relay that asks for one
#   cn-only.pin, other.pin  base64 SHA-256 of the SubjectPublicKeyInfo
# Each NAME.pem has its key in NAME.key.
set -eu
cd "$1"

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null; }
ca() { key "$1"; openssl req -x509 -new -key "$1.key" -subj "/CN=$2" -days 2 -out "$1.pem"; }
csr() { key "$1"; openssl req -new -key "$1.key" -subj "/CN=$2" -out "$1.csr"; }
# signed NAME CN [extension line]
serial=100
signed() {
  serial=$((serial + 1))
  csr "$1" "$2"
  if [ $# -ge 3 ]; then
    printf '%s\n' "$3" > "$1.ext"
    openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -set_serial "$serial" -days 2 \
      -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  else
    openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -set_serial "$serial" -days 365 \
      -out "$1.pem" 2>/dev/null
  fi
}
pin() {
  openssl x509 -in "$1.pem" -pubkey -noout | openssl pkey -pubin -outform der |
    openssl dgst -sha256 -binary | openssl base64 -A > "$2"
}

ca ca Test-CA
ca other-ca Other-CA
signed server pbx.test "subjectAltName=DNS:pbx.test"
signed ip 127.0.0.1 "subjectAltName=IP:127.0.0.1"
signed cn-only pbx.test
signed client gateway "extendedKeyUsage=clientAuth"

# Dates in the past need the ca command and its small database.
csr expired pbx.test
: > index.txt
printf '1000\n' > serial
cat > ca.cnf <<'CNF'
[ca]
default_ca = test
[test]
database = index.txt
serial = serial
new_certs_dir = .
default_md = sha256
policy = any
copy_extensions = none
x509_extensions = ext
[any]
commonName = supplied
[ext]
subjectAltName = DNS:pbx.test
CNF
openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in expired.csr -out expired.pem \
  -startdate 20200101000000Z -enddate 20200201000000Z -notext 2>/dev/null

pin cn-only cn-only.pin
pin server other.pin
