// Message envelope: parse inbound commands, build and publish outbound
// messages.
#include "envelope.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include <json-c/json.h>
#include <mosquitto.h>

#include "mqtt_session.h"
#include "script_runner.h"
#include "velad_log.h"

// Longer topics are cut short by snprintf in mqtt_send.
#define TOPIC_MAX 512

// Eight bits, so the counter wraps from 255 back to 0.
static uint8_t msgid_counter;

int64_t now_ms(void)
{
	struct timeval tv;

	gettimeofday(&tv, NULL);
	// For example, tv_sec 2 and tv_usec 345678 give 2345 ms.
	return (int64_t)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

void on_mqtt_message(struct mosquitto *client, void *obj, const struct mosquitto_message *msg)
{
	struct json_object *root, *val;
	const char *payload, *from, *data;
	int64_t msgid, dtime;
	int32_t msgtype;

	(void)client;
	(void)obj;

	if (!msg->payloadlen || !msg->payload) {
		velad_log(2, "message: %s (null)", msg->topic);
		return;
	}
	payload = (const char *)msg->payload;
	velad_log(4, "message(%d): %s, ... (%d bytes)", msg->mid, msg->topic, msg->payloadlen);

	root = json_tokener_parse(payload);
	if (!root) {
		velad_log(1, "topic: %s,parse payload %s error", msg->topic, payload);
		return;
	}

	// msgid, dtime and msgtype are all required; a message missing any of them is dropped.
	if (!json_object_object_get_ex(root, "msgid", &val))
		goto out;
	msgid = json_object_get_int64(val);

	if (!json_object_object_get_ex(root, "dtime", &val))
		goto out;
	dtime = json_object_get_int64(val);

	if (!json_object_object_get_ex(root, "msgtype", &val))
		goto out;
	msgtype = json_object_get_int(val);

	if (json_object_object_get_ex(root, "expire", &val)) {
		int64_t expire = json_object_get_int(val);
		// Unsigned on purpose: a negative end never expires. Summed as
		// unsigned so that an extreme dtime wraps instead of overflowing.
		uint64_t end = (uint64_t)dtime + (uint64_t)expire;

		// Worked case: dtime 1000 and expire 500 give end 1500, so a message read at now 2000 is
		// dropped.
		if (end < (uint64_t)now_ms()) {
			velad_log(1, "topic: %s, payload %s expire", msg->topic, payload);
			goto out;
		}
	}

	if (!json_object_object_get_ex(root, "from", &val) || !val)
		goto out;
	from = json_object_get_string(val);
	if (!from) // a non-string value that could not be serialised
		goto out;

	velad_log(4, "recv from:%s, msgtype:%d, msgid:%lld, dtime:%lld", from, msgtype,
		  (long long)msgid, (long long)dtime);

	if (!json_object_object_get_ex(root, "data", &val))
		goto out;
	data = json_object_to_json_string(val);
	if (!data) // serialising failed for lack of memory
		goto out;

	// Only app RPC messages are queued. script_run_add copies from and data, which matters because
	// root, which owns them, is released at out.
	if (msgtype == MSGTYPE_APPRPC)
		script_run_add(from, msgid, "apprpc", data);
	else
		velad_log(1, "unknown msgtype, topic: %s, payload %s", msg->topic, payload);

out:
	json_object_put(root);
}

int mqtt_send(const char *dest, int32_t msgtype, int64_t requestid, const char *payload)
{
	struct json_object *data, *env;
	enum json_tokener_error jerr;
	char topic[TOPIC_MAX];
	const char *text;
	int64_t now, msgid;
	int r, c, len, rc;

	// A payload of "null" parses to no object but is valid JSON.
	data = json_tokener_parse_verbose(payload, &jerr);
	if (jerr != json_tokener_success) {
		velad_log(1, "mqtt pub parse payload %s error", payload);
		return -1;
	}

	now = now_ms();
	r = rand();
	c = msgid_counter++;
	// The random and counter terms add at most 63 + 255 = 318, which is below 1024, so IDs from
	// different milliseconds never collide. For example, now 1000, r & 63 = 5 and c = 2 give
	// 1024007.
	msgid = now * 1024 + (r & 63) + c;

	env = json_object_new_object();
	if (!env) {
		json_object_put(data);
		return -1;
	}
	json_object_object_add(env, "msgid", json_object_new_int64(msgid));
	json_object_object_add(env, "msgtype", json_object_new_int(msgtype));
	json_object_object_add(env, "dtime", json_object_new_int64(now));
	// env takes over data, so releasing env also releases data.
	json_object_object_add(env, "data", data);
	if (msgtype == MSGTYPE_REPLY)
		json_object_object_add(env, "requestid", json_object_new_int64(requestid));

	text = json_object_to_json_string(env);
	if (!text) { // out of memory
		json_object_put(env);
		return -1;
	}
	len = (int)strlen(text);
	snprintf(topic, sizeof(topic), "chat/%s/%s", mqtt_client_id ? mqtt_client_id : "", dest);
	velad_log(4, "pub: %s, ... (%d bytes)", topic, len);

	rc = mosquitto_publish(mqtt_client, NULL, topic, len, text, 1, false);
	// text belongs to env, so env is released only after the publish call has used it.
	json_object_put(env);
	if (rc != MOSQ_ERR_SUCCESS) {
		velad_log(2, "mqtt publish error, %s", mosquitto_strerror(rc));
		return -1;
	}
	return 0;
}
