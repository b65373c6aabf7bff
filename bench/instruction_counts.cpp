/*
 * Runs a program under callgrind and returns the instructions counted while a chosen function ran.
 * count_instructions makes a fresh folder, has a forked child run valgrind with its log and output
 * files there, then adds up the total that read_callgrind_total finds in each output file. The
 * folder is removed on success and on failure alike, so whatever is needed from it has to be read
 * first.
 */
#include "bench/instruction_counts.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace {

std::string read_text(const std::filesystem::path& file)
{
    std::ifstream stream(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

std::filesystem::path make_output_folder()
{
    // mkdtemp overwrites the X's in this buffer, so the string must be writable, and it holds the
    // real folder name afterwards.
    std::string pattern
        = (std::filesystem::temp_directory_path() / "vantrelle-callgrind-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    return pattern;
}

// valgrind in a child of its own, with the program's output sent nowhere; its exit status.
int run_valgrind(const std::vector<std::string>& command)
{
    // These pointers borrow the strings of command, which must stay unchanged until the exec; the
    // null added last ends the list for execvp.
    std::vector<char*> arguments;
    for (const std::string& argument : command)
        arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    // What the caller has printed goes out once, not again from the child.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0)
        throw std::system_error(errno, std::generic_category(), "fork");
    // The child must leave by exec or _exit: returning or throwing here would run the caller's
    // code a second time.
    if (child == 0) {
        if (std::FILE* nowhere = std::freopen("/dev/null", "w", stdout); !nowhere)
            ::_exit(126);
        ::execvp(arguments[0], arguments.data());
        ::_exit(127);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child)
        throw std::system_error(errno, std::generic_category(), "waitpid");
    // A death by signal becomes 128 plus its number, so signal 9 gives 137 and can't pass for
    // success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Every process writes a file of its own, and one that never entered the function counts none.
std::uint64_t add_up_outputs(const std::filesystem::path& folder)
{
    std::uint64_t total = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        // The folder also holds valgrind.log, which has no total.
        if (!entry.path().filename().string().starts_with("callgrind."))
            continue;
        const auto counted = read_callgrind_total(read_text(entry.path()));
        if (!counted)
            throw std::runtime_error("callgrind wrote no total in " + entry.path().string());
        total += *counted;
    }
    return total;
}

}

std::optional<std::uint64_t> read_callgrind_total(std::string_view output)
{
    std::optional<std::uint64_t> summary;
    std::istringstream lines { std::string(output) };
    std::string line;
    while (std::getline(lines, line)) {
        // A "totals:" figure wins at once, while a "summary:" one is kept until the end: "summary:
        // 900" followed by "totals: 1000" gives 1000.
        for (const std::string_view label : { "totals:", "summary:" }) {
            if (!line.starts_with(label))
                continue;
            // Only the first figure counts: "totals: 1200 30" gives 1200.
            std::istringstream figures(line.substr(label.size()));
            std::uint64_t value = 0;
            if (!(figures >> value))
                return std::nullopt;
            if (label == "totals:")
                return value;
            summary = value;
        }
    }
    return summary;
}

std::uint64_t count_instructions(const std::filesystem::path& program,
    const std::vector<std::string>& arguments, const std::string& function_pattern)
{
    const std::filesystem::path folder = make_output_folder();
    const std::filesystem::path log = folder / "valgrind.log";
    // Valgrind replaces %p with the process id, which keeps forked processes from sharing a file.
    // Its options must precede the program, whose own arguments follow.
    std::vector<std::string> command { "valgrind", "--tool=callgrind",
        "--toggle-collect=" + function_pattern,
        "--callgrind-out-file=" + (folder / "callgrind.%p").string(), "--log-file=" + log.string(),
        program.string() };
    command.insert(command.end(), arguments.begin(), arguments.end());
    try {
        const int status = run_valgrind(command);
        // The log is read into the message before the handler below deletes it.
        if (status != 0)
            throw std::runtime_error("valgrind ended with status " + std::to_string(status)
                + (status == 127 ? " (is valgrind installed?)" : "") + ": " + read_text(log));
        const std::uint64_t total = add_up_outputs(folder);
        std::filesystem::remove_all(folder);
        return total;
    } catch (...) {
        // The overload that takes an error code doesn't throw, so a failed removal can't replace
        // the exception being passed on.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        throw;
    }
}
