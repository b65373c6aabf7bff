// The process-wide set-up libcurl asks for: its global init, and SIGPIPE ignored, done once.
#pragma once

// Held by the main function of every program that makes transfers (the program's start-up, the
// tests' mains and the benchmark), for as long as any transfer may run. Its creation runs
// curl_global_init and ignores SIGPIPE; its end runs curl_global_cleanup. Every transfer sets
// CURLOPT_NOSIGNAL, whose documentation leaves SIGPIPE to the program: without this, a peer that
// closes a TLS connection while a request is being written would end the process.
struct libcurl_process {
    libcurl_process();
    ~libcurl_process();
    libcurl_process(const libcurl_process&) = delete;
    libcurl_process& operator=(const libcurl_process&) = delete;
};
