// The MQTT 5.0 session over TLS, driven from the uloop event loop.
#pragma once

#include <stdint.h>

struct mosquitto;

// TLS files named to the library at set-up.
#define VELAD_TLS_DIR "/tmp/etc/velad"
#define VELAD_CA_FILE VELAD_TLS_DIR "/ca.pem"
#define VELAD_CERT_FILE VELAD_TLS_DIR "/client.pem"
#define VELAD_KEY_FILE VELAD_TLS_DIR "/private.pem"

// Null while no session exists.
extern struct mosquitto *mqtt_client;
// Owned copy of the session's client id, or null.
extern char *mqtt_client_id;

// Creates, configures and starts the session; 0 on success, -1 on failure
// (the client may then exist; the caller runs mqtt_teardown).
int mqtt_setup(const char *addr, int port, const char *cid, const char *topics, const char *user,
	       const char *pwd);

// Ends the session if any and frees its memory; safe without a session.
void mqtt_teardown(void);

// 1 between an accepted connection and the next refusal/disconnection/teardown.
int mqtt_is_connected(void);

// Reconnect delay after the n-th disconnection (n counted from 1).
int mqtt_backoff_ms(int disconnects);
