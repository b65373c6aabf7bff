// An HTTP/2 front for the fake Flickr: nghttpx on loopback, started and stopped by the test.
#pragma once

#include "core/transport/endpoint_settings.h"

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>

class fake_flickr;

// nghttpx in a process of its own, serving HTTP/2 over TLS with the test certificate on every
// one of the fake's addresses and the same port, and passing every request on to the fake over
// HTTP/1.1 and TLS: REST calls to the fake's REST address, everything else to its image
// address. Its configuration is written into a folder of its own; the process is ended and
// waited for when this goes, and killed by the kernel should the test process die first.
class http2_front {
public:
    // How a front given requests per connection ends each: with GOAWAY once it has answered
    // them, leaving the streams past them unprocessed, or by dropping the connection once it has
    // passed the last of them on to the fake, unanswered.
    enum class connection_end { goaway, cut_off };

    // The front advertises the streams a connection may carry at once in its SETTINGS, as
    // nghttpx's own default does unless told otherwise. Given requests per connection, it ends
    // each connection once it has taken that many, as a front that rotates its connections
    // does; 0 leaves them unbounded.
    explicit http2_front(const fake_flickr& fake, int max_concurrent_streams = 100,
        int requests_per_connection = 0, connection_end end = connection_end::goaway);
    // For a fake in another process, which listens on this port.
    explicit http2_front(int fake_port, int max_concurrent_streams = 100,
        int requests_per_connection = 0, connection_end end = connection_end::goaway);
    ~http2_front();
    http2_front(const http2_front&) = delete;
    http2_front& operator=(const http2_front&) = delete;

    int port() const { return port_; }
    // Where its configuration and log are, which its command line names.
    const std::filesystem::path& folder() const { return directory_; }

private:
    bool try_start(int fake_port, int port);
    void stop();

    std::filesystem::path directory_;
    pid_t pid_ = -1;
    int port_ = 0;
    int max_concurrent_streams_ = 100;
    int requests_per_connection_ = 0;
    connection_end end_ = connection_end::goaway;
};

// Like fake_transport(fake), but every connection reaches the fake through the front.
transport_settings front_transport(const http2_front& front);

// What the front's log says of the clients' connections to one host, named as they named it in
// TLS: how many there were, how many of them began with a full TLS handshake rather than a
// resumed one, and the protocols they spoke ("HTTP/2", "HTTP/1.1"), comma-separated.
struct front_connections {
    int connections = 0;
    int full_handshakes = 0;
    std::string protocols;
};

// By host, for the requests the front has answered so far.
std::map<std::string, front_connections> read_front_connections(const http2_front& front);
