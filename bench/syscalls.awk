# Counts the system calls of one program in a trace written by `strace -f -qq -o FILE`, split into
# those made for the processes (the open of /proc/ID/stat, the reads and the close of the file it
# opened, the readlink of /proc/ID/exe) and the rest of the run. Prints one line of assignments,
#   total per_process open_ok open_failed read close readlink_ok readlink_failed ids
#   other (the calls of the rest of the run) writes written (to standard output),
# and a second line with the calls of the rest of the run by name: "mmap=22 openat=7 ...".

function result(line,    at) {
    at = match(line, /\) += [-0-9]+/)
    if (at == 0) return "?"
    return substr(line, RSTART + index(substr(line, RSTART), "=") + 1) + 0
}

# The first argument of the call, which for read and close is the file descriptor.
function first_argument(line) {
    return substr(line, index(line, "(") + 1) + 0
}

# Whether the quoted path in `line` is "/proc/ID/LEAF" with an ID that holds a digit.
function process_path(line, leaf,    pattern) {
    pattern = "\"/proc/[^/\"]*[0-9][^/\"]*/" leaf "\""
    return match(line, pattern) > 0
}

BEGIN {
    total = 0; open_ok = 0; open_failed = 0; reads = 0; closes = 0
    readlink_ok = 0; readlink_failed = 0; writes = 0; written = 0
}

/^[0-9]+ +\+\+\+ / || /^[0-9]+ +--- / || / resumed>/ { next }

{
    line = $0
    sub(/^[0-9]+ +/, "", line)
    name = substr(line, 1, index(line, "(") - 1)
    if (name == "") next
    ++total
    value = result(line)
    per = 0
    if ((name == "openat" || name == "open") && process_path(line, "stat")) {
        per = 1
        if (value >= 0) { ++open_ok; stat_fd[value] = 1; id = line; sub(/\/stat".*/, "", id); ids[id] = 1 }
        else ++open_failed
    } else if (name == "read" && (first_argument(line) in stat_fd)) {
        per = 1; ++reads
    } else if (name == "close" && (first_argument(line) in stat_fd)) {
        per = 1; ++closes; delete stat_fd[first_argument(line)]
    } else if (name == "readlink" && process_path(line, "exe")) {
        per = 1
        if (value >= 0) ++readlink_ok
        else ++readlink_failed
    }
    if (!per) {
        other[name]++
        if (name == "write" && first_argument(line) == 1) { ++writes; if (value > 0) written += value }
    }
}

END {
    per_process = open_ok + open_failed + reads + closes + readlink_ok + readlink_failed
    count = 0
    for (id in ids) ++count
    printf "total=%d per_process=%d open_ok=%d open_failed=%d read=%d close=%d readlink_ok=%d readlink_failed=%d",
        total, per_process, open_ok, open_failed, reads, closes, readlink_ok, readlink_failed
    printf " ids=%d other=%d writes=%d written=%d\n", count, total - per_process, writes, written
    calls = ""
    for (name in other) calls = calls (calls == "" ? "" : " ") name "=" other[name]
    print calls
}
