// The MQTT session: set-up, socket and timers on the event loop, callbacks,
// reconnect back-off and teardown. The library never gets a thread.
#include "mqtt_session.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <mosquitto.h>

extern "C" {
#include <libubox/uloop.h>
}

#include "envelope.h"
#include "velad_log.h"

#define MQTT_KEEPALIVE 60
#define MQTT_RETRY_MS 5000
#define MQTT_BACKOFF_CAP 100
#define MQTT_MISC_FIRST_MS 1000
#define MQTT_MISC_MS 100
// Reads allowed after the peer hung up, should the library keep answering
// success (it then has no more to give).
#define MQTT_READS_AFTER_HANGUP 1024

struct mosquitto *mqtt_client;
char *mqtt_client_id;

static int mqtt_disconnects; // never reset: the back-off keeps growing
static int mqtt_connected;
static char *mqtt_topics;
// The daemon reported the loss of a connection that the library still holds
// (see on_mqtt_socket); the library's own late report of it is not counted.
static bool mqtt_loss_reported;

static void on_mqtt_socket(struct uloop_fd *fd, unsigned int events);
static void mqtt_disconnected(int rc);
static void on_mqtt_misc_timer(struct uloop_timeout *t);
static void on_mqtt_reconnect_timer(struct uloop_timeout *t);

static struct uloop_fd mqtt_fd = {.cb = on_mqtt_socket};
static struct uloop_timeout mqtt_reconnect_timer = {.cb = on_mqtt_reconnect_timer};
static struct uloop_timeout mqtt_misc_timer = {.cb = on_mqtt_misc_timer};

int mqtt_backoff_ms(int disconnects)
{
	return (disconnects < MQTT_BACKOFF_CAP ? disconnects : MQTT_BACKOFF_CAP) * MQTT_RETRY_MS;
}

int mqtt_is_connected(void)
{
	return mqtt_connected;
}

static void mqtt_watch_socket(void)
{
	// A refused connection may leave the old socket's watch in place until
	// the library reports the disconnection; never carry it to a new socket.
	if (mqtt_fd.registered)
		uloop_fd_delete(&mqtt_fd);
	mqtt_fd.fd = mosquitto_socket(mqtt_client);
	uloop_fd_add(&mqtt_fd, ULOOP_READ | ULOOP_WRITE | ULOOP_EDGE_TRIGGER);
}

static void on_mqtt_socket(struct uloop_fd *fd, unsigned int events)
{
	struct mosquitto *mosq = mqtt_client;
	int reported = mqtt_disconnects;
	bool failed = false;
	int rc;

	if (!mosq)
		return;
	if (events & ULOOP_READ) {
		for (int n = 0; mosquitto_socket(mosq) >= 0; n++) {
			errno = 0;
			rc = mosquitto_loop_read(mosq, 1);
			if (rc) {
				velad_log(VELAD_LOG_NOTICE, "mosquitto_loop_read error(%s)", mosquitto_strerror(rc));
				failed = true;
				break;
			}
			if (errno == EAGAIN)
				break;
			// During the TLS set-up the library answers success even when
			// the socket has failed; stop there instead of spinning. Once
			// connected, a stray errno (left by a callback) must not leave
			// data unread on the edge-triggered socket.
			if ((errno && !mqtt_connected) || ((fd->error || fd->eof) && n >= MQTT_READS_AFTER_HANGUP))
				break;
		}
	}
	if (events & ULOOP_WRITE) {
		while (mosquitto_socket(mosq) >= 0 && mosquitto_want_write(mosq)) {
			errno = 0;
			rc = mosquitto_loop_write(mosq, 1);
			if (rc) {
				velad_log(VELAD_LOG_NOTICE, "mosquitto_loop write error(%s)", mosquitto_strerror(rc));
				failed = true;
				break;
			}
			if (errno == EAGAIN) {
				velad_log(VELAD_LOG_DEBUG, "mosquitto_loop write(socket buffer is full)");
				break;
			}
			// One clean pass flushes the whole queue. If the library still
			// wants to write, it is held by its TCP/TLS connection set-up,
			// which only its read call advances; writing again would spin.
			if (mosquitto_want_write(mosq)) {
				mosquitto_loop_read(mosq, 1);
				break;
			}
		}
	}
	// A connection that fails while the library is still setting up TLS is
	// not reported by it (it would wait for the keep-alive to run out):
	// report it here, so that the reconnect back-off applies.
	if (mqtt_client == mosq && mqtt_disconnects == reported && (failed || fd->error || fd->eof)) {
		mqtt_disconnected(MOSQ_ERR_CONN_LOST);
		mqtt_loss_reported = true;
	}
	mosquitto_loop_misc(mosq);
}

static void on_mqtt_misc_timer(struct uloop_timeout *t)
{
	if (mqtt_client)
		mosquitto_loop_misc(mqtt_client);
	uloop_timeout_set(t, MQTT_MISC_MS);
}

static void on_mqtt_reconnect_timer(struct uloop_timeout *t)
{
	int rc;

	if (!mqtt_client)
		return;
	// The reconnect request closes any socket left from the last attempt.
	mqtt_loss_reported = false;
	rc = mosquitto_reconnect_async(mqtt_client);
	velad_log(VELAD_LOG_DEBUG, "reconnect to mqtt server, %s", mosquitto_connack_string(rc));
	if (rc) {
		uloop_timeout_set(t, MQTT_RETRY_MS);
		return;
	}
	velad_log(VELAD_LOG_NOTICE, "reconnect to mqtt server ok");
	mqtt_watch_socket();
}

static void mqtt_subscribe_one(struct mosquitto *mosq, const char *topic)
{
	velad_log(VELAD_LOG_DEBUG, "subscribe %s", topic);
	mosquitto_subscribe(mosq, NULL, topic, 1);
}

static void on_mqtt_connect(struct mosquitto *mosq, void *, int rc)
{
	if (rc) {
		velad_log(VELAD_LOG_CRIT, "connect to mqtt server error (%s), cnt=%d", mosquitto_connack_string(rc),
			  mqtt_disconnects);
		mqtt_connected = 0;
		uloop_timeout_set(&mqtt_reconnect_timer, MQTT_RETRY_MS);
		return;
	}
	velad_log(VELAD_LOG_NOTICE, "connect to mqtt server ok");
	mqtt_connected = 1;
	uloop_timeout_cancel(&mqtt_reconnect_timer);

	// Only the byte 0x20 separates. Neighbouring spaces leave an empty
	// filter between them: it is skipped, since the broker answers an empty
	// filter by dropping the connection, and so would every reconnection.
	const char *p = mqtt_topics;
	while (p && *p) {
		const char *sp = strchr(p, ' ');
		if (!sp) {
			mqtt_subscribe_one(mosq, p);
			break;
		}
		if (sp > p) {
			char *topic = strndup(p, sp - p);
			if (topic) {
				mqtt_subscribe_one(mosq, topic);
				free(topic);
			}
		}
		p = sp + 1;
	}
}

static void on_mqtt_subscribe(struct mosquitto *, void *, int mid, int count, const int *granted)
{
	velad_log(VELAD_LOG_DEBUG, "subscribed (mid: %d): %d", mid, count > 0 ? granted[0] : -1);
}

static void mqtt_disconnected(int rc)
{
	velad_log(VELAD_LOG_CRIT, "disconnect from mqtt server for %s(%d), cnt=%d", mosquitto_reason_string(rc), rc,
		  mqtt_disconnects);
	uloop_fd_delete(&mqtt_fd);
	mqtt_connected = 0;
	mqtt_disconnects++;
	uloop_timeout_set(&mqtt_reconnect_timer, mqtt_backoff_ms(mqtt_disconnects));
}

static void on_mqtt_disconnect(struct mosquitto *, void *, int rc)
{
	// A socket whose failure was reported already: the library closes it
	// when its keep-alive runs out, and would count the same loss again.
	if (mqtt_loss_reported)
		return;
	mqtt_disconnected(rc);
}

static void on_mqtt_log(struct mosquitto *, void *, int level, const char *text)
{
	if (level > 15)
		return;
	velad_log(VELAD_LOG_WARNING, "callback: %s", text);
}

int mqtt_setup(const char *addr, int port, const char *cid, const char *topics, const char *user,
	       const char *pwd)
{
	int rc;

	if (mqtt_client) {
		velad_log(VELAD_LOG_CRIT, "Error: already init");
		return -1;
	}
	mosquitto_lib_init();
	mqtt_client = mosquitto_new(cid, true, NULL);
	if (!mqtt_client) {
		switch (errno) {
		case ENOMEM:
			velad_log(VELAD_LOG_CRIT, "Error: Out of memory");
			break;
		case EINVAL:
			velad_log(VELAD_LOG_CRIT, "Error: Invalid id and/or clean_session");
			break;
		default:
			velad_log(VELAD_LOG_CRIT, "Error: Unknown reason");
			break;
		}
		return -1;
	}

	mosquitto_subscribe_callback_set(mqtt_client, on_mqtt_subscribe);
	mosquitto_connect_callback_set(mqtt_client, on_mqtt_connect);
	mosquitto_message_callback_set(mqtt_client, on_mqtt_message);
	mosquitto_disconnect_callback_set(mqtt_client, on_mqtt_disconnect);
	mosquitto_log_callback_set(mqtt_client, on_mqtt_log);

	mosquitto_int_option(mqtt_client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
	// Without it every request/answer hop waits on delayed ACKs.
	mosquitto_int_option(mqtt_client, MOSQ_OPT_TCP_NODELAY, 1);

	rc = mosquitto_tls_set(mqtt_client, VELAD_CA_FILE, NULL, VELAD_CERT_FILE, VELAD_KEY_FILE, NULL);
	if (rc == MOSQ_ERR_INVAL) {
		velad_log(VELAD_LOG_CRIT, "Error: Problem setting TLS options: File not found.\n");
		return -1;
	} else if (rc) {
		velad_log(VELAD_LOG_CRIT, "Error: Problem setting TLS options: %s.\n", mosquitto_strerror(rc));
		return -1;
	}

	rc = mosquitto_username_pw_set(mqtt_client, user, pwd);
	if (rc == MOSQ_ERR_INVAL) {
		velad_log(VELAD_LOG_CRIT, "Error: Problem username or password.\n");
		return -1;
	} else if (rc) {
		velad_log(VELAD_LOG_CRIT, "Error: Problem username or password: %s.\n", mosquitto_strerror(rc));
		return -1;
	}

	rc = mosquitto_connect_async(mqtt_client, addr, port, MQTT_KEEPALIVE);
	if (rc) {
		velad_log(VELAD_LOG_NOTICE, "connect to mqtt server, %s", mosquitto_connack_string(rc));
		return -1;
	}

	mqtt_watch_socket();
	uloop_timeout_set(&mqtt_misc_timer, MQTT_MISC_FIRST_MS);

	mqtt_topics = strdup(topics);
	mqtt_client_id = strdup(cid);
	if (!mqtt_topics || !mqtt_client_id)
		return -1;
	return 0;
}

void mqtt_teardown(void)
{
	if (mqtt_client) {
		velad_log(VELAD_LOG_NOTICE, "stop velad");
		mosquitto_disconnect(mqtt_client);
		mosquitto_destroy(mqtt_client);
	}
	if (mqtt_fd.registered)
		uloop_fd_delete(&mqtt_fd);
	uloop_timeout_cancel(&mqtt_reconnect_timer);
	uloop_timeout_cancel(&mqtt_misc_timer);
	free(mqtt_topics);
	free(mqtt_client_id);
	mqtt_client = NULL;
	mqtt_topics = NULL;
	mqtt_client_id = NULL;
	mqtt_connected = 0;
	mqtt_loss_reported = false;
	mosquitto_lib_cleanup();
}
