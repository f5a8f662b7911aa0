#!/usr/bin/env python3
"""The file-manager entries as `cmake --install --prefix` leaves them: each names the program installed
under that prefix with --path and the selection's paths as separate arguments, on files for the link
and folders for the bucket; Nemo's exec condition and the Nautilus extension offer them only inside
the Zembo Drive folder, and the extension never runs a shell and leaves no child unreaped.

Usage: entries_test.py BUILD-DIR CMAKE BINDIR DATADIR (BINDIR and DATADIR as the build configured
them, relative to the prefix or absolute)."""
import configparser
import importlib.util
import os
import shlex
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import types
import unittest

BUILD, CMAKE, BINDIR, DATADIR = sys.argv[1:5]
LINK, BUCKET = "Crea link di condivisione", "Pubblica come bucket S3"
DOMAIN_FOLDER = "Library/CloudStorage/ZemboDrive-ZemboDrive"
PREFIX = PROGRAM = None


def setUpModule():
    global PREFIX, PROGRAM
    PREFIX = tempfile.mkdtemp(prefix="zembo-entries-test.")
    done = subprocess.run([CMAKE, "--install", BUILD, "--prefix", PREFIX], capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError("cmake --install failed:\n" + done.stdout + done.stderr)
    PROGRAM = os.path.join(PREFIX, BINDIR, "ZemboFileProviderUI")


def tearDownModule():
    shutil.rmtree(PREFIX, ignore_errors=True)


def installed(*parts):
    return os.path.join(PREFIX, DATADIR, *parts)


def read_entry(path):
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str
    with open(path, encoding="utf-8") as f:
        parser.read_file(f)
    return parser


class DesktopEntries(unittest.TestCase):
    def test_the_program_they_name_is_the_one_installed_with_them(self):
        self.assertTrue(os.access(PROGRAM, os.X_OK), PROGRAM)
        with open(installed("nautilus-python", "extensions", "zembo-drive-actions.py"), encoding="utf-8") as f:
            self.assertIn('PROGRAM = "%s"' % PROGRAM, f.read())

    def test_dolphin_service_menus(self):
        for name, action, mime, title in [
            ("ch.zembo.drive.makelink.desktop", "makelink", "all/allfiles;", LINK),
            ("ch.zembo.drive.s3.desktop", "s3", "inode/directory;", BUCKET),
        ]:
            path = installed("kio", "servicemenus", name)
            # Dolphin runs only service menus that are executable.
            self.assertTrue(os.stat(path).st_mode & stat.S_IXUSR, path)
            entry = read_entry(path)
            self.assertEqual(entry["Desktop Entry"]["Type"], "Service")
            self.assertEqual(entry["Desktop Entry"]["MimeType"], mime)
            self.assertEqual(entry["Desktop Entry"]["X-KDE-Protocols"], "file")
            self.assertEqual(entry["Desktop Entry"]["Actions"], action + ";")
            act = entry["Desktop Action " + action]
            self.assertEqual(act["Name"], title)
            self.assertEqual(shlex.split(act["Exec"]), [PROGRAM, "ch.zembo.drive." + action, "--path", "%F"])

    def test_nemo_actions(self):
        for name, action, extensions, title in [
            ("zembo-drive-makelink.nemo_action", "makelink", "nodirs;", LINK),
            ("zembo-drive-s3.nemo_action", "s3", "dir;", BUCKET),
        ]:
            act = read_entry(installed("nemo", "actions", name))["Nemo Action"]
            self.assertEqual(act["Name"], title)
            self.assertEqual(act["Extensions"], extensions)
            self.assertEqual(act["Selection"], "notnone")
            self.assertEqual(shlex.split(act["Exec"]), [PROGRAM, "ch.zembo.drive." + action, "--path", "%F"])
            self.assertEqual(nemo_exec_conditions(act), [[PROGRAM, "--inside-folder", "%F"]])


def nemo_exec_conditions(action):
    """The exec conditions of a Nemo action, each as the argument vector Nemo would parse."""
    conditions = [c for c in action.get("Conditions", "").split(";") if c]
    return [shlex.split(c.split(" ", 1)[1]) for c in conditions if c.split(" ", 1)[0] == "exec"]


def nemo_offers(action, paths, env):
    """Nemo's test of an action's conditions on a selection: it puts the selection's paths, escaped for
    its argument parser, in place of %F, runs each exec condition and offers the action only when all
    of them exit with status 0."""
    for argv in nemo_exec_conditions(action):
        expanded = []
        for arg in argv:
            expanded.extend(paths if arg == "%F" else [arg])
        if subprocess.run(shlex.split(shlex.join(expanded)), env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=30).returncode != 0:
            return False
    return True


class NemoConditions(unittest.TestCase):
    def test_offered_only_on_entries_inside_the_folder(self):
        with tempfile.TemporaryDirectory() as home:
            domain = os.path.join(home, DOMAIN_FOLDER)
            os.makedirs(os.path.join(domain, "Foto"))
            os.makedirs(os.path.join(home, DOMAIN_FOLDER + "-other"))
            tricky = os.path.join(domain, "Foto", "a $(touch x); `y` 'b'.jpg")
            inside = os.path.join(domain, "c.txt")
            sibling = os.path.join(home, DOMAIN_FOLDER + "-other", "d")
            outside = os.path.join(home, "e.txt")
            for path in (tricky, inside, sibling, outside):
                open(path, "w").close()
            env = dict(os.environ, ZEMBO_HOME=home)
            cases = [
                ("a file with shell characters in its name", [tricky], True),
                ("two files", [tricky, inside], True),
                ("a folder", [os.path.join(domain, "Foto")], True),
                ("the folder itself", [domain], False),
                ("a sibling folder sharing the name's start", [sibling], False),
                ("outside", [outside], False),
                ("one of them outside", [inside, outside], False),
                ("a name that does not exist", [os.path.join(domain, "missing")], False),
            ]
            for name in ("zembo-drive-makelink.nemo_action", "zembo-drive-s3.nemo_action"):
                action = read_entry(installed("nemo", "actions", name))["Nemo Action"]
                for case, paths, offered in cases:
                    with self.subTest(name + ": " + case):
                        self.assertEqual(nemo_offers(action, paths, env), offered)


class FakeLocation:
    def __init__(self, path):
        self.path = path

    def get_path(self):
        return self.path


class FakeFile:
    def __init__(self, path, folder):
        self.path, self.folder = path, folder

    def get_location(self):
        return FakeLocation(self.path)

    def is_directory(self):
        return self.folder


class FakeMenuItem:
    def __init__(self, name, label, tip):
        self.name, self.label, self.tip, self.handlers = name, label, tip, []

    def connect(self, signal, handler):
        self.handlers.append((signal, handler))

    def activate(self):
        for signal, handler in self.handlers:
            if signal == "activate":
                handler(self)


def load_extension():
    gi = types.ModuleType("gi")
    repository = types.ModuleType("gi.repository")
    gobject = types.SimpleNamespace(GObject=type("GObject", (), {}))
    nautilus = types.SimpleNamespace(MenuProvider=type("MenuProvider", (), {}), MenuItem=FakeMenuItem)
    repository.GObject, repository.Nautilus = gobject, nautilus
    gi.repository = repository
    sys.modules["gi"], sys.modules["gi.repository"] = gi, repository
    location = importlib.util.spec_from_file_location(
        "zembo_drive_actions", installed("nautilus-python", "extensions", "zembo-drive-actions.py"))
    module = importlib.util.module_from_spec(location)
    location.loader.exec_module(module)
    return module


class NautilusExtension(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.TemporaryDirectory()
        os.environ["ZEMBO_HOME"] = self.home.name
        self.domain = os.path.join(self.home.name, DOMAIN_FOLDER)
        os.makedirs(os.path.join(self.domain, "Foto"))
        os.makedirs(os.path.join(self.home.name, "Library/CloudStorage/ZemboDrive-ZemboDrive-other"))
        self.module = load_extension()
        self.spawned = []
        real_popen = subprocess.Popen
        self.addCleanup(setattr, subprocess, "Popen", real_popen)
        subprocess.Popen = lambda *a, **k: self.spawned.append((a, k)) or types.SimpleNamespace(wait=lambda: 0)
        self.provider = self.module.ZemboDriveActions()

    def tearDown(self):
        self.home.cleanup()

    def items(self, files):
        return self.provider.get_file_items(files)

    def test_offers_each_action_on_its_kind_of_item_inside_the_folder_only(self):
        inside_file = FakeFile(os.path.join(self.domain, "Foto", "a $(x) 'b'.jpg"), False)
        other_file = FakeFile(os.path.join(self.domain, "c.txt"), False)
        inside_folder = FakeFile(os.path.join(self.domain, "Foto"), True)
        sibling = FakeFile(os.path.join(self.home.name, "Library/CloudStorage/ZemboDrive-ZemboDrive-other/d"), False)
        outside = FakeFile(os.path.join(self.home.name, "e.txt"), False)
        remote = types.SimpleNamespace(get_location=lambda: FakeLocation(None), is_directory=lambda: False)
        cases = [
            ("one file", [inside_file], [LINK]),
            ("two files", [inside_file, other_file], [LINK]),
            ("a folder", [inside_folder], [BUCKET]),
            ("a file and a folder", [inside_file, inside_folder], []),
            ("the folder itself", [FakeFile(self.domain, True)], []),
            ("a sibling folder sharing the name's start", [sibling], []),
            ("outside", [outside], []),
            ("one of them outside", [inside_file, outside], []),
            ("not a local file", [remote], []),
            ("nothing", [], []),
        ]
        for name, files, labels in cases:
            with self.subTest(name):
                self.assertEqual([i.label for i in self.items(files)], labels)
        # Nautilus before 43 passes the window first.
        self.assertEqual([i.label for i in self.provider.get_file_items(object(), [inside_folder])], [BUCKET])

    def test_runs_the_program_with_the_paths_as_separate_arguments_and_no_shell(self):
        tricky = FakeFile(os.path.join(self.domain, "Foto", "a $(touch x); `y` 'b'.jpg"), False)
        second = FakeFile(os.path.join(self.domain, "c.txt"), False)
        (item,) = self.items([tricky, second])
        item.activate()
        self.assertEqual(len(self.spawned), 1)
        args, kwargs = self.spawned[0]
        self.assertEqual(args[0], [PROGRAM, "ch.zembo.drive.makelink", "--path", tricky.path, second.path])
        self.assertFalse(kwargs.get("shell", False))

        (item,) = self.items([FakeFile(os.path.join(self.domain, "Foto"), True)])
        item.activate()
        self.assertEqual(self.spawned[1][0][0], [PROGRAM, "ch.zembo.drive.s3", "--path", os.path.join(self.domain, "Foto")])


def children(pid):
    """(pid, state) of every process whose parent is `pid`, zombies included."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append((int(entry), fields[0]))
    return found


class NautilusChildren(unittest.TestCase):
    def test_an_action_that_ended_leaves_no_zombie(self):
        with tempfile.TemporaryDirectory() as home:
            os.environ["ZEMBO_HOME"] = home
            self.addCleanup(os.environ.pop, "ZEMBO_HOME", None)
            os.makedirs(os.path.join(home, DOMAIN_FOLDER))
            module = load_extension()
            # A program that ends after a moment stands in for the action's window.
            module.PROGRAM = os.path.join(home, "action")
            with open(module.PROGRAM, "w") as f:
                f.write("#!/bin/sh\nsleep 0.3\n")
            os.chmod(module.PROGRAM, 0o755)
            (item,) = module.ZemboDriveActions().get_file_items([FakeFile(os.path.join(home, DOMAIN_FOLDER, "a.txt"), False)])
            self.assertEqual(children(os.getpid()), [])
            item.activate()
            deadline = time.monotonic() + 10
            while children(os.getpid()) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(children(os.getpid()), [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
