"""An HTTP/2 front that ends each client connection after a set number of requests.

It takes that many requests on a connection, then sends GOAWAY naming the last of them and
answers them; every stream the client opened past it goes unprocessed, as RFC 9113 says of the
streams above GOAWAY's last stream id, and the connection is closed once its answers are out.
Told to cut, it instead passes the last of them on to the fake and then drops the connection
without GOAWAY or an answer, as a server that fails under a request it has processed does.
The requests it takes go on to the fake over HTTP/1.1 and TLS, as nghttpx sends them: REST
calls to the fake's REST address, everything else to its image address, with a Via header that
names HTTP/2. It writes one line per request to its access log in the form nghttpx's front is
configured with: the host named in TLS, the client's port, the protocol, and "r" when its TLS
handshake resumed a session, "." when it was a full one.

Usage: rotating_http2_front.py ADDRESS,ADDRESS... PORT REST_ADDRESS IMAGE_ADDRESS FAKE_PORT
       CERTIFICATE_DIR REQUESTS_PER_CONNECTION ACCESS_LOG goaway|cut
"""

import asyncio
import http.client
import socket
import ssl
import sys

import h2.config
import h2.connection
import h2.events
import h2.exceptions

HOP_BY_HOP = {"connection", "keep-alive", "transfer-encoding", "upgrade", "proxy-connection"}


class Settings:
    def __init__(self, argv):
        self.listen = argv[1].split(",")
        self.port = int(argv[2])
        self.rest_address = argv[3]
        self.image_address = argv[4]
        self.fake_port = int(argv[5])
        self.certificates = argv[6]
        self.requests_per_connection = int(argv[7])
        self.access_log = open(argv[8], "a", buffering=1)
        self.cut = argv[9] == "cut"


def fetch_from_fake(settings, headers):
    """One request to the fake, on a connection of its own; returns status, headers, body."""
    authority = headers.get(":authority", "")
    host = authority.split(":")[0]
    address = settings.rest_address if host == "api.flickr.com" else settings.image_address
    context = ssl.create_default_context(cafile=settings.certificates + "/ca.pem")
    raw = socket.create_connection((address, settings.fake_port))
    sock = context.wrap_socket(raw, server_hostname=host)
    lines = [f"{headers.get(':method', 'GET')} {headers.get(':path', '/')} HTTP/1.1",
             f"Host: {authority}", "Connection: close", "Via: 2 rotating-front"]
    for name, value in headers.items():
        if not name.startswith(":") and name not in HOP_BY_HOP and name != "host":
            lines.append(f"{name}: {value}")
    sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
    response = http.client.HTTPResponse(sock)
    response.begin()
    body = response.read()
    sock.close()
    kept = [(name.lower(), value) for name, value in response.getheaders()
            if name.lower() not in HOP_BY_HOP and name.lower() != "content-length"]
    return response.status, kept, body


class ClientConnection:
    def __init__(self, settings, reader, writer):
        self.settings = settings
        self.reader = reader
        self.writer = writer
        config = h2.config.H2Configuration(client_side=False, header_encoding="utf-8")
        self.h2 = h2.connection.H2Connection(config=config)
        self.taken = 0
        self.answering = 0
        self.going_away = False
        self.last_stream_id = 0
        self.closing = False
        self.unsent = {}  # stream id -> body bytes still to send
        ssl_object = writer.get_extra_info("ssl_object")
        self.sni = getattr(ssl_object, "named_host", None) or "-"
        self.client_port = writer.get_extra_info("peername")[1]
        self.resumed = "r" if ssl_object is not None and ssl_object.session_reused else "."

    def flush(self):
        self.writer.write(self.h2.data_to_send())

    def send_what_the_windows_allow(self):
        for stream_id in list(self.unsent):
            body = self.unsent[stream_id]
            try:
                while body:
                    room = min(self.h2.local_flow_control_window(stream_id),
                               self.h2.max_outbound_frame_size)
                    if room <= 0:
                        break
                    self.h2.send_data(stream_id, body[:room])
                    body = body[room:]
                if not body:
                    self.h2.end_stream(stream_id)
                    del self.unsent[stream_id]
                    self.answering -= 1
                else:
                    self.unsent[stream_id] = body
            except (h2.exceptions.StreamClosedError, h2.exceptions.ProtocolError):
                del self.unsent[stream_id]
                self.answering -= 1
        self.flush()

    async def answer(self, stream_id, headers):
        loop = asyncio.get_running_loop()
        try:
            status, kept, body = await loop.run_in_executor(
                None, fetch_from_fake, self.settings, headers)
        except OSError:
            status, kept, body = 502, [], b""
        if self.settings.cut and stream_id == self.last_stream_id:
            self.writer.transport.abort()
            return
        self.settings.access_log.write(f"{self.sni} {self.client_port} HTTP/2 {self.resumed}\n")
        response = [(":status", str(status))] + kept + [("content-length", str(len(body)))]
        try:
            self.h2.send_headers(stream_id, response)
        except (h2.exceptions.StreamClosedError, h2.exceptions.ProtocolError):
            self.answering -= 1
            self.close_when_done()
            return
        self.unsent[stream_id] = body
        self.send_what_the_windows_allow()
        self.close_when_done()

    def close_when_done(self):
        if self.going_away and self.answering == 0 and not self.closing:
            # h2 sends nothing after GOAWAY, so it goes once the answers are out; the connection
            # stays a moment after it, as a server's graceful shutdown leaves it, so that the
            # client reads GOAWAY before the connection's end.
            self.closing = True
            self.h2.close_connection(last_stream_id=self.last_stream_id)
            self.flush()
            asyncio.get_running_loop().call_later(0.05, self.writer.close)

    def take_request(self, event):
        if self.going_away:
            return  # past GOAWAY's last stream: never processed
        self.taken += 1
        self.answering += 1
        if self.taken >= self.settings.requests_per_connection:
            self.going_away = True
            self.last_stream_id = event.stream_id
        asyncio.ensure_future(self.answer(event.stream_id, dict(event.headers)))

    async def run(self):
        self.h2.initiate_connection()
        self.flush()
        while True:
            data = await self.reader.read(65536)
            if not data:
                break
            try:
                events = self.h2.receive_data(data)
            except h2.exceptions.ProtocolError:
                break
            for event in events:
                if isinstance(event, h2.events.RequestReceived):
                    self.take_request(event)
                elif isinstance(event, h2.events.WindowUpdated):
                    self.send_what_the_windows_allow()
                elif isinstance(event, h2.events.ConnectionTerminated):
                    self.writer.close()
                    return
            self.flush()
        self.writer.close()


async def main():
    settings = Settings(sys.argv)
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(settings.certificates + "/server.pem",
                            settings.certificates + "/server.key")
    context.set_alpn_protocols(["h2"])

    def note_named_host(ssl_object, name, _context):
        ssl_object.named_host = name

    context.sni_callback = note_named_host

    async def serve(reader, writer):
        try:
            await ClientConnection(settings, reader, writer).run()
        except (ConnectionError, ssl.SSLError):
            writer.close()

    servers = [await asyncio.start_server(serve, address, settings.port, ssl=context)
               for address in settings.listen]
    await asyncio.gather(*(server.serve_forever() for server in servers))


if __name__ == "__main__":
    asyncio.run(main())
