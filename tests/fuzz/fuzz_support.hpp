#pragma once

// What the fuzz targets share: a scratch directory for inputs that must be files, and the report
// of a disagreement between the code and its judge.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace quillmark_fuzz {

// The bytes as a C string literal body: printable ASCII stays, everything else is \xNN.
inline std::string escaped(std::string_view bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && byte != '\\' && byte != '"') {
            out += c;
        } else {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 15];
        }
    }
    return out;
}

// Stops the run as a finding: libFuzzer saves the input that got here.
[[noreturn]] inline void disagree(std::string_view what, std::string_view input) {
    std::fprintf(stderr, "\n*** %.*s\n*** input: \"%s\"\n", static_cast<int>(what.size()), what.data(),
                 escaped(input).c_str());
    std::abort();
}

// A fresh directory under $TMPDIR, removed when the process ends normally.
class scratch_tree {
public:
    scratch_tree() {
        std::string dir = (std::filesystem::temp_directory_path() / "quillmark-fuzz-XXXXXX").string();
        if (mkdtemp(dir.data()) == nullptr) std::abort();
        root_ = dir;
    }
    scratch_tree(const scratch_tree&) = delete;
    scratch_tree& operator=(const scratch_tree&) = delete;
    ~scratch_tree() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    const std::filesystem::path& root() const { return root_; }

    // Makes the file at `relative` hold exactly `bytes`, creating its directories on first use.
    void write(const std::filesystem::path& relative, std::string_view bytes) const {
        const std::filesystem::path path = root_ / relative;
        std::filesystem::create_directories(path.parent_path());
        // Overwritten in place and then cut: ext4 flushes a file truncated to zero and rewritten at its
        // close, which would make every input wait for the disk.
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) std::abort();
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
            if (n <= 0) std::abort();
            done += static_cast<std::size_t>(n);
        }
        if (ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) std::abort();
        close(fd);
    }

private:
    std::filesystem::path root_;
};

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Bytes read from the process file system as the readers turn them into text: bytes below 0x80
// as they are, each byte from 0x80 up as U+FFFD in UTF-8.
inline std::string proc_text(std::string_view bytes) {
    std::string text;
    for (const char c : bytes) {
        if (static_cast<unsigned char>(c) < 0x80) {
            text += c;
        } else {
            text += "\xEF\xBF\xBD";
        }
    }
    return text;
}

}  // namespace quillmark_fuzz
