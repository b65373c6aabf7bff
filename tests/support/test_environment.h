// What every test needs around the fake service: certificates, a private working directory,
// the transport that reaches the fake, and a capture of the console.
#pragma once

#include "core/transport/endpoint_settings.h"
#include "core/job/job_types.h"

#include <sys/resource.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

class fake_flickr;

// Where make_test_certificates.sh left ca.pem, server.pem and other-host.pem.
std::filesystem::path test_certificate_dir();

// Makes the certificates when a run has not made them yet (the benchmark runs without ctest).
void ensure_test_certificates();

// A fresh empty directory that is the working directory while this lives.
class scoped_working_directory {
public:
    scoped_working_directory();
    ~scoped_working_directory();
    scoped_working_directory(const scoped_working_directory&) = delete;
    scoped_working_directory& operator=(const scoped_working_directory&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path previous_;
    std::filesystem::path path_;
};

// While this lives, the calling thread obeys file permissions as any user does, even as root:
// it sets aside the capabilities that override them, and takes them back at its end. A folder
// made read-only then takes no file, as on a read-only disk.
class file_permissions_obeyed {
public:
    file_permissions_obeyed();
    ~file_permissions_obeyed();
    file_permissions_obeyed(const file_permissions_obeyed&) = delete;
    file_permissions_obeyed& operator=(const file_permissions_obeyed&) = delete;

private:
    unsigned effective_[2] = {};
};

std::string read_whole_file(const std::filesystem::path& file);

// The names in a folder, sorted; none when there is no such folder.
std::vector<std::string> list_files(const std::filesystem::path& folder);
// The same but the job file and the manifest, which every job writes in its folder as it starts:
// what a test of the photos a job left compares.
std::vector<std::string> list_files_but_job_files(const std::filesystem::path& folder);

// The names in a folder that begin with a dot, as temporary files do.
std::vector<std::string> list_hidden_files(const std::filesystem::path& folder);

// How often part stands in text, overlaps counted.
int count_occurrences(const std::string& text, const std::string& part);

// The piece count times over, as long texts are made of a character.
std::string repeat(const std::string& piece, std::size_t count);

// A reporter that prints progress as the program does and only notes the boxes it would show.
struct recorded_messages {
    struct shown_box {
        std::string title;
        std::string text;
    };
    std::vector<shown_box> shown;
    // What each job's end said of the key's last hour.
    std::vector<std::optional<std::size_t>> call_budgets;
    // And how many of this process's calls the ledger could not take.
    std::vector<std::size_t> calls_unwritten;
    // The lines shown in place of the progress line: waits for the key's hour, windows walked.
    std::vector<std::string> status_lines;

    // The reporter refers to this recorder, which must outlive it.
    job_reporter record();
};

// Trusts only the test CA and sends every connection, whatever the host, to the fake: each host
// to the address the fake serves it on.
transport_settings fake_transport(const fake_flickr& fake);
transport_settings fake_transport(int port);
// The same for the named hosts alone, each to its own address, and every other host to the
// fake's address for hosts without one: libcurl reads the list at every transfer, so that a job
// measured by its instructions pays for the hosts it uses, as it pays for none in real use.
transport_settings fake_transport(int port, const std::vector<std::string>& hosts);

// Sends standard output and standard error to files while this lives.
class captured_output {
public:
    captured_output();
    ~captured_output();
    captured_output(const captured_output&) = delete;
    captured_output& operator=(const captured_output&) = delete;

    // Ends the capture (once) and returns what was written to each stream.
    std::string standard_output();
    std::string standard_error();

private:
    void finish();

    std::filesystem::path directory_;
    int saved_stdout_ = -1;
    int saved_stderr_ = -1;
    bool finished_ = false;
    std::string stdout_text_;
    std::string stderr_text_;
};

// Limits the size of every file this process writes while it lives, as a full disk does: a write
// past the limit fails with EFBIG instead of ending the process.
class scoped_file_size_limit {
public:
    explicit scoped_file_size_limit(rlim_t bytes);
    ~scoped_file_size_limit();
    scoped_file_size_limit(const scoped_file_size_limit&) = delete;
    scoped_file_size_limit& operator=(const scoped_file_size_limit&) = delete;

private:
    rlimit previous_ {};
    void (*previous_handler_)(int) = nullptr;
};
