"""A trelm-headless process driven one request at a time: each answer is read before the next
request is sent, so a test can follow a person through the set-up screen."""
import json
import os
import subprocess
import tempfile


class Headless:
    def __init__(self, binary, home, *options, env_extra=None, session_bus=True):
        env = {"HOME": home, "PATH": os.environ.get("PATH", "")}
        if session_bus:
            for name in ("DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"):
                if name in os.environ:
                    env[name] = os.environ[name]
        env.update(env_extra or {})
        self.stderr_file = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([binary, *options], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.stderr_file, env=env)
        self.next_id = 0

    def call(self, cmd, args=None):
        self.next_id += 1
        request = {"id": self.next_id, "cmd": cmd}
        if args is not None:
            request["args"] = args
        self.proc.stdin.write((json.dumps(request, ensure_ascii=False) + "\n").encode())
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise AssertionError("trelm-headless ended without answering " + cmd)
        answer = json.loads(line)
        assert answer["id"] == self.next_id, answer
        return answer

    def close(self):
        """Ends the process; returns its standard error as text."""
        self.proc.stdin.close()
        self.proc.wait(timeout=60)
        self.proc.stdout.close()
        self.stderr_file.seek(0)
        text = self.stderr_file.read().decode()
        self.stderr_file.close()
        return text


def db_file_bytes(home):
    """The database and its side files as they are on disk."""
    folder = os.path.join(home, ".local", "share", "trelm")
    data = b""
    if os.path.isdir(folder):
        for name in os.listdir(folder):
            with open(os.path.join(folder, name), "rb") as f:
                data += f.read()
    return data
