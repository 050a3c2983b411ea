/* A small libcurl app for the probe's end-to-end test: what the curl command line does not do.
 *   probe_client fork URL    a forked child makes the transfer and exits
 *   probe_client abort URL   the progress callback aborts after 0.3 s
 *   probe_client dup URL     a duplicated handle, then a reset one, make the transfer
 *   probe_client copy URL    posts the first 5 bytes of "hello world" through COPYPOSTFIELDS
 *   probe_client threads URL four threads make five transfers each at once
 *   probe_client multi-remove URL   adds the handle to a multi, removes it at once, then keeps
 *                                   driving the multi for 1.5 s (running handles, messages)
 *   probe_client long URL COUNT BYTES   COUNT transfers of URL/item1 ... on one handle, then one
 *                                       of URL/long?q= and BYTES more: a URL of megabytes, which
 *                                       no command line takes (its result does not count)
 * Prints a line per transfer with the result code (and the body bytes the app received). */
#include <curl/curl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static size_t count_body(char* data, size_t size, size_t count, void* user) {
    (void)data;
    *(size_t*)user += size * count;
    return size * count;
}

static double seconds(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

static double abort_after;

static int abort_later(void* user, curl_off_t a, curl_off_t b, curl_off_t c, curl_off_t d) {
    (void)user, (void)a, (void)b, (void)c, (void)d;
    return seconds() >= abort_after;
}

static int fetch(CURL* curl, const char* label) {
    size_t received = 0;
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, count_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
    CURLcode result = curl_easy_perform(curl);
    printf("%s %d %zu\n", label, (int)result, received);
    fflush(stdout);
    return result == CURLE_OK ? 0 : 1;
}

static void* five_transfers(void* url) {
    long failures = 0;
    for (int i = 0; i < 5; ++i) {
        CURL* curl = curl_easy_init();
        size_t received = 0;
        curl_easy_setopt(curl, CURLOPT_URL, (const char*)url);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, count_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
        if (curl_easy_perform(curl) != CURLE_OK || received != 4)
            ++failures;
        curl_easy_cleanup(curl);
    }
    return (void*)failures;
}

/* The transfers of "long": each prints its line, the last the long one's. */
static int long_url(const char* url, long count, long bytes) {
    size_t length = strlen(url);
    char* target = malloc(length + 32 + (size_t)bytes);
    if (!target)
        return 1;
    CURL* curl = curl_easy_init();
    int failures = 0;
    for (long i = 1; i <= count; ++i) {
        snprintf(target, length + 32, "%s/item%ld", url, i);
        curl_easy_setopt(curl, CURLOPT_URL, target);
        failures += fetch(curl, "item");
    }
    int written = snprintf(target, length + 32, "%s/long?q=", url);
    memset(target + written, 'u', (size_t)bytes);
    target[written + bytes] = '\0';
    curl_easy_setopt(curl, CURLOPT_URL, target);
    /* libcurl may refuse to send a request line this long (a request head over 1 MiB); the
     * probe reports the request all the same. */
    fetch(curl, "long");
    curl_easy_cleanup(curl);
    free(target);
    return failures == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
    if (argc == 5 && strcmp(argv[1], "long") == 0) {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return long_url(argv[2], atol(argv[3]), atol(argv[4]));
    }
    if (argc != 3)
        return 2;
    const char* mode = argv[1];
    const char* url = argv[2];
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (strcmp(mode, "fork") == 0) {
        pid_t child = fork();
        if (child == 0) {
            CURL* curl = curl_easy_init();
            curl_easy_setopt(curl, CURLOPT_URL, url);
            int status = fetch(curl, "child");
            curl_easy_cleanup(curl);
            return status;
        }
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
    if (strcmp(mode, "abort") == 0) {
        CURL* curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_URL, url);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abort_later);
        abort_after = seconds() + 0.3;
        fetch(curl, "abort");
        curl_easy_cleanup(curl);
        return 0;
    }
    if (strcmp(mode, "dup") == 0) {
        CURL* original = curl_easy_init();
        curl_easy_setopt(original, CURLOPT_URL, url);
        size_t received = 0;
        curl_easy_setopt(original, CURLOPT_WRITEFUNCTION, count_body);
        curl_easy_setopt(original, CURLOPT_WRITEDATA, &received);
        curl_easy_perform(original);
        CURL* copy = curl_easy_duphandle(original);
        curl_easy_cleanup(original);
        /* The copy writes into `received` through the app's own callback, as set on the
         * original. */
        CURLcode result = curl_easy_perform(copy);
        printf("dup %d %zu\n", (int)result, received);
        fflush(stdout);
        /* After a reset libcurl's defaults hold again: the body goes to standard output. */
        curl_easy_reset(copy);
        curl_easy_setopt(copy, CURLOPT_URL, url);
        result = curl_easy_perform(copy);
        fflush(stdout);
        printf("\nreset %d\n", (int)result);
        curl_easy_cleanup(copy);
        return 0;
    }
    if (strcmp(mode, "copy") == 0) {
        CURL* curl = curl_easy_init();
        char fields[] = "hello world";
        curl_easy_setopt(curl, CURLOPT_URL, url);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 5L);
        curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, fields);
        memset(fields, 'x', sizeof fields - 1); /* libcurl sends its own copy */
        int status = fetch(curl, "copy");
        curl_easy_cleanup(curl);
        return status;
    }
    if (strcmp(mode, "multi-remove") == 0) {
        CURLM* multi = curl_multi_init();
        CURL* curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_URL, url);
        curl_multi_add_handle(multi, curl);
        int running = 0, messages = 0, queued = 0;
        curl_multi_perform(multi, &running);
        curl_multi_remove_handle(multi, curl);
        double until = seconds() + 1.5;
        while (seconds() < until) {
            curl_multi_poll(multi, NULL, 0, 100, NULL);
            curl_multi_perform(multi, &running);
            while (curl_multi_info_read(multi, &queued))
                ++messages;
        }
        printf("multi-remove %d %d\n", running, messages);
        curl_easy_cleanup(curl);
        curl_multi_cleanup(multi);
        return 0;
    }
    if (strcmp(mode, "threads") == 0) {
        pthread_t threads[4];
        long failures = 0;
        for (int i = 0; i < 4; ++i)
            pthread_create(&threads[i], NULL, five_transfers, (void*)url);
        for (int i = 0; i < 4; ++i) {
            void* result = NULL;
            pthread_join(threads[i], &result);
            failures += (long)result;
        }
        printf("threads %ld\n", failures);
        return failures == 0 ? 0 : 1;
    }
    return 2;
}
