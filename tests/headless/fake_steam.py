"""A loopback stand-in for the Steam Web API, shared by the synchronisation tests of the headless
shell and the end-to-end scenario of the window."""
import json
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def owned(*games, count=None):
    return json.dumps({"response": {"game_count": len(games) if count is None else count, "games": list(games)}})


class FakeSteam:
    """Answers from a script (then the last answer again) and records every request, and when the
    last answer was written out in full (`sent_at`, monotonic seconds)."""

    def __init__(self):
        self.script = []
        self.seen = []
        self.sent_at = None
        self.lock = threading.Lock()
        fake = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                with fake.lock:
                    fake.seen.append({"path": self.path, "key": self.headers.get("x-webapi-key")})
                    answer = fake.script.pop(0) if len(fake.script) > 1 else fake.script[0]
                if "during" in answer:
                    answer["during"]()
                body = answer["raw"] if "raw" in answer else answer.get("body", "").encode()
                self.send_response(answer.get("status", 200))
                for name, value in answer.get("headers", {}).items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(answer.get("length", len(body))))
                self.end_headers()
                try:
                    self.wfile.write(body)
                    self.wfile.flush()
                except OSError:
                    return  # the client went away (killed on purpose in the crash tests)
                fake.sent_at = time.monotonic()

            def log_message(self, *args):
                pass

        class Server(ThreadingHTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                pass  # a client killed mid-answer is not the server's failure

        self.server = Server(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def base(self):
        return "http://127.0.0.1:%d" % self.server.server_address[1]

    def endpoints(self, folder):
        """Writes the --endpoints file that points the shells at this fake; returns its path."""
        path = folder + "/endpoints.json"
        with open(path, "w") as f:
            json.dump({"steamWebApi": self.base()}, f)
        return path

    def close(self):
        self.server.shutdown()
        self.server.server_close()
