#!/bin/sh
# make-certs.sh OUTDIR - a throwaway PKI shaped like ICP-Brasil's, for the tests.
#
# Everything is made fresh with openssl on every run (nothing is downloaded). Validity periods are
# relative to the time of the run, except the expired certificate, which ended in 2021.
# Every PKCS#12 file is protected with the password "1234"; the PEM keys are unencrypted (mode 0600).
#
# Files written to OUTDIR (names are fixed; tests rely on them):
#   ca.crt, ca.key                 test root CA "AC KESTA TESTE RAIZ" (signs everything below except wrongca-*)
#   wrong-ca.crt, wrong-ca.key     an unrelated CA "AC OUTRA TESTE"
#   server.crt, server.key         TLS server for 127.0.0.1 / localhost (key unencrypted, for the test server)
#   server-chain.pem               server.crt followed by ca.crt
#   server-expired.crt, .key       TLS server for 127.0.0.1 / localhost, issued by ca, 2020-01-01 .. 2021-01-01
#   server-otherhost.crt, .key     TLS server for outro-host.teste only, issued by ca
#   NAME.crt                       client certificate (PEM)
#   NAME.key                       its private key (PEM, unencrypted - for openssl/curl in tests)
#   NAME.pfx                       PKCS#12, modern (AES-256-CBC, PBKDF2), with key, certificate and ca.crt
#   NAME-legacy.pfx                PKCS#12, legacy (RC2-40 for certificates, 3DES for the key)
#   nokey.pfx                      PKCS#12 holding only ecnpj.crt (no private key)
#   not-pkcs12.pfx                 a text file with a .pfx name
#   serials.txt                    "NAME SERIAL" per client certificate (upper-case hex)
#
# A second chain shaped like a state authoriser's (root not in any system store, intermediate sent by
# the server):
#   sefaz-root.crt, sefaz-root.key       "Autoridade Certificadora Raiz Brasileira v10 TESTE" (self-signed)
#   sefaz-ssl.crt, sefaz-ssl.key         intermediate "AC SERPRO SSLv1 TESTE", issued by sefaz-root
#   sefaz-server.crt, sefaz-server.key   TLS server for 127.0.0.1 / localhost, issued by sefaz-ssl
#   sefaz-server-chain.pem               sefaz-server.crt followed by sefaz-ssl.crt (what the server sends)
#
# Client certificates (NAME: serial, subject most specific first, validity):
#   ecnpj          0A1B2C3D4E5F6071   CN=EMPRESA TESTE LTDA:11222333000181, OU=RFB e-CNPJ A1, ... S=SP, C=BR   now-1d .. now+365d
#   ecnpj-expired  11A0000000000001   same subject as ecnpj                                              2020-01-01 .. 2021-01-01
#   ecnpj-renewed  11A0000000000002   same subject as ecnpj                                              now-1d .. now+730d
#   ecnpj-zeros    3C00000000000003   CN=EMPRESA ANTIGA S A:00012345000165, ... S=RJ                     now-1d .. now+365d
#   ecpf           4D00000000000004   CN=FULANO DE TAL:11144477735, OU=RFB e-CPF A1, ... S=MG            now-1d .. now+365d
#   ecnpj-alfa     7A00000000000012   CN=EMPRESA NOVA LTDA:12ABC34501DE35, OU=RFB e-CNPJ A1, ... S=SP      now-1d .. now+365d
#                                     (an alphanumeric CNPJ, also in the ICP-Brasil name 2.16.76.1.3.3)
#   bank           5E00000000000005   CN=JOAO DA SILVA, OU=Internet Banking, O=Banco Exemplo S.A., E=..., S=PR (no CPF/CNPJ)
#   wrongca        6F00000000000006   CN=EMPRESA TESTE LTDA:11222333000181 issued by wrong-ca            now-1d .. now+365d
set -eu

if [ $# -ne 1 ]; then
    echo "usage: $0 OUTDIR" >&2
    exit 2
fi
OUT=$1
PASS=1234
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT INT TERM

now_minus_1d=$(date -u -d '-1 day' +%Y%m%d%H%M%SZ)
now_plus_365d=$(date -u -d '+365 days' +%Y%m%d%H%M%SZ)
now_plus_730d=$(date -u -d '+730 days' +%Y%m%d%H%M%SZ)
now_plus_3650d=$(date -u -d '+3650 days' +%Y%m%d%H%M%SZ)

cat > "$WORK/ca.cnf" <<'EOF'
[ ca ]
default_ca = testca
[ testca ]
database = $ENV::CADIR/index.txt
serial = $ENV::CADIR/serial
new_certs_dir = $ENV::CADIR
default_md = sha256
policy = anything
preserve = yes
unique_subject = no
email_in_dn = yes
copy_extensions = none
[ anything ]
countryName = optional
stateOrProvinceName = optional
localityName = optional
organizationName = optional
organizationalUnitName = optional
commonName = supplied
emailAddress = optional
[ req ]
distinguished_name = dn
prompt = no
utf8 = yes
string_mask = utf8only
[ dn ]
CN = placeholder
[ v3_ca ]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[ v3_intermediate ]
basicConstraints = critical, CA:true, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ v3_client ]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, nonRepudiation, keyEncipherment
extendedKeyUsage = clientAuth, emailProtection
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ v3_client_alfa ]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, nonRepudiation, keyEncipherment
extendedKeyUsage = clientAuth, emailProtection
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = otherName:2.16.76.1.3.3;PRINTABLESTRING:12ABC34501DE35
[ v3_server ]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ v3_server_otherhost ]
basicConstraints = CA:false
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:outro-host.teste
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EOF

newkey() { # FILE
    openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1" 2>/dev/null
}

# make_ca NAME SUBJECT: self-signed root, its own signing folder under $WORK/NAME
make_ca() {
    mkdir -p "$WORK/$1"
    : > "$WORK/$1/index.txt"
    newkey "$OUT/$1.key"
    openssl req -config "$WORK/ca.cnf" -new -x509 -key "$OUT/$1.key" -subj "$2" -utf8 \
        -days 3650 -set_serial 1 -extensions v3_ca -out "$OUT/$1.crt"
}

# issue CA NAME SERIAL SUBJECT START END EXTENSIONS
issue() {
    newkey "$OUT/$2.key"
    openssl req -config "$WORK/ca.cnf" -new -key "$OUT/$2.key" -subj "$4" -utf8 -out "$WORK/$2.csr"
    echo "$3" > "$WORK/$1/serial"
    CADIR="$WORK/$1" openssl ca -config "$WORK/ca.cnf" -batch -notext -utf8 \
        -cert "$OUT/$1.crt" -keyfile "$OUT/$1.key" -in "$WORK/$2.csr" -out "$OUT/$2.crt" \
        -startdate "$5" -enddate "$6" -extensions "$7" 2>/dev/null
}

# client CA NAME SERIAL SUBJECT START END [EXTENSIONS]: certificate plus both PKCS#12 forms
client() {
    issue "$1" "$2" "$3" "$4" "$5" "$6" "${7:-v3_client}"
    openssl pkcs12 -export -inkey "$OUT/$2.key" -in "$OUT/$2.crt" -certfile "$OUT/$1.crt" \
        -name "$2" -passout "pass:$PASS" -out "$OUT/$2.pfx"
    openssl pkcs12 -export -legacy -inkey "$OUT/$2.key" -in "$OUT/$2.crt" -certfile "$OUT/$1.crt" \
        -name "$2" -passout "pass:$PASS" -out "$OUT/$2-legacy.pfx"
    echo "$2 $3" >> "$OUT/serials.txt"
}

rm -f "$OUT/serials.txt"
export CADIR="$WORK"

make_ca ca "/C=BR/O=ICP-Brasil/OU=Testes KESTA/CN=AC KESTA TESTE RAIZ"
make_ca wrong-ca "/C=BR/O=Outra Autoridade/CN=AC OUTRA TESTE"

ECNPJ="/C=BR/ST=SP/L=SAO PAULO/O=ICP-Brasil/OU=Secretaria da Receita Federal do Brasil - RFB/OU=RFB e-CNPJ A1/CN=EMPRESA TESTE LTDA:11222333000181"
client ca ecnpj 0A1B2C3D4E5F6071 "$ECNPJ" "$now_minus_1d" "$now_plus_365d"
client ca ecnpj-expired 11A0000000000001 "$ECNPJ" 20200101000000Z 20210101000000Z
client ca ecnpj-renewed 11A0000000000002 "$ECNPJ" "$now_minus_1d" "$now_plus_730d"
client ca ecnpj-zeros 3C00000000000003 \
    "/C=BR/ST=RJ/L=RIO DE JANEIRO/O=ICP-Brasil/OU=RFB e-CNPJ A1/CN=EMPRESA ANTIGA S A:00012345000165" \
    "$now_minus_1d" "$now_plus_365d"
client ca ecpf 4D00000000000004 \
    "/C=BR/ST=MG/L=BELO HORIZONTE/O=ICP-Brasil/OU=Secretaria da Receita Federal do Brasil - RFB/OU=RFB e-CPF A1/OU=(EM BRANCO)/CN=FULANO DE TAL:11144477735" \
    "$now_minus_1d" "$now_plus_365d"
client ca ecnpj-alfa 7A00000000000012 \
    "/C=BR/ST=SP/L=SAO PAULO/O=ICP-Brasil/OU=Secretaria da Receita Federal do Brasil - RFB/OU=RFB e-CNPJ A1/CN=EMPRESA NOVA LTDA:12ABC34501DE35" \
    "$now_minus_1d" "$now_plus_365d" v3_client_alfa
client ca bank 5E00000000000005 \
    "/C=BR/ST=PR/L=CURITIBA/O=Banco Exemplo S.A./OU=Internet Banking/CN=JOAO DA SILVA/emailAddress=joao@example.com" \
    "$now_minus_1d" "$now_plus_365d"
client wrong-ca wrongca 6F00000000000006 "$ECNPJ" "$now_minus_1d" "$now_plus_365d"

issue ca server 7000000000000007 "/C=BR/O=Testes KESTA/CN=localhost" "$now_minus_1d" "$now_plus_3650d" v3_server
cat "$OUT/server.crt" "$OUT/ca.crt" > "$OUT/server-chain.pem"
issue ca server-expired 7000000000000008 "/C=BR/O=Testes KESTA/CN=localhost" 20200101000000Z 20210101000000Z v3_server
issue ca server-otherhost 7000000000000009 "/C=BR/O=Testes KESTA/CN=outro-host.teste" "$now_minus_1d" "$now_plus_3650d" \
    v3_server_otherhost

make_ca sefaz-root "/C=BR/O=ICP-Brasil/OU=Instituto Nacional de Tecnologia da Informacao - ITI/CN=Autoridade Certificadora Raiz Brasileira v10 TESTE"
issue sefaz-root sefaz-ssl 0B00000000000010 "/C=BR/O=ICP-Brasil/OU=Autoridade Certificadora Raiz Brasileira v10/CN=AC SERPRO SSLv1 TESTE" \
    "$now_minus_1d" "$now_plus_3650d" v3_intermediate
mkdir -p "$WORK/sefaz-ssl"
: > "$WORK/sefaz-ssl/index.txt"
issue sefaz-ssl sefaz-server 0C00000000000011 "/C=BR/ST=RS/O=Secretaria da Fazenda TESTE/CN=localhost" \
    "$now_minus_1d" "$now_plus_3650d" v3_server
cat "$OUT/sefaz-server.crt" "$OUT/sefaz-ssl.crt" > "$OUT/sefaz-server-chain.pem"

openssl pkcs12 -export -nokeys -in "$OUT/ecnpj.crt" -passout "pass:$PASS" -out "$OUT/nokey.pfx"
echo "this is not a PKCS#12 file" > "$OUT/not-pkcs12.pfx"

chmod 600 "$OUT"/*.key
