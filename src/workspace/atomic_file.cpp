#include "workspace/atomic_file.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "core/ids.h"

namespace orvel {

namespace {

std::string os_error_text(int code) { return std::system_category().message(code); }

Status sync_folder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(os_error_text(errno));
    const int result = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (result != 0) return fail(os_error_text(error));
    return {};
}

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

}  // namespace

Status replace_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
    const auto folder = path.parent_path();
    const auto temporary = folder / ("." + path.filename().string() + ".tmp-" + new_uuid_v4_hex());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return fail(os_error_text(errno));
    auto written = write_all(fd, bytes);
    if (written && ::fsync(fd) != 0) written = fail(os_error_text(errno));
    if (::close(fd) != 0 && written) written = fail(os_error_text(errno));
    if (written && ::rename(temporary.c_str(), path.c_str()) != 0) written = fail(os_error_text(errno));
    if (!written) {
        ::unlink(temporary.c_str());
        return written;
    }
    return sync_folder(folder);
}

bool file_holds_bytes(const std::filesystem::path& path, std::string_view bytes) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error) || std::filesystem::file_size(path, error) != bytes.size() ||
        error)
        return false;
    std::ifstream in(path, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return in.good() || in.eof() ? content == bytes : false;
}

Status move_file_durably(const std::filesystem::path& source, const std::filesystem::path& destination) {
    if (::rename(source.c_str(), destination.c_str()) != 0) return fail(os_error_text(errno));
    return sync_folder(destination.parent_path());
}

}  // namespace orvel
