/* The least a program doing the plugin's work must spend, to time the plugin against.
 *
 * The same work with the fewest system calls: read the threshold file, list /proc with raw
 * getdents64 into a 32 KiB buffer (the size glibc's readdir uses, so the counts compare), then per
 * listed name with a digit: open its stat file, read until a read gives 0, close, and read the exe
 * link only when the open worked. The three fields are parsed as integers, turned into floats and
 * run through the plugin's arithmetic; the qualifying ones go into a small hash map keyed by path
 * (a later value replaces an earlier one). The block is written in the plugin's protocol with the
 * value as two decimals, one write per 8 KiB. No stdio, no locale, no regular expressions.
 */

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

enum {
    listing_buffer_bytes = 32768,
    output_buffer_bytes = 8192,
    stat_buffer_bytes = 4096,
    link_buffer_bytes = 4097,
};

static const char config_path[] = "/etc/velquor/monitoring/quillmark.edn";

/* ---- growing byte arrays ---- */

struct bytes {
    char *data;
    size_t size;
    size_t capacity;
};

static void reserve(struct bytes *b, size_t extra) {
    if (b->size + extra <= b->capacity) return;
    size_t capacity = b->capacity ? 2 * b->capacity : 65536;
    while (capacity < b->size + extra) capacity *= 2;
    b->data = realloc(b->data, capacity);
    if (!b->data) _exit(1);
    b->capacity = capacity;
}

static void append(struct bytes *b, const char *data, size_t size) {
    reserve(b, size);
    memcpy(b->data + b->size, data, size);
    b->size += size;
}

/* ---- output, one write per 8 KiB ---- */

struct output {
    char buffer[output_buffer_bytes];
    size_t used;
};

static void write_all(const char *data, size_t size) {
    while (size > 0) {
        ssize_t n = write(1, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= (size_t)n;
    }
}

static void put(struct output *out, const char *data, size_t size) {
    while (size > 0) {
        size_t room = output_buffer_bytes - out->used;
        size_t take = size < room ? size : room;
        memcpy(out->buffer + out->used, data, take);
        out->used += take;
        data += take;
        size -= take;
        if (out->used == output_buffer_bytes) {
            write_all(out->buffer, out->used);
            out->used = 0;
        }
    }
}

static void put_text(struct output *out, const char *text) { put(out, text, strlen(text)); }

/* ---- the threshold ---- */

static size_t read_fd_to_end(int fd, struct bytes *b) {
    for (;;) {
        reserve(b, stat_buffer_bytes);
        ssize_t n = read(fd, b->data + b->size, b->capacity - b->size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return b->size;
        b->size += (size_t)n;
    }
}

/* The number after ":threshold" in the file, or 85 when the file cannot be opened. */
static double read_threshold(void) {
    int fd = open(config_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 85;
    struct bytes text = {0};
    read_fd_to_end(fd, &text);
    close(fd);
    append(&text, "", 1);
    const char *key = strstr(text.data, ":threshold");
    double threshold = key ? strtod(key + strlen(":threshold"), NULL) : 85;
    free(text.data);
    return threshold;
}

/* ---- the listing ---- */

struct linux_dirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

static int has_digit(const char *name) {
    for (; *name; ++name)
        if (*name >= '0' && *name <= '9') return 1;
    return 0;
}

/* The names of /proc that hold a digit, each followed by a zero byte, in directory order. */
static struct bytes list_processes(size_t *count) {
    struct bytes names = {0};
    *count = 0;
    int fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return names;
    static char buffer[listing_buffer_bytes];
    for (;;) {
        long n = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        if (n <= 0) break;
        for (long at = 0; at < n;) {
            const struct linux_dirent64 *entry = (const struct linux_dirent64 *)(buffer + at);
            if (has_digit(entry->d_name)) {
                append(&names, entry->d_name, strlen(entry->d_name) + 1);
                ++*count;
            }
            at += entry->d_reclen;
        }
    }
    close(fd);
    return names;
}

/* ---- one process ---- */

/* The unsigned integer at field `position` (from 0) of the first line, as a float. */
static float field_at(const char *line, size_t size, int position) {
    size_t at = 0;
    for (int field = 0; field < position && at < size; ++at)
        if (line[at] == ' ') ++field;
    uint64_t value = 0;
    for (; at < size && line[at] >= '0' && line[at] <= '9'; ++at) value = value * 10 + (uint64_t)(line[at] - '0');
    return (float)value;
}

/* The plugin's percentage, rounded half up to hundredths, as a whole number of hundredths. */
static int64_t percentage_hundredths(float user, float system, float start) {
    double total = (double)user + (double)system;
    double elapsed = 14520227.0 - (double)start / 100.0;
    double percentage = 100 * ((total / 100.0) / elapsed);
    double scaled = percentage * 100.0;
    return (int64_t)(scaled < 0 ? scaled - 0.5 : scaled + 0.5);
}

/* The stat file read whole into `text`; 0 when it cannot be opened. */
static int read_stat(const char *path, struct bytes *text) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    text->size = 0;
    read_fd_to_end(fd, text);
    close(fd);
    return 1;
}

/* ---- the map: open addressing over entries kept in first-met order ---- */

struct entry {
    size_t key;    /* offset of the key in the key store */
    size_t length; /* 0 with `absent` for the process without exe link */
    uint32_t hash;
    int64_t hundredths;
};

struct map {
    struct entry *entries;
    size_t count;
    size_t capacity;
    uint32_t *slots; /* entry index + 1; 0 is free */
    size_t slot_count;
    struct bytes keys;
    long absent; /* index of the entry without a path, or -1 */
};

static uint32_t fnv1a(const char *data, size_t size) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < size; ++i) h = (h ^ (unsigned char)data[i]) * 16777619u;
    return h;
}

static void place(struct map *m, size_t index) {
    size_t mask = m->slot_count - 1;
    size_t at = m->entries[index].hash & mask;
    while (m->slots[at]) at = (at + 1) & mask;
    m->slots[at] = (uint32_t)(index + 1);
}

static void add_entry(struct map *m, struct entry e) {
    if (m->count == m->capacity) {
        m->capacity = m->capacity ? 2 * m->capacity : 64;
        m->entries = realloc(m->entries, m->capacity * sizeof *m->entries);
        if (!m->entries) _exit(1);
    }
    m->entries[m->count++] = e;
    if (2 * m->count > m->slot_count) {
        free(m->slots);
        m->slot_count = m->slot_count ? 2 * m->slot_count : 128;
        m->slots = calloc(m->slot_count, sizeof *m->slots);
        if (!m->slots) _exit(1);
        for (size_t i = 0; i < m->count; ++i) place(m, i);
    } else {
        place(m, m->count - 1);
    }
}

static void merge(struct map *m, const char *path, size_t length, int64_t hundredths) {
    if (!path) {
        if (m->absent >= 0) {
            m->entries[m->absent].hundredths = hundredths;
            return;
        }
        m->absent = (long)m->count;
        add_entry(m, (struct entry){0, 0, 0, hundredths});
        return;
    }
    uint32_t hash = fnv1a(path, length);
    if (m->slot_count) {
        size_t mask = m->slot_count - 1;
        for (size_t at = hash & mask; m->slots[at]; at = (at + 1) & mask) {
            struct entry *e = &m->entries[m->slots[at] - 1];
            if ((long)(m->slots[at] - 1) != m->absent && e->hash == hash && e->length == length &&
                memcmp(m->keys.data + e->key, path, length) == 0) {
                e->hundredths = hundredths;
                return;
            }
        }
    }
    size_t offset = m->keys.size;
    append(&m->keys, path, length);
    add_entry(m, (struct entry){offset, length, hash, hundredths});
}

/* ---- the block ---- */

static const char chart_text[] =
    "CHART velquor-excessive-cpu.utilization '' 'Excessive CPU utilization' 'Metrics' 'Excessive CPU "
    "utilization' 'velquor-excessive-cpu.utlization' line 60004 60 '' '' 'cpu'\n";
static const char dimension_suffix[] = "_excessive_cpu_utilization";

/* The key as the protocol takes it: "null" for no path, "?" for quotes, line breaks and bytes from 0x80. */
static void put_key(struct output *out, const struct map *m, const struct entry *e, long index) {
    if (index == m->absent) {
        put(out, "null", 4);
        return;
    }
    char clean[link_buffer_bytes];
    const char *key = m->keys.data + e->key;
    for (size_t i = 0; i < e->length; ++i) {
        unsigned char c = (unsigned char)key[i];
        clean[i] = (c == '\'' || c == '\n' || c == '\r' || c >= 0x80) ? '?' : (char)c;
    }
    put(out, clean, e->length);
}

static void put_hundredths(struct output *out, int64_t hundredths) {
    char digits[32];
    char *end = digits + sizeof digits;
    char *at = end;
    int negative = hundredths < 0;
    uint64_t magnitude = negative ? (uint64_t)(-hundredths) : (uint64_t)hundredths;
    for (int place = 0; place < 3 || magnitude > 0; ++place) {
        if (place == 2) *--at = '.';
        *--at = (char)('0' + magnitude % 10);
        magnitude /= 10;
    }
    if (negative) *--at = '-';
    put(out, at, (size_t)(end - at));
}

static void write_block(const struct map *m) {
    static struct output out;
    put_text(&out, chart_text);
    for (size_t i = 0; i < m->count; ++i) {
        if (i > 0) put(&out, "\n", 1);
        put_text(&out, "DIMENSION '");
        put_key(&out, m, &m->entries[i], (long)i);
        put_text(&out, "_excessive_cpu_utilization' '");
        put_key(&out, m, &m->entries[i], (long)i);
        put_text(&out, "_excessive_cpu_utilization' absolute 1 1");
    }
    put_text(&out, "\nBEGIN velquor-excessive-cpu.utilization 0\n");
    for (size_t i = 0; i < m->count; ++i) {
        if (i > 0) put(&out, "\n", 1);
        put_text(&out, "SET '");
        put_key(&out, m, &m->entries[i], (long)i);
        put(&out, dimension_suffix, sizeof dimension_suffix - 1);
        put_text(&out, "' = ");
        put_hundredths(&out, m->entries[i].hundredths);
    }
    put_text(&out, "\nEND\n\n");
    write_all(out.buffer, out.used);
}

/* ---- the pass ---- */

static void examine(const char *pid, double threshold, struct bytes *text, struct map *m) {
    char path[4200];
    size_t pid_length = strlen(pid);
    if (pid_length > sizeof path - 16) return;
    memcpy(path, "/proc/", 6);
    memcpy(path + 6, pid, pid_length);
    memcpy(path + 6 + pid_length, "/stat", 6);
    if (!read_stat(path, text)) return;
    const char *line = text->data;
    const char *newline = memchr(line, '\n', text->size);
    size_t size = newline ? (size_t)(newline - line) : text->size;
    float user = field_at(line, size, 13);
    float system = field_at(line, size, 14);
    float start = field_at(line, size, 21);

    memcpy(path + 6 + pid_length, "/exe", 5);
    char target[link_buffer_bytes];
    ssize_t length = readlink(path, target, sizeof target);
    if (length == link_buffer_bytes) length = link_buffer_bytes - 1;

    int64_t hundredths = percentage_hundredths(user, system, start);
    if (!((double)(float)((double)hundredths / 100.0) > threshold)) return;
    merge(m, length < 0 ? NULL : target, length < 0 ? 0 : (size_t)length, hundredths);
}

int main(void) {
    double threshold = read_threshold();
    size_t count;
    struct bytes names = list_processes(&count);
    struct bytes text = {0};
    struct map m = {.absent = -1};
    for (size_t at = 0; at < names.size; at += strlen(names.data + at) + 1) examine(names.data + at, threshold, &text, &m);
    write_block(&m);
    return 0;
}
