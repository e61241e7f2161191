/* Times two programs in alternating pairs and prints one line of figures.
 *
 *   bench_pair_timer [-w WARMUP] [-c CPU] PAIRS A B
 *
 * A and B are each PROGRAM or PROGRAM@DIR; a program is started without arguments, standard output
 * and standard error on /dev/null. With @DIR the child first enters a mount namespace of its own
 * and bind-mounts DIR over /proc, so one timing can set the same program on two process tables.
 * Pair i runs A then B when i is even and B then A when it is odd, so drift and the order of the
 * two cancel out. A run is timed from just before the child's execve to the end of the wait; the
 * peak resident set comes from the child's rusage. With -c, the timer and both programs are pinned
 * to that CPU. A program that does not exit with status 0 ends the timing with status 1.
 *
 * Output: a_median_us b_median_us ratio_median (of the per-pair ratios A/B) ratio_q1 ratio_q3
 * a_min_us b_min_us a_rss_kib b_rss_kib (the largest peak of all runs), as key=value pairs.
 */

#define _GNU_SOURCE
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

struct program {
    const char *path;
    const char *proc_root; /* NULL: the /proc the timer sees */
};

struct run {
    double micros;
    long rss_kib;
};

static double now_micros(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

/* In the child: the program's own /proc, the output on /dev/null, then the program itself. */
static void start_child(const struct program *p, volatile double *exec_start) {
    if (p->proc_root) {
        if (unshare(CLONE_NEWNS) != 0 || mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0 ||
            mount(p->proc_root, "/proc", NULL, MS_BIND, NULL) != 0) {
            perror("bench_pair_timer: cannot mount the process table");
            _exit(127);
        }
    }
    int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(127);
    close(null);
    char *argv[] = {(char *)p->path, NULL};
    char *envp[] = {NULL};
    *exec_start = now_micros();
    execve(p->path, argv, envp);
    _exit(127);
}

static struct run run_once(const struct program *p, volatile double *exec_start) {
    pid_t pid = fork();
    if (pid < 0) {
        perror("bench_pair_timer: fork");
        exit(1);
    }
    if (pid == 0) start_child(p, exec_start);
    int status;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid) {
        perror("bench_pair_timer: wait4");
        exit(1);
    }
    double end = now_micros();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "bench_pair_timer: %s did not exit with status 0 (wait status %d)\n", p->path, status);
        exit(1);
    }
    return (struct run){end - *exec_start, usage.ru_maxrss};
}

static struct program parse_program(char *spec) {
    char *at = strchr(spec, '@');
    if (at) *at = '\0';
    return (struct program){spec, at ? at + 1 : NULL};
}

static int compare_doubles(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

/* The value at fraction `q` of the sorted values, interpolated between neighbours. */
static double quantile(double *values, int count, double q) {
    qsort(values, (size_t)count, sizeof *values, compare_doubles);
    double at = q * (count - 1);
    int low = (int)at;
    int high = low + 1 < count ? low + 1 : low;
    return values[low] + (values[high] - values[low]) * (at - low);
}

static int parse_int(const char *text, const char *what) {
    char *end;
    long value = strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || value < 0 || value > 1000000) {
        fprintf(stderr, "bench_pair_timer: bad %s: %s\n", what, text);
        exit(2);
    }
    return (int)value;
}

int main(int argc, char **argv) {
    int warmup = 3;
    int cpu = -1;
    int option;
    while ((option = getopt(argc, argv, "w:c:")) != -1) {
        if (option == 'w') warmup = parse_int(optarg, "warm-up count");
        else if (option == 'c') cpu = parse_int(optarg, "cpu");
        else return 2;
    }
    if (argc - optind != 3) {
        fprintf(stderr, "usage: %s [-w WARMUP] [-c CPU] PAIRS PROGRAM_A PROGRAM_B\n", argv[0]);
        return 2;
    }
    int pairs = parse_int(argv[optind], "pair count");
    if (pairs < 1) pairs = 1;
    struct program programs[2] = {parse_program(argv[optind + 1]), parse_program(argv[optind + 2])};

    if (cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0) perror("bench_pair_timer: sched_setaffinity");
    }
    /* Shared with the children, which note there when they call execve. */
    volatile double *exec_start = mmap(NULL, sizeof(double), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (exec_start == MAP_FAILED) {
        perror("bench_pair_timer: mmap");
        return 1;
    }

    for (int i = 0; i < warmup; ++i) {
        run_once(&programs[0], exec_start);
        run_once(&programs[1], exec_start);
    }
    double *times[2] = {calloc((size_t)pairs, sizeof(double)), calloc((size_t)pairs, sizeof(double))};
    double *ratios = calloc((size_t)pairs, sizeof(double));
    long rss[2] = {0, 0};
    for (int i = 0; i < pairs; ++i) {
        for (int k = 0; k < 2; ++k) {
            int which = (i % 2 == 0) ? k : 1 - k;
            struct run r = run_once(&programs[which], exec_start);
            times[which][i] = r.micros;
            if (r.rss_kib > rss[which]) rss[which] = r.rss_kib;
        }
        ratios[i] = times[0][i] / times[1][i];
    }
    double ratio_median = quantile(ratios, pairs, 0.5);
    double ratio_q1 = quantile(ratios, pairs, 0.25);
    double ratio_q3 = quantile(ratios, pairs, 0.75);
    double a_median = quantile(times[0], pairs, 0.5);
    double b_median = quantile(times[1], pairs, 0.5);
    printf("a_median_us=%.1f b_median_us=%.1f ratio_median=%.4f ratio_q1=%.4f ratio_q3=%.4f "
           "a_min_us=%.1f b_min_us=%.1f a_rss_kib=%ld b_rss_kib=%ld pairs=%d\n",
           a_median, b_median, ratio_median, ratio_q1, ratio_q3, times[0][0], times[1][0], rss[0], rss[1], pairs);
    return 0;
}
