#include "support/http2_front.h"

#include "support/fake_flickr.h"
#include "support/test_environment.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// nghttpx needs a few tens of milliseconds to listen; a loaded machine may take far longer.
constexpr auto start_timeout = 20s;
constexpr auto stop_timeout = 5s;
// A port found free may be taken by another process before nghttpx binds it.
constexpr int start_attempts = 10;

// A port free on the first address for the moment; nghttpx fails to start when it is not free on
// both, and another is tried.
int find_free_port()
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener >= 0)
            ::close(listener);
        throw std::system_error(errno, std::generic_category(), "finding a free port");
    }
    ::close(listener);
    return ntohs(address.sin_port);
}

bool accepts_connections(const char* host, int port)
{
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host, &address.sin_addr);
    const bool connected
        = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(client);
    return connected;
}

// The front takes each host on the address the fake serves it on, so that a client groups its
// connections as it would the fake's.
std::vector<std::string> list_front_addresses()
{
    std::vector<std::string> addresses { fake_flickr::image_address };
    for (const auto& [host, address] : fake_flickr::host_addresses())
        addresses.push_back(address);
    return addresses;
}

bool accepts_connections_on_every_address(int port)
{
    for (const std::string& address : list_front_addresses())
        if (!accepts_connections(address.c_str(), port))
            return false;
    return true;
}

// Backends are plain HTTP/1.1 over TLS, verified against the test CA under a name their
// certificate holds. nghttpx keeps the requests' own host, so the fake answers each as its host.
std::string write_configuration(
    const std::filesystem::path& directory, int port, int fake_port, int max_concurrent_streams)
{
    const std::filesystem::path certificates = test_certificate_dir();
    const std::string fake_port_text = std::to_string(fake_port);
    const std::string port_text = std::to_string(port);
    const std::filesystem::path file = directory / "nghttpx.conf";
    std::ofstream configuration(file);
    for (const std::string& address : list_front_addresses())
        configuration << "frontend=" << address << "," << port_text << "\n";
    configuration << "backend=" << fake_flickr::rest_address << "," << fake_port_text
                  << ";api.flickr.com;tls;sni=api.flickr.com\n"
                  << "backend=" << fake_flickr::image_address << "," << fake_port_text
                  << ";;tls;sni=live.staticflickr.com\n"
                  << "private-key-file=" << (certificates / "server.key").string() << "\n"
                  << "certificate-file=" << (certificates / "server.pem").string() << "\n"
                  << "cacert=" << (certificates / "ca.pem").string()
                  << "\n"
                  // One process, so that ending it ends every part of it; no OCSP helper either.
                  << "single-process=yes\n"
                  << "no-ocsp=yes\n"
                  << "no-location-rewrite=yes\n"
                  << "workers=1\n"
                  << "frontend-http2-max-concurrent-streams=" << max_concurrent_streams << "\n"
                  << "errorlog-file=" << (directory / "error.log").string()
                  << "\n"
                  // A line per request: the host its connection was opened for, the client's
                  // port, which tells the connections apart, the protocol it spoke, and "r" when
                  // its TLS handshake resumed a session, "." when it was a full one.
                  << "accesslog-file=" << (directory / "access.log").string() << "\n"
                  << "accesslog-format=$tls_sni $remote_port $protocol_version "
                     "$tls_session_reused\n";
    if (!configuration.flush())
        throw std::runtime_error("could not write " + file.string());
    return file.string();
}

} // namespace

http2_front::http2_front(const fake_flickr& fake, int max_concurrent_streams,
    int requests_per_connection, connection_end end)
    : http2_front(fake.port(), max_concurrent_streams, requests_per_connection, end)
{
}

http2_front::http2_front(
    int fake_port, int max_concurrent_streams, int requests_per_connection, connection_end end)
    : max_concurrent_streams_(max_concurrent_streams)
    , requests_per_connection_(requests_per_connection)
    , end_(end)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "vantrelle-front-XXXXXX");
    if (!::mkdtemp(pattern.data()))
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    directory_ = pattern;
    for (int attempt = 0; attempt < start_attempts; ++attempt)
        if (try_start(fake_port, find_free_port()))
            return;
    const std::string log = read_whole_file(directory_ / "error.log");
    std::filesystem::remove_all(directory_);
    throw std::runtime_error("the HTTP/2 front did not start: " + log);
}

http2_front::~http2_front()
{
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

// Starts nghttpx on the port and waits until it listens on every address; false when it ended
// first, as when the port was taken.
bool http2_front::try_start(int fake_port, int port)
{
    // A front that ends its connections after a set number of requests is a script of the
    // tests' own: nghttpx takes such a number as a hint only, and answers every stream the
    // client opened before its GOAWAY reached it.
    std::vector<std::string> words;
    std::string listened;
    for (const std::string& address : list_front_addresses())
        listened += (listened.empty() ? "" : ",") + address;
    if (requests_per_connection_ > 0)
        words = { WORKBOOK_READER_PYTHON, ROTATING_FRONT_SCRIPT, listened, std::to_string(port),
            fake_flickr::rest_address, fake_flickr::image_address, std::to_string(fake_port),
            test_certificate_dir().string(), std::to_string(requests_per_connection_),
            (directory_ / "access.log").string(),
            end_ == connection_end::cut_off ? "cut" : "goaway" };
    else
        words = { NGHTTPX_PROGRAM,
            "--conf=" + write_configuration(directory_, port, fake_port, max_concurrent_streams_) };
    std::vector<char*> arguments;
    for (std::string& word : words)
        arguments.push_back(word.data());
    arguments.push_back(nullptr);
    const std::string start_log_path = (directory_ / "error.log").string();
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0)
        throw std::system_error(errno, std::generic_category(), "fork");
    if (pid_ == 0) {
        // Ended with the test process, however that ends.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(126);
        const int nowhere = ::open("/dev/null", O_RDWR);
        ::dup2(nowhere, STDIN_FILENO);
        ::dup2(nowhere, STDOUT_FILENO);
        // What it says before it has read the configuration's log file.
        const int start_log = ::open(start_log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(start_log, STDERR_FILENO);
        ::signal(SIGPIPE, SIG_DFL);
        ::execv(arguments[0], arguments.data());
        ::_exit(127);
    }
    port_ = port;
    const auto deadline = std::chrono::steady_clock::now() + start_timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        if (accepts_connections_on_every_address(port))
            return true;
        std::this_thread::sleep_for(5ms);
    }
    stop();
    return false;
}

// In its single-process form nghttpx takes SIGTERM's default action and ends at once.
void http2_front::stop()
{
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + stop_timeout;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    pid_ = -1;
}

transport_settings front_transport(const http2_front& front)
{
    return fake_transport(front.port());
}

std::map<std::string, front_connections> read_front_connections(const http2_front& front)
{
    std::map<std::string, std::set<std::string>> ports, protocols, full_handshakes;
    std::istringstream log(read_whole_file(front.folder() / "access.log"));
    std::string host, port, protocol, reused;
    while (log >> host >> port >> protocol >> reused) {
        ports[host].insert(port);
        protocols[host].insert(protocol);
        if (reused != "r")
            full_handshakes[host].insert(port);
    }
    std::map<std::string, front_connections> connections;
    for (const auto& [name, spoken] : protocols) {
        std::string joined;
        for (const std::string& one : spoken)
            joined += (joined.empty() ? "" : ",") + one;
        connections[name] = { .connections = static_cast<int>(ports[name].size()),
            .full_handshakes = static_cast<int>(full_handshakes[name].size()),
            .protocols = joined };
    }
    return connections;
}
