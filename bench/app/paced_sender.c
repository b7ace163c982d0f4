/* The instrument's FTP pacing done the plain way: each accepted connection gets FILE from the
 * host's file system, BLOCK bytes per PERIOD_NS nanoseconds (sendfile, then an absolute sleep to
 * the next period), and is closed at its end. What a paced sender costs with no server around it:
 * the floor the instrument's RETR is measured beside. Prints its port, then serves until killed.
 *
 * usage: paced_sender FILE BLOCK PERIOD_NS */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static void advance(struct timespec* t, long ns) {
    t->tv_nsec += ns;
    while (t->tv_nsec >= 1000000000L) {
        t->tv_nsec -= 1000000000L;
        ++t->tv_sec;
    }
}

/* Sends the whole file in paced blocks; a short send is finished before the next pause. */
static void serve(int socket, const char* path, size_t block, long period) {
    const int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) return;
    const int buffer = (int)block; /* the instrument's data sockets have the block as send buffer */
    setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (;;) {
        size_t sent = 0;
        while (sent < block) {
            const ssize_t n = sendfile(socket, file, NULL, block - sent);
            if (n <= 0) break;
            sent += (size_t)n;
        }
        if (sent < block) break;
        advance(&next, period);
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL);
    }
    close(file);
}

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const size_t block = (size_t)strtoul(argv[2], NULL, 10);
    const long period = strtol(argv[3], NULL, 10);
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    socklen_t len = sizeof a;
    if (listener < 0 || block == 0 || period <= 0 || bind(listener, (struct sockaddr*)&a, sizeof a) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, (struct sockaddr*)&a, &len) != 0) {
        return 1;
    }
    printf("%d\n", ntohs(a.sin_port));
    fflush(stdout);
    for (;;) {
        const int s = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
        if (s < 0) continue;
        serve(s, argv[1], block, period);
        close(s);
    }
}
