"""A loopback HTTP server that hands out prepared files, for the tests of the download scripts."""
import http.server


class Handler(http.server.BaseHTTPRequestHandler):
    # path -> (status, body, Content-Length to announce or None for the body's own length)
    routes = {}
    requests = []

    def do_GET(self):
        Handler.requests.append(self.path)
        status, body, length = Handler.routes.get(self.path, (404, b"", None))
        self.send_response(status)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def log_message(self, *args):
        pass
