"""A loopback stand-in for the Steam Web API, shared by the synchronisation tests of the headless
shell and the end-to-end scenario of the window."""
import json
import threading
import time

from harness import LoopbackServer, respond


def owned(*games, count=None):
    return json.dumps({"response": {"game_count": len(games) if count is None else count, "games": list(games)}})


class FakeSteam(LoopbackServer):
    """Answers from a script (then the last answer again) and records every request, and when the
    last answer was written out in full (`sent_at`, monotonic seconds)."""

    def __init__(self):
        self.script = []
        self.seen = []
        self.sent_at = None
        self.lock = threading.Lock()
        super().__init__()

    def get(self, request):
        with self.lock:
            self.seen.append({"path": request.path, "key": request.headers.get("x-webapi-key")})
            answer = self.script.pop(0) if len(self.script) > 1 else self.script[0]
        if "during" in answer:
            answer["during"]()
        body = answer["raw"] if "raw" in answer else answer.get("body", "").encode()
        if respond(request, answer.get("status", 200), body, answer.get("headers"), answer.get("length")):
            self.sent_at = time.monotonic()

    def endpoints(self, folder):
        """Writes the --endpoints file that points the shells at this fake; returns its path."""
        path = folder + "/endpoints.json"
        with open(path, "w") as f:
            json.dump({"steamWebApi": self.base()}, f)
        return path
