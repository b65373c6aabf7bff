// Preloaded into a process, records its fsync, fdatasync and rename calls, so that a test can
// check from outside the order in which a job puts its files on the disk.
//
// Each call is one line appended to the file named by SYNC_RECORDER_LOG, written whole with one
// write so that the lines of threads never mix, its fields apart by tabs:
//     sync <absolute path>            a successful fsync or fdatasync of a file or a folder
//     rename <absolute from> <to>     a successful rename
// Paths are resolved as the call saw them, before a rename moves its file.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

template <typename function> function find_next(const char* name)
{
    return reinterpret_cast<function>(dlsym(RTLD_NEXT, name));
}

void append_line(const std::string& line)
{
    static const int log = [] {
        const char* path = getenv("SYNC_RECORDER_LOG");
        return path ? open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644) : -1;
    }();
    if (log < 0)
        return;
    const std::string whole = line + "\n";
    ssize_t written = write(log, whole.data(), whole.size());
    (void)written;
}

std::string resolve_descriptor(int descriptor)
{
    char target[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(descriptor);
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    return length < 0 ? "(unknown)" : std::string(target, static_cast<std::size_t>(length));
}

// The folder part through realpath, so that a path reads the same however the call named it.
std::string resolve_path(int folder_descriptor, const char* path)
{
    std::string full = path;
    if (full.empty() || full[0] != '/') {
        char cwd[PATH_MAX];
        const std::string base = folder_descriptor != AT_FDCWD
            ? resolve_descriptor(folder_descriptor)
            : getcwd(cwd, sizeof cwd) ? std::string(cwd)
                                      : std::string(".");
        full = base + "/" + full;
    }
    const std::size_t slash = full.rfind('/');
    const std::string folder = slash == 0 ? "/" : full.substr(0, slash);
    char resolved[PATH_MAX];
    if (!realpath(folder.c_str(), resolved))
        return full;
    return std::string(resolved) + full.substr(slash);
}

void note_sync(int result, int descriptor)
{
    if (result == 0)
        append_line("sync\t" + resolve_descriptor(descriptor));
}

void note_rename(int result, const std::string& from, const std::string& to)
{
    if (result == 0)
        append_line("rename\t" + from + "\t" + to);
}

}

extern "C" {

int fsync(int descriptor)
{
    static const auto next = find_next<int (*)(int)>("fsync");
    const int result = next(descriptor);
    const int saved = errno;
    note_sync(result, descriptor);
    errno = saved;
    return result;
}

int fdatasync(int descriptor)
{
    static const auto next = find_next<int (*)(int)>("fdatasync");
    const int result = next(descriptor);
    const int saved = errno;
    note_sync(result, descriptor);
    errno = saved;
    return result;
}

int renameat2(
    int from_folder, const char* from, int to_folder, const char* to, unsigned flags) noexcept
{
    static const auto next
        = find_next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    const std::string from_path = resolve_path(from_folder, from);
    const std::string to_path = resolve_path(to_folder, to);
    const int result = next(from_folder, from, to_folder, to, flags);
    const int saved = errno;
    note_rename(result, from_path, to_path);
    errno = saved;
    return result;
}

int renameat(int from_folder, const char* from, int to_folder, const char* to) noexcept
{
    static const auto next = find_next<int (*)(int, const char*, int, const char*)>("renameat");
    const std::string from_path = resolve_path(from_folder, from);
    const std::string to_path = resolve_path(to_folder, to);
    const int result = next(from_folder, from, to_folder, to);
    const int saved = errno;
    note_rename(result, from_path, to_path);
    errno = saved;
    return result;
}

int rename(const char* from, const char* to) noexcept
{
    static const auto next = find_next<int (*)(const char*, const char*)>("rename");
    const std::string from_path = resolve_path(AT_FDCWD, from);
    const std::string to_path = resolve_path(AT_FDCWD, to);
    const int result = next(from, to);
    const int saved = errno;
    note_rename(result, from_path, to_path);
    errno = saved;
    return result;
}
}
