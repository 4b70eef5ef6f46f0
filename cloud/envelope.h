// Message envelope: inbound dispatch of commands and outbound publish.
#pragma once

#include <stdint.h>

struct mosquitto;
struct mosquitto_message;

#define MSGTYPE_REPLY 10001
#define MSGTYPE_APPRPC 20001

// Message callback of the MQTT client (registered by mqtt_setup).
void on_mqtt_message(struct mosquitto *client, void *obj, const struct mosquitto_message *msg);

// Wraps the JSON text `payload` in a new envelope and publishes it on
// "chat/<client id>/<dest>" at QoS 1. `requestid` is written only for
// MSGTYPE_REPLY. Returns 0 when the client accepted it, -1 otherwise.
int mqtt_send(const char *dest, int32_t msgtype, int64_t requestid, const char *payload);

// Wall-clock time in milliseconds since the epoch.
int64_t now_ms(void);
