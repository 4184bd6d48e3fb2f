/*
 * abuse_load - the two loads of bench/abuse.py that Python cannot drive fast enough.
 *
 *   abuse_load keepalive HOST PORT CONNS SECONDS SIZE
 *       CONNS TLS connections to an echo service behind HOST:PORT; each sends SIZE bytes, waits
 *       for all of them to come back and starts again, for SECONDS. Prints
 *       "KEEPALIVE requests=.. errors=.. p50_us=.. p99_us=.. max_us=.. secs=..".
 *
 *   abuse_load churn HOST PORT COUNT INFLIGHT TLS(0|1)
 *       COUNT short connections, at most INFLIGHT at a time: connect, (TLS handshake), send one
 *       byte, wait for the echo, close with a reset (no TIME_WAIT on this side). Prints
 *       "CHURN ok=.. failed=.. secs=..".
 *
 * Every wait is bounded: a connection that makes no progress for 10 s counts as failed.
 * The TLS side is GnuTLS, as in the shared load generator: fresh sessions, no tickets, the
 * server's signature is checked but not its chain.
 *
 * Build: cc -O2 -o abuse_load abuse_load.c -lgnutls -lm
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <gnutls/gnutls.h>

enum { STALL_SECONDS = 10, MAX_SIZE = 65536 };

static double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static gnutls_certificate_credentials_t creds;
static gnutls_priority_t priority;

static void tls_init(void)
{
    gnutls_global_init();
    gnutls_certificate_allocate_credentials(&creds);
    gnutls_priority_init(&priority, "NORMAL:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1", NULL);
}

/* One connection of either load, driven by epoll until it has echoed what it sent. */
struct conn {
    int fd, ep;
    unsigned idx;
    gnutls_session_t tls;
    int connected, handshaking;
    size_t sent, got, size;
    long requests;
    double started, progress;
};

static int conn_open(struct conn *c, const struct sockaddr_in *to, int use_tls, int ep, int idx)
{
    int one = 1;
    memset(c, 0, sizeof(*c));
    c->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (c->fd < 0)
        return -1;
    setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (connect(c->fd, (const struct sockaddr *)to, sizeof(*to)) < 0 && errno != EINPROGRESS) {
        close(c->fd);
        c->fd = -1;
        return -1;
    }
    if (use_tls) {
        gnutls_init(&c->tls, GNUTLS_CLIENT | GNUTLS_NONBLOCK | GNUTLS_NO_TICKETS);
        gnutls_priority_set(c->tls, priority);
        gnutls_credentials_set(c->tls, GNUTLS_CRD_CERTIFICATE, creds);
        gnutls_server_name_set(c->tls, GNUTLS_NAME_DNS, "localhost", 9);
        gnutls_transport_set_int(c->tls, c->fd);
        c->handshaking = 1;
    }
    c->progress = now();
    c->ep = ep;
    c->idx = (unsigned)idx;
    struct epoll_event ev = {.events = EPOLLOUT, .data.u32 = c->idx};
    epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev);
    return 0;
}

static void conn_close(struct conn *c)
{
    if (c->fd >= 0) {
        struct linger reset = {1, 0};
        setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
        close(c->fd);  /* also leaves the epoll set */
    }
    if (c->tls)
        gnutls_deinit(c->tls);
    c->fd = -1;
    c->tls = NULL;
}

static void conn_start_request(struct conn *c, size_t size)
{
    c->size = size;
    c->sent = c->got = 0;
    c->started = now();
}

static ssize_t conn_send(struct conn *c, const char *buf, size_t n)
{
    ssize_t r = c->tls ? gnutls_record_send(c->tls, buf, n) : send(c->fd, buf, n, MSG_NOSIGNAL);
    if (c->tls)
        return r >= 0 ? r : (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) ? 0 : -1;
    return r >= 0 ? r : errno == EAGAIN ? 0 : -1;
}

static ssize_t conn_recv(struct conn *c, char *buf, size_t n)
{
    ssize_t r = c->tls ? gnutls_record_recv(c->tls, buf, n) : recv(c->fd, buf, n, 0);
    if (r == 0)
        return -1;  /* the relay closed before the echo came back */
    if (c->tls)
        return r > 0 ? r : (r == GNUTLS_E_AGAIN || !gnutls_error_is_fatal((int)r)) ? 0 : -1;
    return r > 0 ? r : errno == EAGAIN ? 0 : -1;
}

/* Advances one connection: 1 when its request has been echoed in full, 0 when it waits,
   -1 when it failed. */
static int conn_step(struct conn *c, const char *payload)
{
    char buf[MAX_SIZE];
    if (!c->connected) {
        /* Connected: from now on wait for input only, level-triggered, so that a record that
           arrives while GnuTLS digests another (a session ticket) is never missed. The
           payloads are small enough that a write never waits. */
        struct epoll_event ev = {.events = EPOLLIN, .data.u32 = c->idx};
        epoll_ctl(c->ep, EPOLL_CTL_MOD, c->fd, &ev);
        c->connected = 1;
    }
    if (c->handshaking) {
        int r = gnutls_handshake(c->tls);
        if (r == GNUTLS_E_SUCCESS)
            c->handshaking = 0;
        else
            return (r == GNUTLS_E_AGAIN || !gnutls_error_is_fatal(r)) ? 0 : -1;
    }
    while (c->sent < c->size) {
        ssize_t w = conn_send(c, payload + c->sent, c->size - c->sent);
        if (w < 0)
            return -1;
        if (w == 0)
            return 0;
        c->sent += (size_t)w;
        c->progress = now();
    }
    while (c->got < c->size) {
        ssize_t r = conn_recv(c, buf, sizeof(buf));
        if (r < 0)
            return -1;
        if (r == 0)
            return 0;
        c->got += (size_t)r;
        c->progress = now();
    }
    return 1;
}

static int compare_doubles(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

static int run_keepalive(const struct sockaddr_in *to, int conns, int seconds, size_t size)
{
    static char payload[MAX_SIZE];
    memset(payload, 'k', sizeof(payload));
    size_t capacity = 1 << 20, count = 0;
    double *latency = malloc(capacity * sizeof(double));
    long errors = 0;
    struct conn *cs = calloc((size_t)conns, sizeof(*cs));
    int ep = epoll_create1(0);
    tls_init();
    double t0 = now(), end = t0 + seconds;
    for (int i = 0; i < conns; i++) {
        if (conn_open(&cs[i], to, 1, ep, i) < 0)
            errors++;
        conn_start_request(&cs[i], size);
    }
    struct epoll_event evs[256];
    while (now() < end) {
        int n = epoll_wait(ep, evs, 256, 100);
        for (int k = 0; k < n; k++) {
            struct conn *c = &cs[evs[k].data.u32];
            int r = conn_step(c, payload);
            for (; r > 0; r = conn_step(c, payload)) {
                if (c->requests++ > 0) {  /* the first request also carries the handshake */
                    if (count == capacity)
                        latency = realloc(latency, (capacity *= 2) * sizeof(double));
                    latency[count++] = (now() - c->started) * 1e6;
                }
                conn_start_request(c, size);
            }
            if (r < 0) {
                errors++;
                conn_close(c);
            }
        }
        for (int i = 0; i < conns; i++)
            if (cs[i].fd >= 0 && now() - cs[i].progress > STALL_SECONDS) {
                errors++;
                conn_close(&cs[i]);
            }
    }
    qsort(latency, count, sizeof(double), compare_doubles);
    printf("KEEPALIVE requests=%zu errors=%ld p50_us=%.1f p99_us=%.1f max_us=%.1f secs=%.3f\n", count, errors,
           count ? latency[count / 2] : 0, count ? latency[(size_t)(count * 0.99)] : 0,
           count ? latency[count - 1] : 0, now() - t0);
    return 0;
}

static int run_churn(const struct sockaddr_in *to, long count, int inflight, int use_tls)
{
    struct conn *cs = calloc((size_t)inflight, sizeof(*cs));
    int ep = epoll_create1(0);
    long started = 0, ok = 0, failed = 0;
    if (use_tls)
        tls_init();
    double t0 = now();
    for (int i = 0; i < inflight; i++)
        cs[i].fd = -1;
    while (ok + failed < count) {
        for (int i = 0; i < inflight && started < count; i++) {
            if (cs[i].fd >= 0)
                continue;
            started++;
            if (conn_open(&cs[i], to, use_tls, ep, i) < 0)
                failed++;
            else
                conn_start_request(&cs[i], 1);
        }
        struct epoll_event evs[256];
        int n = epoll_wait(ep, evs, 256, 100);
        for (int k = 0; k < n; k++) {
            struct conn *c = &cs[evs[k].data.u32];
            int r = conn_step(c, "c");
            if (r != 0) {
                r > 0 ? ok++ : failed++;
                conn_close(c);
            }
        }
        for (int i = 0; i < inflight; i++)
            if (cs[i].fd >= 0 && now() - cs[i].progress > STALL_SECONDS) {
                failed++;
                conn_close(&cs[i]);
            }
    }
    printf("CHURN ok=%ld failed=%ld secs=%.3f\n", ok, failed, now() - t0);
    return 0;
}

int main(int argc, char **argv)
{
    struct sockaddr_in to = {.sin_family = AF_INET};
    signal(SIGPIPE, SIG_IGN);
    if (argc >= 4) {
        to.sin_port = htons((unsigned short)atoi(argv[3]));
        inet_pton(AF_INET, argv[2], &to.sin_addr);
    }
    if (argc == 7 && strcmp(argv[1], "keepalive") == 0 && atoi(argv[6]) <= MAX_SIZE)
        return run_keepalive(&to, atoi(argv[4]), atoi(argv[5]), (size_t)atoi(argv[6]));
    if (argc == 7 && strcmp(argv[1], "churn") == 0)
        return run_churn(&to, atol(argv[4]), atoi(argv[5]), atoi(argv[6]));
    fprintf(stderr, "usage: %s keepalive HOST PORT CONNS SECONDS SIZE\n"
                    "       %s churn HOST PORT COUNT INFLIGHT TLS(0|1)\n", argv[0], argv[0]);
    return 2;
}
