#!/bin/bash
# Test certificates for a local TLS MQTT broker with client certificates.
#   . scripts/lib/certs.sh; gen_certs DIR
# writes into DIR: ca.pem ca.key server.pem server.key client.pem private.pem
# (the server certificate is valid for localhost and 127.0.0.1).

gen_certs() {
	local dir=$1
	mkdir -p "$dir"
	(
		set -e
		cd "$dir"
		openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-ca \
			-keyout ca.key -out ca.pem >/dev/null 2>&1
		openssl req -newkey rsa:2048 -nodes -subj /CN=localhost \
			-keyout server.key -out server.csr >/dev/null 2>&1
		printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >server.ext
		openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
			-days 2 -extfile server.ext -out server.pem >/dev/null 2>&1
		openssl req -newkey rsa:2048 -nodes -subj /CN=velad-client \
			-keyout private.pem -out client.csr >/dev/null 2>&1
		openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
			-days 2 -out client.pem >/dev/null 2>&1
		rm -f server.csr client.csr server.ext ca.srl
		chmod 600 ca.key server.key private.pem
	)
}
