#!/usr/bin/env python3
"""Drives trelm-headless through its line protocol: the answers a page would get."""
import json
import os
import subprocess
import tempfile
import unittest
import harness

HEADLESS = None
FIRST = "76561197960265729"


def run(lines, *options, env_extra=None):
    """Sends the lines, returns (answers by id, raw lines, stderr, exit status)."""
    with tempfile.TemporaryDirectory() as home:
        env = {"HOME": home, "PATH": os.environ.get("PATH", "")}
        env.update(env_extra or {})
        text = "".join((l if isinstance(l, str) else json.dumps(l, ensure_ascii=False)) + "\n" for l in lines)
        proc = subprocess.run([HEADLESS, *options], input=text.encode(), capture_output=True, env=env, timeout=60)
        out = [json.loads(l) for l in proc.stdout.decode().splitlines()]
        by_id = {}
        for o in out:
            by_id.setdefault(json.dumps(o.get("id")), o)
        return by_id, out, proc.stderr.decode(), proc.returncode


def answer(by_id, key):
    return by_id[json.dumps(key)]


class Commands(unittest.TestCase):
    def test_answers(self):
        cases = [
            # (request without id, expected answer key, expected value)
            ({"cmd": "get_demo_availability"}, "ok", False),
            ({"cmd": "get_demo_availability", "args": {"x": [1, None], "source": "demo"}}, "ok", False),
            ({"cmd": "validate_steam_id", "args": {"input": " " + FIRST + "\t"}}, "ok", FIRST),
            ({"cmd": "validate_steam_id", "args": {"input": "https://steamcommunity.com/profiles/" + FIRST + "/"}}, "ok", FIRST),
            ({"cmd": "validate_steam_id", "args": {}}, "error",
             "invalid args `input` for command `validate_steam_id`: command validate_steam_id missing required key input"),
            ({"cmd": "validate_steam_id", "args": {"input": 17}}, "error",
             "invalid args `input` for command `validate_steam_id`: invalid type: integer `17`, expected a string"),
            ({"cmd": "get_library", "args": {"source": "demo"}}, "error",
             {"kind": "demoUnavailable", "message": "Le mode démo n’est disponible qu’en développement."}),
            ({"cmd": "get_library", "args": {"source": "Steam"}}, "error",
             "invalid args `source` for command `get_library`: unknown variant `Steam`, expected `demo` or `steam`"),
            ({"cmd": "get_library", "args": {}}, "error",
             "invalid args `source` for command `get_library`: command get_library missing required key source"),
            ({"cmd": "nope"}, "error", "Command nope not allowed by ACL"),
            ({"cmd": "Get_demo_availability"}, "error", "Command Get_demo_availability not allowed by ACL"),
            ({"cmd": "get_demo_availability", "window": "other"}, "error", "Command get_demo_availability not allowed by ACL"),
            ({"cmd": "get_demo_availability", "remote": True}, "error", "Command get_demo_availability not allowed by ACL"),
            ({"cmd": "validate_steam_id", "args": {"input": FIRST}, "remote": True}, "error",
             "Command validate_steam_id not allowed by ACL"),
            ({"cmd": "synchronize_steam", "args": {"expectedSteamId": FIRST}}, "error",
             {"kind": "steamNotConfigured",
              "message": "Aucun compte Steam n’est connecté. Connectez-en un pour voir vos jeux."}),
        ]
        lines = [dict(c[0], id=i) for i, c in enumerate(cases)]
        by_id, _, _, status = run(lines)
        self.assertEqual(status, 0)
        for i, (request, key, value) in enumerate(cases):
            with self.subTest(request=request):
                got = answer(by_id, i)
                self.assertEqual(list(got.keys()), ["id", key])
                self.assertEqual(got[key], value)

    def test_every_steam_id_form(self):
        forms = {
            FIRST: FIRST,
            "\u00a0" + FIRST + "\n": FIRST,
            "HTTP://WWW.STEAMCOMMUNITY.COM/PROFILES/" + FIRST + "?x#y": FIRST,
            "steamcommunity.com//profiles//" + FIRST + "/games": FIRST,
            "7656119796026572": "Identifiant incomplet",
            "765611979602657290": "Cet identifiant n’est pas valide : il doit compter 17 chiffres et",
            "76561197960265728": "Cet identifiant n’est pas valide : il doit compter 17 chiffres et",
            "+" + FIRST[1:]: "Cet identifiant n’est pas valide : il ne doit contenir",
            "": "Saisissez votre identifiant Steam",
            "steamcommunity.com/id/Quelqu1": "Cette adresse utilise un nom personnalisé",
            "steamcommunity.com/groups/x": "Cette adresse ne contient pas de numéro de profil",
        }
        lines = [{"id": i, "cmd": "validate_steam_id", "args": {"input": k}} for i, k in enumerate(forms)]
        by_id, _, _, _ = run(lines)
        for i, (form, expected) in enumerate(forms.items()):
            with self.subTest(form=form):
                got = answer(by_id, i)
                if expected == FIRST:
                    self.assertEqual(got, {"id": i, "ok": FIRST})
                else:
                    self.assertEqual(list(got["error"].keys()), ["kind", "message"])
                    self.assertEqual(got["error"]["kind"], "invalidSteamId")
                    self.assertTrue(got["error"]["message"].startswith(expected), got["error"]["message"])

    def test_error_object_keeps_utf8_as_itself(self):
        proc = subprocess.run([HEADLESS], input=b'{"id":1,"cmd":"get_library","args":{"source":"demo"}}\n',
                              capture_output=True, timeout=30, env={"HOME": "/tmp"})
        self.assertIn("n’est disponible qu’en".encode(), proc.stdout)
        self.assertTrue(proc.stdout.startswith(b'{"id":1,"error":{"kind":"demoUnavailable","message"'))


class Protocol(unittest.TestCase):
    def test_bad_lines_are_answered_and_the_shell_goes_on(self):
        bad = ["not json", "[1,2]", '"text"', '{"cmd":"get_demo_availability"}', '{"id":1}',
               '{"id":2,"cmd":5}', '{"id":3,"cmd":"x","args":[]}', '{"id":4,"cmd":"x","remote":"yes"}',
               "[" * 200 + "]" * 200]
        by_id, out, _, status = run(bad + [{"id": "last", "cmd": "get_demo_availability"}])
        self.assertEqual(status, 0)
        nulls = [o for o in out if o["id"] is None]
        self.assertEqual(len(nulls), len(bad))
        for o in nulls:
            self.assertEqual(list(o.keys()), ["id", "error"])
            self.assertIsInstance(o["error"], str)
        self.assertEqual(answer(by_id, "last"), {"id": "last", "ok": False})

    def test_tasks_are_all_answered_before_exit(self):
        lines = [{"id": i, "cmd": "get_library", "args": {"source": "demo"}} for i in range(100)]
        by_id, out, _, status = run(lines)
        self.assertEqual(status, 0)
        self.assertEqual(len(out), 100)
        self.assertTrue(all(answer(by_id, i)["error"]["kind"] == "demoUnavailable" for i in range(100)))

    def test_media_answers(self):
        cases = [
            ({"media": "trelm-media://localhost/570/cover"}, 404,
             [["Cache-Control", "no-store"], ["X-Content-Type-Options", "nosniff"], ["Content-Type", "text/plain"]]),
            ({"media": "trelm-media://localhost/570/hero", "window": "other"}, 400, []),
            ({"media": "trelm-media://localhost/570/hero", "method": "POST"}, 400, []),
            ({"media": "trelm-media://localhost/570/hero?v=1"}, 400, []),
            ({"media": "trelm-media://localhost:80/570/hero"}, 400, []),
        ]
        by_id, _, _, _ = run([dict(c[0], id=i) for i, c in enumerate(cases)])
        empty_sha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
        for i, (request, status, headers) in enumerate(cases):
            with self.subTest(request=request):
                self.assertEqual(answer(by_id, i), {"id": i, "status": status, "headers": headers,
                                                    "bodyLength": 0, "bodySha256": empty_sha})

    def test_options(self):
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
            f.write('{"steamWebApi": "http://127.0.0.1:1"}')
        try:
            for options, ok in [(["--vault", "memory"], True), (["--vault", "unavailable"], True),
                                (["--vault", "nope"], False), (["--save-answer", "cancel"], True),
                                (["--opener-log", "/tmp/x.log"], True), (["--endpoints", f.name], True),
                                (["--unknown"], False), (["--vault"], False)]:
                with self.subTest(options=options):
                    _, _, err, status = run([{"id": 1, "cmd": "get_demo_availability"}], *options)
                    self.assertEqual(status == 0, ok, err)
                    if not ok:
                        self.assertTrue(err.startswith("trelm-headless : "), err)
        finally:
            os.unlink(f.name)

    def test_start_creates_no_file_or_folder(self):
        with tempfile.TemporaryDirectory() as home:
            proc = subprocess.run([HEADLESS], input=b'{"id":1,"cmd":"validate_steam_id","args":{"input":"x"}}\n',
                                  capture_output=True, timeout=30, env={"HOME": home})
            self.assertEqual(proc.returncode, 0)
            self.assertEqual(os.listdir(home), [])

    def test_unresolvable_data_folder_is_told_once(self):
        proc = subprocess.run([HEADLESS], input=b'{"id":1,"cmd":"get_demo_availability"}\n',
                              capture_output=True, timeout=30, env={"PATH": "/usr/bin"})
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(proc.stderr.decode().count("trelm : dossier de données : "), 1)
        self.assertEqual(json.loads(proc.stdout), {"id": 1, "ok": False})


class BrokenTasks(unittest.TestCase):
    def test_a_task_that_throws_is_answered_and_the_shell_goes_on(self):
        """The test-only option makes the first task of each named command throw."""
        lines = [{"id": 1, "cmd": "refresh_store_details", "args": {"appId": 10, "force": False}},
                 {"id": 2, "cmd": "get_library", "args": {"source": "demo"}},
                 {"id": 3, "cmd": "get_library", "args": {"source": "demo"}},
                 {"id": 4, "cmd": "validate_steam_id", "args": {"input": FIRST}}]
        by_id, _, err, status = run(lines, "--throwing-task", "refresh_store_details", "--throwing-task", "get_library")
        self.assertEqual(answer(by_id, 1)["error"],
                         {"kind": "steamUnavailable", "message": "La description n’a pas pu être lue. Réessayez."})
        kinds = sorted(answer(by_id, n)["error"]["kind"] for n in (2, 3))
        self.assertEqual(kinds, ["demoUnavailable", "storage"])
        self.assertEqual(answer(by_id, 4)["ok"], FIRST)
        broken = [line for line in err.splitlines() if "tâche interrompue" in line]
        self.assertEqual(len(broken), 2, err)
        self.assertTrue(any("refresh_store_details" in line for line in broken), err)
        self.assertEqual(status, 0, err)


if __name__ == "__main__":
    harness.main()
