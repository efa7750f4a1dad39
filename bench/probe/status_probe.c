/* The least a status check of one running instance can do, as a whole
 * process: for each root given, read the control endpoint record
 * (ROOT/.zel_control_endpoint, "ADDRESS:PORT"), connect to it, send
 * "ping\n" and read the reply line. It links nothing but the C library, so
 * next to it a status tool's process shows what its own start-up and its
 * libraries cost.
 *   status_probe ROOT...
 * Exits 0 when every root answered a line beginning with "ack", 1 otherwise. */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int ping_root(const char* root) {
    char path[4096];
    char record[256];
    char reply[512];
    if (snprintf(path, sizeof path, "%s/.zel_control_endpoint", root) >= (int)sizeof path) return 0;
    const int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) return 0;
    const ssize_t got = read(file, record, sizeof record - 1);
    close(file);
    if (got <= 0) return 0;
    record[got] = '\0';
    char* colon = strrchr(record, ':');
    if (colon == NULL) return 0;
    *colon = '\0';
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons((unsigned short)atoi(colon + 1));
    if (inet_pton(AF_INET, record, &address.sin_addr) != 1) return 0;

    const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return 0;
    int ok = 0;
    if (connect(sock, (const struct sockaddr*)&address, sizeof address) == 0 &&
        write(sock, "ping\n", 5) == 5) {
        size_t have = 0;
        while (have < sizeof reply) {
            const ssize_t n = read(sock, reply + have, sizeof reply - have);
            if (n <= 0) break;
            have += (size_t)n;
            if (memchr(reply, '\n', have) != NULL) {
                ok = have >= 3 && memcmp(reply, "ack", 3) == 0;
                break;
            }
        }
    }
    close(sock);
    return ok;
}

int main(int argc, char** argv) {
    int status = 0;
    for (int i = 1; i < argc; ++i)
        if (!ping_root(argv[i])) status = 1;
    return status;
}
