/*
 * Changes process-wide or thread-wide state for a test and puts it back: the working directory,
 * the standard streams, the thread's capabilities and the file size limit. Each of these is a
 * scope object that saves the old state when it is made and restores it when it ends, so nested
 * ones must end in reverse order. Around them stand the transport settings that lead every host to
 * the fake, a reporter that notes what it is told, and small helpers that read files, folders and
 * text.
 */
#include "support/test_environment.h"

#include "core/disk/error_log.h"
#include "support/fake_flickr.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace {

std::filesystem::path make_temporary_directory(const std::string& prefix)
{
    // mkdtemp writes the final name over the six X's in place, so the pattern must be a writable
    // string, and it holds the real path afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (!mkdtemp(pattern.data()))
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    return pattern;
}

// Points the descriptor at a new file and returns a duplicate of what it pointed at before.
int redirect_descriptor(int descriptor, const std::filesystem::path& file)
{
    // The duplicate is taken before dup2, which closes what the descriptor pointed at; without it
    // the old stream could not be brought back.
    const int saved = dup(descriptor);
    const int target = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (saved < 0 || target < 0 || dup2(target, descriptor) < 0)
        throw std::system_error(errno, std::generic_category(), "redirect " + file.string());
    // The descriptor itself now refers to the open file, so this second handle is no longer
    // needed.
    close(target);
    return saved;
}

void restore_descriptor(int descriptor, int saved)
{
    // dup2 also closes the capture file that the descriptor held until now.
    dup2(saved, descriptor);
    close(saved);
}

} // namespace

std::filesystem::path test_certificate_dir() { return TEST_CERTIFICATE_DIR; }

void ensure_test_certificates()
{
    // This one key stands for the whole set: when it exists the script is not run, even if other
    // files are missing.
    if (std::filesystem::exists(test_certificate_dir() / "other-host.key"))
        return;
    const std::string command = std::string("bash '") + TEST_CERTIFICATE_SCRIPT + "' '"
        + test_certificate_dir().string() + "'";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("could not make the test certificates: " + command);
}

scoped_working_directory::scoped_working_directory()
    : previous_(std::filesystem::current_path())
    , path_(make_temporary_directory("vantrelle-test-"))
{
    // previous_ was read before this, as it is declared first; relative paths in the test resolve
    // in the new directory from here on.
    std::filesystem::current_path(path_);
}

scoped_working_directory::~scoped_working_directory()
{
    // The error_code overloads keep a failed cleanup from throwing out of the destructor. The
    // process leaves the directory before it is removed, so that it does not stand in a deleted
    // one.
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
    std::filesystem::remove_all(path_, ignored);
}

namespace {

// Capabilities are the thread's own, so the raw calls change them for this thread alone.
void read_capabilities(__user_cap_data_struct (&data)[2])
{
    // Process id 0 means the calling thread. Version 3 of the interface splits the capability sets
    // over two 32-bit words, hence the array of two.
    __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
    if (::syscall(SYS_capget, &header, data) != 0)
        throw std::system_error(errno, std::generic_category(), "capget");
}

void write_capabilities(__user_cap_data_struct (&data)[2])
{
    __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
    if (::syscall(SYS_capset, &header, data) != 0)
        throw std::system_error(errno, std::generic_category(), "capset");
}

}

file_permissions_obeyed::file_permissions_obeyed()
{
    __user_cap_data_struct data[2] {};
    read_capabilities(data);
    effective_[0] = data[0].effective;
    effective_[1] = data[1].effective;
    // Each lies in the first word; permitted keeps them, so that they can be taken back.
    for (int capability : { CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER })
        data[0].effective &= ~(1u << capability);
    // The three capabilities are numbers 1, 2 and 3, so the loop has cleared the bits 0xe and left
    // the others as they were.
    write_capabilities(data);
}

file_permissions_obeyed::~file_permissions_obeyed()
{
    // This must run on the thread that made the object, since the calls act on the calling thread.
    // The sets are read anew, so that only the effective words change. A failure is printed,
    // because an exception leaving a destructor would end the process.
    __user_cap_data_struct data[2] {};
    try {
        read_capabilities(data);
        data[0].effective = effective_[0];
        data[1].effective = effective_[1];
        write_capabilities(data);
    } catch (const std::system_error& failure) {
        std::cerr << "could not take the capabilities back: " << failure.what() << '\n';
    }
}

transport_settings fake_transport(int port, const std::vector<std::string>& hosts)
{
    transport_settings transport;
    transport.trust_root_file = (test_certificate_dir() / "ca.pem").string();
    // Entries have the form host:port:target host:target port, and an empty port matches every
    // port. With port 8443, a named host becomes "host::address:8443", whatever port its URL uses.
    const std::string port_text = std::to_string(port);
    // curl takes the first entry that matches; the empty host of the last matches every host.
    for (const std::string& host : hosts)
        transport.connect_to.push_back(
            host + "::" + fake_flickr::find_address(host) + ":" + port_text);
    // This catch-all must stay last: placed earlier, it would win over the entries of the named
    // hosts.
    transport.connect_to.push_back(
        "::" + std::string(fake_flickr::image_address) + ":" + port_text);
    return transport;
}

transport_settings fake_transport(int port)
{
    std::vector<std::string> hosts;
    for (const auto& [host, address] : fake_flickr::host_addresses())
        hosts.push_back(host);
    return fake_transport(port, hosts);
}

transport_settings fake_transport(const fake_flickr& fake) { return fake_transport(fake.port()); }

captured_output::captured_output()
    : directory_(make_temporary_directory("vantrelle-output-"))
{
    // Text still buffered from before the capture is sent to the real streams first; otherwise it
    // would land in the capture files.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    saved_stdout_ = redirect_descriptor(STDOUT_FILENO, directory_ / "stdout");
    saved_stderr_ = redirect_descriptor(STDERR_FILENO, directory_ / "stderr");
}

captured_output::~captured_output()
{
    finish();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

std::string captured_output::standard_output()
{
    finish();
    return stdout_text_;
}

std::string captured_output::standard_error()
{
    finish();
    return stderr_text_;
}

void captured_output::finish()
{
    if (finished_)
        return;
    // Set before the work, so that a later call, or the destructor, never restores from saved
    // descriptors that are already closed.
    finished_ = true;
    // The order matters: buffers are flushed while the descriptors still point at the files, then
    // the streams are restored, and only then are the files read, so that the texts are complete.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    restore_descriptor(STDOUT_FILENO, saved_stdout_);
    restore_descriptor(STDERR_FILENO, saved_stderr_);
    stdout_text_ = read_whole_file(directory_ / "stdout");
    stderr_text_ = read_whole_file(directory_ / "stderr");
}

std::string read_whole_file(const std::filesystem::path& file)
{
    // A file that can't be opened reads as an empty string, so callers can't tell it from an empty
    // file.
    std::ifstream stream(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

std::vector<std::string> list_files(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    if (!std::filesystem::is_directory(folder))
        return names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // directory_iterator gives no fixed order, so tests that compare whole lists depend on this
    // sort.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> list_files_but_job_files(const std::filesystem::path& folder)
{
    std::vector<std::string> names = list_files(folder);
    std::erase_if(names, [](const std::string& name) {
        return name.ends_with("_job.json") || name.ends_with("_photos.csv");
    });
    return names;
}

std::vector<std::string> list_hidden_files(const std::filesystem::path& folder)
{
    // Unlike list_files, this raises when the folder does not exist, and the names come in
    // whatever order the iterator gives.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().starts_with("."))
            names.push_back(entry.path().filename().string());
    return names;
}

int count_occurrences(const std::string& text, const std::string& part)
{
    int count = 0;
    // The search resumes one character after the last match, not after its end, so "aa" is found
    // twice in "aaa". An empty part matches at every position and at the end: 3 times in "ab".
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

std::string repeat(const std::string& piece, std::size_t count)
{
    std::string text;
    for (std::size_t index = 0; index < count; ++index)
        text += piece;
    return text;
}

job_reporter recorded_messages::record()
{
    // Lines are printed and error records logged for real, while boxes, status lines and call
    // budgets are only appended to this object's vectors through the captured pointer.
    return {
        .print_line = print_on_standard_output,
        .show_warning =
            [this](const std::string& title, const std::string& text) {
                shown.push_back({ title, text });
            },
        .show_status_line = [this](const std::string& line) { status_lines.push_back(line); },
        .show_call_budget =
            [this](const call_count& count) {
                call_budgets.push_back(count.calls_last_hour);
                calls_unwritten.push_back(count.calls_unwritten);
            },
        .log_record = log_error_record,
    };
}

scoped_file_size_limit::scoped_file_size_limit(rlim_t bytes)
{
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    // SIGXFSZ ends the process by default. It is ignored before the limit drops, so that no write
    // can meet the limit while the signal still kills.
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = previous_;
    // Only the soft limit changes. The hard limit stays, which is what lets an ordinary user raise
    // the soft one again at the end.
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
}

scoped_file_size_limit::~scoped_file_size_limit()
{
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    // The handler comes back last, once the old limit is in force, for the same reason in reverse.
    std::signal(SIGXFSZ, previous_handler_);
}
